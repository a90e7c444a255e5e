// The faster JSON reader against jsoncpp's Json::Reader (Features::all()):
// what it must decline, and, over a corpus of records and generated texts
// with their mutations, that every input it accepts gives jsoncpp's tree and
// that ParseJsonLenient's result never depends on which reader ran.
#include "frame/json_fast_reader.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "frame/json_reader.h"

namespace {

// jsoncpp's reading: whether it parses, and the tree.
bool ReferenceParse(const std::string& text, Json::Value* root) {
  // Comments are accepted but not collected, hence the final false. A throw, such as jsoncpp's for
  // nesting beyond its stack limit, counts as a rejection.
  try {
    Json::Reader reader(Json::Features::all());
    return reader.parse(text.data(), text.data() + text.size(), *root, false);
  } catch (...) {
    return false;
  }
}

// The property for one input; counts the inputs the fast reader accepted.
void ExpectSameAsJsoncpp(const std::string& text, int* accepted) {
  Json::Value reference;
  const bool reference_ok = ReferenceParse(text, &reference);
  Json::Value fast;
  // Declining is no failure at this point, since the caller may expect it; only an accepted input
  // is held to jsoncpp's verdict and tree. A failed ASSERT leaves this helper alone, so the loops
  // in the callers go on to their next input.
  if (ParseCommonJson(text.data(), text.data() + text.size(), &fast)) {
    ++*accepted;
    ASSERT_TRUE(reference_ok) << "accepted what jsoncpp rejects: " << text;
    ASSERT_TRUE(fast == reference) << "another tree than jsoncpp's: " << text;
  }
  Json::Value lenient;
  // Runs for declined inputs too, which is where the lenient reader has to come to jsoncpp's
  // result by another way.
  ASSERT_EQ(ParseJsonLenient(text.data(), text.data() + text.size(), &lenient), reference_ok)
      << text;
  if (reference_ok) {
    ASSERT_TRUE(lenient == reference) << text;
  }
}

TEST(FastJsonReader, ReadsTheCommonFormsAsJsoncppDoes) {
  // Exactly at the depth limit. It is kept out of the list below and checked for acceptance only.
  const std::string deepest =
      std::string(kMaxFastJsonDepth, '[') + std::string(kMaxFastJsonDepth, ']');
  const char* const kAccepted[] = {
      R"({"user":"IUSR","http":{"host":"h","type":5,"ok":true,"none":null},"list":[1,"a",[]]})",
      " \t\r\n{ \"a\" : [ 1 , 2 ] } \n",
      "null",
      "\"text\"",
      "-7",
      "{}",
      "[]",
      // jsoncpp: signed up to the largest 32-bit int, unsigned above it.
      "[0,-0,2147483647,2147483648,-2147483648,-2147483649,9223372036854775807]",
      "[9223372036854775808,-9223372036854775808,18446744073709551615]",
      // A repeated name keeps the last value, whatever the earlier one was.
      R"({"a":{"b":1},"a":"x","a":[true]})",
      R"({"":1,"k":{"":{"":[]}}})",
      "{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}",
      "{\"gbk\":\"\xd2\xb3\xc3\xe6\",\"bad utf-8\":\"\xff\xfe\x80\",\"del\":\"\x7f\"}",
  };
  for (const char* text : kAccepted) {
    Json::Value fast;
    EXPECT_TRUE(ParseCommonJson(text, text + std::strlen(text), &fast)) << text;
    // Needed by the helper's signature; the count is not looked at here.
    int accepted = 0;
    ExpectSameAsJsoncpp(text, &accepted);
  }
  Json::Value fast;
  EXPECT_TRUE(ParseCommonJson(deepest.data(), deepest.data() + deepest.size(), &fast));
}

TEST(FastJsonReader, DeclinesWhatOnlyJsoncppDecides) {
  const std::string too_deep =
      std::string(kMaxFastJsonDepth + 1, '[') + std::string(kMaxFastJsonDepth + 1, ']');
  // The explicit length keeps the NUL and what follows it. As a plain C string the text would end
  // after seven of its eleven bytes.
  const std::string with_nul("{\"a\":\"x\0y\"}", 11);
  const std::string nul_after("{}\0", 3);
  // Declined does not mean invalid: jsoncpp reads 1.5 and the comment forms but rejects {'a':1}.
  // The two long integers lie one above the largest unsigned and one below the smallest signed
  // 64-bit value.
  const std::string kDeclined[] = {
      "// comment\n{}",
      "{/* c */}",
      "{} trailing",
      "{}{}",
      with_nul,
      nul_after,
      "{\"a\":\"\\u00e9\"}",
      "{\"a\":\"\\ud800\"}",
      "{\"a\":\"\\udc00x\"}",
      "{\"a\":\"tab\tinside\"}",
      "{\"a\":\"line\nbreak\"}",
      "{\"a\":\"\\x\"}",
      "[1.5]",
      "[1e3]",
      "[18446744073709551616]",
      "[-9223372036854775809]",
      "[01]",
      "[-]",
      "[1,]",
      "{\"a\":1,}",
      "\xef\xbb\xbf{}",
      "",
      "   ",
      too_deep,
      "[NaN]",
      "{'a':1}",
  };
  for (const std::string& text : kDeclined) {
    Json::Value fast;
    EXPECT_FALSE(ParseCommonJson(text.data(), text.data() + text.size(), &fast)) << text;
    int accepted = 0;
    // Whatever jsoncpp makes of the text, ParseJsonLenient must agree, so declining a text costs
    // no correctness.
    ExpectSameAsJsoncpp(text, &accepted);
  }
}

// Random JSON-like texts: mostly well formed, with the forms jsoncpp reads
// in its own way mixed in (comments, odd numbers and escapes, control bytes,
// text after the root).
class TextGenerator {
 public:
  // One seed repeats one sequence of texts with the same standard library; the engine is fixed by
  // the standard, the distribution's mapping is not.
  explicit TextGenerator(uint32_t seed) : random_(seed) {}

  std::string Document() {
    std::string out;
    Space(out);
    Value(out, 0);
    Space(out);
    // One document in twenty gets something after the root, possibly behind the blanks just
    // written.
    if (Chance(20)) out += Pick({"x", "{}", "// c", "/* c */", ",", "\n]"});
    return out;
  }

  // One byte deleted, inserted or replaced.
  std::string Mutate(std::string text) {
    // Below(0) would wrap its upper bound round to the largest size_t, so an empty text goes back
    // unchanged.
    if (text.empty()) return text;
    const size_t at = Below(text.size());
    // Any of the 256 byte values, NUL included. A replacement can equal the old byte, so a
    // mutation may leave the text as it was.
    const char byte = static_cast<char>(Below(256));
    switch (Below(3)) {
      case 0:
        text.erase(at, 1);
        break;
      case 1:
        text.insert(at, 1, byte);
        break;
      default:
        text[at] = byte;
    }
    return text;
  }

 private:
  // The distribution includes both bounds, hence n - 1. n must be at least 1.
  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  bool Chance(int one_in) { return Below(static_cast<size_t>(one_in)) == 0; }
  std::string Pick(std::initializer_list<const char*> choices) {
    return *(choices.begin() + Below(choices.size()));
  }
  void Space(std::string& out) {
    if (Chance(3)) out += Pick({" ", "\n", "\t ", "\r\n"});
    // The line comment carries its own newline; without it the rest of the line would be
    // swallowed.
    if (Chance(60)) out += Pick({"/* c */", "// c\n"});
  }
  void Value(std::string& out, int depth) {
    // Deeper than level 4 only kinds 0 to 3 are drawn, which are scalars. That ends the recursion:
    // containers open at depths 0 to 4, so at most five are nested.
    const size_t kind = depth > 4 ? Below(4) : Below(6);
    switch (kind) {
      case 0:
        out += Pick({"true", "false", "null"});
        break;
      case 1:
        Number(out);
        break;
      case 2:
      case 3:
        String(out);
        break;
      case 4: {
        out += '[';
        const size_t n = Below(4);
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          Space(out);
          Value(out, depth + 1);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        const size_t n = Below(5);
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          Space(out);
          // A third of the names come from a set of three, empty name included, so that repeated
          // names really occur; random strings would seldom collide.
          if (Chance(3)) {
            out += Pick({"\"a\"", "\"b\"", "\"\""});  // repeated names
          } else {
            String(out);
          }
          Space(out);
          out += ':';
          Value(out, depth + 1);
        }
        out += '}';
      }
    }
  }
  void Number(std::string& out) {
    // A quarter of the numbers come from the list: values on either side of the 32-bit and 64-bit
    // limits, reals, and malformed forms. The rest are at most five digits with an optional minus,
    // so most numbers stay plain.
    if (Chance(4)) {
      out += Pick({"0",
                   "-0",
                   "2147483647",
                   "2147483648",
                   "-2147483648",
                   "-2147483649",
                   "4294967295",
                   "4294967296",
                   "9223372036854775807",
                   "9223372036854775808",
                   "-9223372036854775808",
                   "-9223372036854775809",
                   "18446744073709551615",
                   "18446744073709551616",
                   "1.5",
                   "-0.0",
                   "1e3",
                   "1E-2",
                   "01",
                   "-",
                   "1.",
                   ".5",
                   "1e",
                   "+1",
                   "00"});
      return;
    }
    if (Chance(2)) out += '-';
    out += std::to_string(random_() % 100000);
  }
  void String(std::string& out) {
    out += '"';
    const size_t n = Below(12);
    for (size_t i = 0; i < n; ++i) {
      const size_t kind = Below(20);
      if (kind == 0) {
        // The lone backslash at the end of the list joins whatever is written next. As the last
        // piece it escapes the closing quote, and the string runs on into the following text.
        out += Pick({"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u00e9",
                     "\\ud83d\\ude00", "\\ud800", "\\udc00", "\\u0000", "\\x", "\\"});
      } else if (kind == 1) {
        out += static_cast<char>(0x80 + Below(128));  // GBK or UTF-8 lead and trail bytes
      } else if (kind == 2 && Chance(4)) {
        out += static_cast<char>(Below(32));  // control byte, NUL included
      } else {
        // Also taken when kind is 2 and Chance(4) fails, so a control byte comes up in about one
        // piece in eighty.
        out += static_cast<char>('a' + Below(26));
      }
    }
    out += '"';
  }

  // One engine serves every choice, so adding or removing a single draw changes all texts after
  // it.
  std::mt19937 random_;
};

std::vector<std::string> CorpusRecords() {
  std::vector<std::string> records;
  const std::filesystem::path root = std::filesystem::path(FILTER_LOG_SOURCE_DIR) / "fuzz/corpus";
  // Throws if the directory does not exist. The order of the entries is unspecified, so which
  // mutation falls on which record can differ between file systems.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // Binary mode keeps line ends and other bytes as they are stored.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    records.push_back(text.str());
  }
  return records;
}

TEST(FastJsonReader, AcceptsOnlyWhatJsoncppReadsTheSameOverACorpus) {
  const std::vector<std::string> records = CorpusRecords();
  ASSERT_GT(records.size(), 50u) << "the fuzz corpus under fuzz/corpus is needed";
  // The same generator mutates the records first and then builds documents, so adding a record to
  // the corpus also changes the generated texts.
  TextGenerator generator(20261223);
  int accepted = 0;
  int inputs = 0;
  for (const std::string& record : records) {
    ExpectSameAsJsoncpp(record, &accepted);
    for (int k = 0; k < 50; ++k) ExpectSameAsJsoncpp(generator.Mutate(record), &accepted);
    // The record itself and its 50 mutations. With 60 records that is 3060 inputs; the 40000
    // generated ones bring the total to 43060, and more than 8612 must then be accepted.
    inputs += 51;
  }
  for (int k = 0; k < 20000; ++k) {
    const std::string text = generator.Document();
    ExpectSameAsJsoncpp(text, &accepted);
    ExpectSameAsJsoncpp(generator.Mutate(text), &accepted);
    inputs += 2;
  }
  // The comparison means something only if the fast reader takes a good
  // share of the inputs.
  EXPECT_GT(accepted, inputs / 5);
}

}  // namespace
