/*
 * Checks how address text becomes the ranges that blocks are made of. Each table runs a text
 * through ParseAddress, ParseRange or ParseCidr and compares the ToText result, so parsing and
 * printing are tested together. IPv4-mapped IPv6 must come out as plain IPv4, since comparisons
 * keep the two families apart and a mapped spelling would otherwise miss an IPv4 entry.
 */
#include "host/enforcement/ip_range.h"

#include <gtest/gtest.h>

namespace host {
namespace enforcement {
namespace {

// Host bits are cleared: ::5/126 keeps all but the last two bits, giving ::4 to ::7. Text without
// a prefix is a single address.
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

// As bare numbers these ranges would coincide, since ::-::ffff starts at zero like 0.0.0.0. The
// family has to be compared too, and the order of the operands must not matter.
TEST(IpRange, OverlapKeepsFamiliesApart) {
  IpRange v4, v6, inside;
  std::string why;
  ASSERT_TRUE(ParseRange("0.0.0.0-255.255.255.255", &v4, &why));
  ASSERT_TRUE(ParseRange("::-::ffff", &v6, &why));
  ASSERT_TRUE(ParseRange("1.2.3.4", &inside, &why));
  EXPECT_FALSE(v4.Overlaps(v6));
  EXPECT_TRUE(v4.Overlaps(inside));
  EXPECT_TRUE(inside.Overlaps(v4));
}

// Every spelling of an address that can become a block, against what the
// kernel would be asked to block (nullptr: refused as not an address).
TEST(IpRange, SpellingsAreNormalisedTheOneWay) {
  // In ::FFFF:cb00:7107 the last four bytes are cb, 00, 71 and 07, which is 203.0.113.7. A zone is
  // dropped from the result but must still be well formed.
  struct Case {
    const char* text;
    const char* address;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"::FFFF:cb00:7107", "203.0.113.7"},
      {"0:0:0:0:0:ffff:7f00:1", "127.0.0.1"},
      {"0000:0000:0000:0000:0000:ffff:127.0.0.1", "127.0.0.1"},
      {"::ffff:0.0.0.0", "0.0.0.0"},
      {"fe80::4879:c0ff:fe77:95f4%eth0", "fe80::4879:c0ff:fe77:95f4"},
      {"fe80::1%2", "fe80::1"},
      {"2001:DB8:0:0::7", "2001:db8::7"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::", "::"},
      {"::ffff:127.0.0.1%lo", "127.0.0.1"},
      {"203.0.113.7%eth0", nullptr},  // no zone on IPv4
      {"fe80::1%", nullptr},
      {"fe80::1%eth 0", nullptr},
      {"fe80::1%averyveryverylongname", nullptr},
      {"010.0.0.1", nullptr},
      {" 10.0.0.1", nullptr},
      {"::ffff:1.2.3.4.5", nullptr},
  };
  for (const Case& c : cases) {
    IpAddress a;
    const bool ok = ParseAddress(c.text, &a);
    EXPECT_EQ(ok, c.address != nullptr) << c.text;
    if (ok && c.address != nullptr) {
      EXPECT_EQ(a.ToText(), c.address) << c.text;
    }
  }
}

// A mapped prefix loses 96 bits, so /120 becomes /24 and /96 is all of IPv4. A /95 reaches outside
// the mapped block and is refused, while a range ending just below it stays IPv6.
TEST(IpRange, MappedRangesAndCidrsBecomeIpv4) {
  struct Case {
    const char* text;
    bool cidr;
    const char* range;  // nullptr: refused
  } cases[] = {
      {"::ffff:10.0.0.0-::ffff:10.0.0.255", false, "10.0.0.0-10.0.0.255"},
      {"::ffff:10.0.0.0/120", true, "10.0.0.0-10.0.0.255"},
      {"::ffff:0:0/96", true, "0.0.0.0-255.255.255.255"},
      {"::ffff:10.0.0.0/95", true, nullptr},
      {"::fffe:0:0-::ffff:1.2.3.4", false, nullptr},  // half IPv6, half IPv4
      {"::-::1:0:0:0", false, nullptr},               // across the mapped block
      {"::-::fffe:ffff:ffff", false, "::-::fffe:ffff:ffff"},
  };
  for (const Case& c : cases) {
    IpRange range;
    std::string why;
    const bool ok = c.cidr ? ParseCidr(c.text, &range, &why) : ParseRange(c.text, &range, &why);
    EXPECT_EQ(ok, c.range != nullptr) << c.text << ": " << why;
    if (ok && c.range != nullptr) {
      EXPECT_EQ(range.ToText(), c.range) << c.text;
    }
  }
}

}  // namespace
}  // namespace enforcement
}  // namespace host
