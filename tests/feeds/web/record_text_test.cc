// The client and proxy of a request, and texts cut and made GBK.
#include "feeds/web/record_text.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/gbk.h"

namespace {

TEST(RecordTextTest, ClientFromForwardedForOnlyWhenItNamesAnAddress) {
  const struct {
    const char* forwarded;
    const char* client;
    const char* proxy;
  } cases[] = {
      {"", "192.0.2.1", ""},
      {"203.0.113.7", "203.0.113.7", "192.0.2.1"},
      {" 203.0.113.7 , 10.0.0.2", "203.0.113.7", "192.0.2.1"},
      {"2001:db8::7, 10.0.0.2", "2001:db8::7", "192.0.2.1"},
      {"unknown, 203.0.113.7", "192.0.2.1", ""},
      {"203.0.113.7:5555", "192.0.2.1", ""},
      {"<script>", "192.0.2.1", ""},
      {",", "192.0.2.1", ""},
  };
  for (const auto& c : cases) {
    const webfeed::ClientAddresses a = webfeed::AddressesOf("192.0.2.1", c.forwarded);
    EXPECT_EQ(a.client, c.client) << c.forwarded;
    EXPECT_EQ(a.proxy, c.proxy) << c.forwarded;
  }
}

// The limit counts UTF-8 input bytes, not GBK output: each of these Chinese characters takes
// three, so 5 keeps one and drops the two bytes left over, and 2 keeps none.
TEST(RecordTextTest, CutNeverSplitsACharacter) {
  const struct {
    std::string utf8;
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
