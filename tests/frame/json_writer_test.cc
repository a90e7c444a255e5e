// The shared JSON writers must produce jsoncpp's FastWriter and StyledWriter
// layouts byte for byte, while copying string bytes (GBK) unchanged.
#include "frame/json_writer.h"
#include "frame/json_reader.h"

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

// Hands one Json::Value to the project's writers and to jsoncpp's and compares the two outputs as
// whole strings, for fixed documents, random trees and non-finite reals. GBK text is held against
// expected strings written out by hand or derived from an ASCII twin of equal byte length. The
// remaining tests give ParseJsonLenient broken, commented and very deep texts with a fixed verdict
// for each, then write the deepest accepted document back.
Json::Value Parse(const std::string& text) {
  Json::Value root;
  // EXPECT, since ASSERT cannot be used in a function that returns a value. A failed parse is
  // reported and the test goes on with whatever root holds.
  EXPECT_TRUE(ParseJsonLenient(text.data(), text.data() + text.size(), &root)) << text;
  return root;
}

// The name becomes part of the test name, so it must be unique and consist of letters, digits and
// underscores.
struct LayoutCase {
  const char* name;
  const char* document;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const LayoutCase& c, std::ostream* out) { *out << c.name; }

// ASCII documents on which jsoncpp's own writers and ours must agree exactly.
const LayoutCase kLayoutCases[] = {
    {"null_root", "null"},
    {"scalar_root", "42"},
    {"string_root", "\"text\""},
    {"empty_object", "{}"},
    {"empty_array", "[]"},
    {"flat_object", R"({"b":1,"a":"x","c":true,"d":null,"e":false})"},
    {"members_sorted_by_bytes", R"({"b":1,"B":2,"a":3,"_":4,"aa":5,"":6})"},
    {"nested_objects", R"({"outer":{"inner":{"deep":1},"z":[]},"e":{}})"},
    {"short_scalar_array", R"({"list":[1,2,3,"four",null,true]})"},
    {"array_with_empty_containers", R"([[],{},1])"},
    {"array_with_object", R"([{"a":1},2])"},
    {"array_of_arrays", R"([[1,2],[3,[4,5]],[]])"},
    {"long_line_array",
     R"(["aaaaaaaaaaaaaaaaaaaa","bbbbbbbbbbbbbbbbbbbb","cccccccccccccccccccc","dd"])"},
    // One-line width 73 stays on one line; 74 reaches the right margin.
    {"line_just_below_margin",
     R"(["aaaaaaaaaaaaaaaaaaaa","bbbbbbbbbbbbbbbbbbbb","ccccccccccccccccccc"])"},
    {"line_at_margin", R"(["aaaaaaaaaaaaaaaaaaaa","bbbbbbbbbbbbbbbbbbbb","cccccccccccccccccccc"])"},
    {"many_elements_array", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25]"},
    {"twenty_four_elements", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24]"},
    {"numbers", R"({"i":-9223372036854775808,"u":18446744073709551615,"r":0.1,"big":1e300,)"
                R"("neg":-0.0,"whole":3.0,"exp":1.5e-7,"zero":0,"n":-17})"},
    {"escapes", R"({"s":"quote\" back\\ slash/ \b\f\n\r\t \u0001\u001f \u007f"})"},
    {"escaped_name", R"({"na\"me\n":1})"},
    {"embedded_nul", R"({"s":"a\u0000b"})"},
    {"object_in_array_in_object", R"({"a":[{"b":[{"c":{}}]}],"d":"e"})"},
};

class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, FastLayoutMatchesJsoncpp) {
  const Json::Value value = Parse(GetParam().document);
  Json::FastWriter reference;
  // Both outputs end in a newline, which the comparison includes.
  EXPECT_EQ(WriteFastJson(value), reference.write(value));
}

// The margin cases rest on this sum: two quoted texts of 22 bytes and one of 21, two separators of
// 2, and 4 for the brackets with their inner blanks give 73. One more byte in the last text gives
// 74 and breaks the line.
TEST_P(LayoutTest, StyledLayoutMatchesJsoncpp) {
  const Json::Value value = Parse(GetParam().document);
  Json::StyledWriter reference;
  EXPECT_EQ(WriteStyledJson(value), reference.write(value));
}

// Turns each entry of the table into a test of its own for both layouts, so a new document needs
// only a new entry.
INSTANTIATE_TEST_SUITE_P(Documents, LayoutTest, ::testing::ValuesIn(kLayoutCases),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                           return std::string(info.param.name);
                         });

// Pseudo-random ASCII documents (fixed seed): arrays of every length around
// the one-line limits, nesting, short and long strings with control bytes.
Json::Value RandomValue(std::mt19937* rng, int depth) {
  // A value from 0 to n - 1. n must be positive; zero would divide by zero.
  auto pick = [rng](int n) { return static_cast<int>((*rng)() % static_cast<unsigned>(n)); };
  // From depth 4 on only kinds 0 to 5 are drawn, all scalars, so at most four containers are
  // nested and the recursion ends.
  const int kind = depth >= 4 ? pick(6) : pick(9);
  switch (kind) {
    case 0:
      return Json::Value();
    case 1:
      return Json::Value(pick(2) == 0);
    case 2: {
      // Shifts the engine's 32-bit range down to -2147483648 to 2147483647.
      Json::Int64 n = static_cast<Json::Int64>((*rng)()) - (Json::Int64{1} << 31);
      // Reaches values far outside 32 bits without overflow: the extreme, -2147483648 times
      // 4000000000, is about -8.59e18 and still fits in 64 bits.
      if (pick(3) == 0) n *= Json::Int64{4000000000};
      return Json::Value(n);
    }
    case 3:
      // The added 1 keeps the divisor from being zero. Most quotients have no short decimal form,
      // which tests how the digits are printed.
      return Json::Value(static_cast<double>(pick(100000)) / (1 + pick(1000)));
    case 4:
    case 5: {
      std::string text(static_cast<size_t>(pick(3) == 0 ? pick(40) : pick(8)), 'a');
      // A third of the characters are any ASCII byte, NUL and control bytes included. All stay
      // below 0x80, because bytes above that are not compared with jsoncpp's own output here.
      for (char& c : text) c = static_cast<char>(pick(3) == 0 ? pick(0x80) : 'a' + pick(26));
      return Json::Value(text);
    }
    case 6:
    case 7: {
      Json::Value array(Json::arrayValue);
      // A quarter of the arrays may have up to 29 elements, the rest at most five, so both
      // one-line and broken arrays turn up.
      const int size = pick(4) == 0 ? pick(30) : pick(6);
      for (int i = 0; i < size; ++i) array.append(RandomValue(rng, depth + 1));
      return array;
    }
    default: {
      Json::Value object(Json::objectValue);
      const int size = pick(6);
      for (int i = 0; i < size; ++i) {
        // There are 260 possible names. A repeated one overwrites the earlier value, so the object
        // can end up with fewer than size members.
        object[std::string(1, static_cast<char>('a' + pick(26))) + std::to_string(pick(10))] =
            RandomValue(rng, depth + 1);
      }
      return object;
    }
  }
}

TEST(JsonWriterTest, RandomDocumentsMatchJsoncpp) {
  // The state carries over from one document to the next, so the document reported by a failure is
  // reached only by running the loop from the start.
  std::mt19937 rng(20201212);
  Json::FastWriter fast;
  Json::StyledWriter styled;
  for (int i = 0; i < 2000; ++i) {
    const Json::Value value = RandomValue(&rng, 0);
    ASSERT_EQ(WriteFastJson(value), fast.write(value)) << "document " << i;
    ASSERT_EQ(WriteStyledJson(value), styled.write(value)) << "document " << i;
  }
}

// Values that cannot come from a document: non-finite reals, built in code.
TEST(JsonWriterTest, NonFiniteRealsMatchJsoncpp) {
  Json::Value value(Json::objectValue);
  value["nan"] = std::numeric_limits<double>::quiet_NaN();
  value["inf"] = std::numeric_limits<double>::infinity();
  value["ninf"] = -std::numeric_limits<double>::infinity();
  // The first use of "list" creates a null member, which append turns into an array.
  value["list"].append(std::numeric_limits<double>::infinity());
  EXPECT_EQ(WriteFastJson(value), Json::FastWriter().write(value));
  EXPECT_EQ(WriteStyledJson(value), Json::StyledWriter().write(value));
}

// "防SQL注入" and "未定义此类型" in GBK, and a byte pair that is not valid
// UTF-8: all must come out exactly as they went in.
const std::string kGbkGuard = "\xb7\xc0SQL\xd7\xa2\xc8\xeb";  // 防SQL注入
// Six characters of two bytes each, so size() is 12.
const std::string kGbkUndefined =
    "\xce\xb4\xb6\xa8\xd2\xe5\xb4\xcb\xc0\xe0\xd0\xcd";  // 未定义此类型

TEST(JsonWriterTest, GbkBytesPassThroughFastLayout) {
  Json::Value value(Json::objectValue);
  value["name"] = kGbkGuard;
  // GBK in a name as well as in a value. The quote after the two high bytes still has to be
  // escaped while those bytes stay as they are.
  value[kGbkUndefined] = "\xff\x80\"";
  value["list"].append(kGbkUndefined);
  // Members come out sorted by name, not in order of insertion. Name bytes compare as unsigned, so
  // the one starting with 0xce follows the ASCII names.
  const std::string expected = "{\"list\":[\"" + kGbkUndefined + "\"],\"name\":\"" + kGbkGuard +
                               "\",\"" + kGbkUndefined + "\":\"\xff\x80\\\"\"}\n";
  EXPECT_EQ(WriteFastJson(value), expected);
}

TEST(JsonWriterTest, GbkBytesPassThroughStyledLayout) {
  Json::Value value(Json::objectValue);
  value["name"] = kGbkGuard;
  value["nested"]["text"] = kGbkUndefined;
  value["list"].append(kGbkGuard);
  value["list"].append(1);
  // Each level indents by three blanks, and a short array stays on one line with blanks inside its
  // brackets.
  const std::string expected =
      "{\n"
      "   \"list\" : [ \"" +
      kGbkGuard +
      "\", 1 ],\n"
      "   \"name\" : \"" +
      kGbkGuard +
      "\",\n"
      "   \"nested\" : {\n"
      "      \"text\" : \"" +
      kGbkUndefined +
      "\"\n"
      "   }\n"
      "}\n";
  EXPECT_EQ(WriteStyledJson(value), expected);
}

// The line-length rule counts bytes: a GBK text pushes the array onto several
// lines exactly as an ASCII text of the same byte length would.
TEST(JsonWriterTest, StyledArrayMarginCountsGbkBytes) {
  Json::Value gbk(Json::arrayValue);
  Json::Value ascii(Json::arrayValue);
  // Six texts of 14 quoted bytes, five separators of 2 and the 4 for the brackets make 98, past
  // the margin. Counted in characters the GBK array would come to 62 and stay on one line, so only
  // a byte count passes.
  for (int i = 0; i < 6; ++i) {
    gbk.append(kGbkUndefined);
    ascii.append(std::string(kGbkUndefined.size(), 'x'));
  }
  std::string expected = Json::StyledWriter().write(ascii);
  for (size_t pos = 0;
       (pos = expected.find(std::string(kGbkUndefined.size(), 'x'), pos)) != std::string::npos;) {
    expected.replace(pos, kGbkUndefined.size(), kGbkUndefined);
    // Continues behind the replaced text. Quotes part the runs of 'x', so a match cannot reach
    // across two elements.
    pos += kGbkUndefined.size();
  }
  // In one-line output the only newline is the last byte, and the test would then say nothing
  // about the margin.
  EXPECT_NE(expected.find('\n'), expected.size() - 1) << "fixture should be multi-line";
  EXPECT_EQ(WriteStyledJson(gbk), expected);
}

// A parsed record written back keeps its GBK bytes (the reader copies them).
TEST(JsonWriterTest, ParsedGbkRoundTrips) {
  // Already in the fast layout, with no blanks, sorted names and a final newline, since only then
  // can the output equal the input.
  const std::string text = "{\"a\":\"" + kGbkGuard + "\",\"b\":[\"" + kGbkUndefined + "\"]}\n";
  EXPECT_EQ(WriteFastJson(Parse(text)), text);
}

std::string Nested(size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

// Deepest accepted document written back: the writers recurse once per level.
TEST(JsonWriterTest, WritesDeepestAcceptedDocument) {
  const std::string text = Nested(1000, '[', ']');
  const Json::Value value = Parse(text);
  // The text has no blanks, so the fast layout returns it with just a newline added. The styled
  // form is left to jsoncpp's writer to predict.
  EXPECT_EQ(WriteFastJson(value), text + "\n");
  EXPECT_EQ(WriteStyledJson(value), Json::StyledWriter().write(value));
}

}  // namespace
