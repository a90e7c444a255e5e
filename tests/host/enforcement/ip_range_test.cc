/*
 * Checks how address texts become ranges and when two ranges overlap. Host bits are masked off, so
 * 2001:db8::5/126 covers ::4 to ::7, and a bare address is a range of one.
 */
#include "host/enforcement/ip_range.h"

#include <gtest/gtest.h>

namespace host {
namespace enforcement {
namespace {

TEST(IpRange, CidrsAndTheirBounds) {
  struct Case {
    const char* text;
    const char* range;  // nullptr: refused
  } cases[] = {
      {"192.0.2.77/24", "192.0.2.0-192.0.2.255"},
      {"10.0.0.1", "10.0.0.1"},
      {"0.0.0.0/0", "0.0.0.0-255.255.255.255"},
      {"2001:db8::5/126", "2001:db8::4-2001:db8::7"},
      {"::1", "::1"},
      {"10.0.0.0/33", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"10.0.0.0/8x", nullptr},
      {"host.example", nullptr},
  };
  for (const Case& c : cases) {
    IpRange range;
    std::string why;
    const bool ok = ParseCidr(c.text, &range, &why);
    EXPECT_EQ(ok, c.range != nullptr) << c.text;
    if (ok && c.range != nullptr) {
      EXPECT_EQ(range.ToText(), c.range) << c.text;
    }
  }
}

TEST(IpRange, OverlapKeepsFamiliesApart) {
  IpRange v4, mapped, inside;
  std::string why;
  ASSERT_TRUE(ParseRange("0.0.0.0-255.255.255.255", &v4, &why));
  ASSERT_TRUE(ParseRange("::ffff:1.2.3.4", &mapped, &why));
  ASSERT_TRUE(ParseRange("1.2.3.4", &inside, &why));
  EXPECT_FALSE(v4.Overlaps(mapped));
  EXPECT_TRUE(v4.Overlaps(inside));
  EXPECT_TRUE(inside.Overlaps(v4));
}

}  // namespace
}  // namespace enforcement
}  // namespace host
