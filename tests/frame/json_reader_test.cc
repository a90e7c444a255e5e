// The lenient reader must never throw, and must stop at its nesting limit.
#include "frame/json_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct ParseCase {
  const char* name;
  std::string document;
  bool ok;
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

std::string Nested(size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

std::string NestedObjects(size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, NeverThrows) {
  const std::string& text = GetParam().document;
  Json::Value root;
  bool ok = false;
  EXPECT_NO_THROW(ok = ParseJsonLenient(text.data(), text.data() + text.size(), &root));
  EXPECT_EQ(ok, GetParam().ok);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ParseTest,
    ::testing::Values(ParseCase{"object", R"({"a":1})", true},
                      ParseCase{"line_comment", "{\"a\":1 // note\n}", true},
                      ParseCase{"block_comment", "/* lead */ {\"a\": /* mid */ 1}", true},
                      ParseCase{"scalar_root", "17", true}, ParseCase{"empty", "", false},
                      ParseCase{"not_json", "hello", false},
                      ParseCase{"truncated", R"({"a":"b)", false},
                      ParseCase{"bad_escape", R"({"a":"\u12"})", false},
                      ParseCase{"nesting_at_limit", Nested(1000, '[', ']'), true},
                      ParseCase{"nesting_over_limit", Nested(1001, '[', ']'), false},
                      ParseCase{"objects_over_limit", NestedObjects(1001), false},
                      // Far deeper than the limit: must stop at the limit, not overflow the stack.
                      ParseCase{"deep_unclosed", std::string(1000000, '['), false},
                      ParseCase{"deep_objects", NestedObjects(200000), false}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(JsonReaderTest, ParseRejectsNullArguments) {
  const std::string text = "{}";
  EXPECT_FALSE(ParseJsonLenient(text.data(), text.data() + text.size(), nullptr));
  Json::Value root;
  EXPECT_FALSE(ParseJsonLenient(text.data() + 2, text.data(), &root));
}

}  // namespace
