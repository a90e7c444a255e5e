// Texts cut and made GBK.
#include "feeds/web/record_text.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/gbk.h"

namespace {

TEST(RecordTextTest, CutNeverSplitsACharacter) {
  const struct {
    std::string utf8;
    // Limits the bytes of the UTF-8 input, not of the GBK result: 中文 takes 6 bytes in UTF-8 but 4
    // in GBK, so a limit of 5 cuts into the second character, which is dropped whole.
    size_t max;
    std::string gbk;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"中文", 6, Gbk("中文")},
      {"中文", 5, Gbk("中")},
      {"中文", 3, Gbk("中")},
      {"中文", 2, ""},
      {"a\xff"
       "b",
       10, "a?b"},                // invalid UTF-8
      {"\xe2\x98\x83", 10, "?"},  // not in GBK
      {std::string("a\0b", 3), 10, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(webfeed::ToGbk(c.utf8, c.max), c.gbk) << c.utf8;
}

}  // namespace
