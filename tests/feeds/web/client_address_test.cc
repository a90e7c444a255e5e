// The client of a request: the peer, unless trusted proxies name it in
// X-Forwarded-For, read from the right.
#include "feeds/web/client_address.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using webfeed::AddressPrefixes;

AddressPrefixes Prefixes(const std::vector<std::string>& cidrs) {
  AddressPrefixes prefixes;
  std::string why;
  for (const std::string& cidr : cidrs) EXPECT_TRUE(prefixes.Add(cidr, &why)) << cidr << why;
  return prefixes;
}

TEST(ClientAddressTest, ForwardedChainsAgainstTheTrustedProxies) {
  const std::vector<std::string> proxies = {"10.0.0.0/8", "192.0.2.1", "2001:db8:1::/48"};
  const struct {
    const char* peer;
    const char* forwarded;
    const char* client;
    const char* proxy;
    bool trusted_client;
  } cases[] = {
      // An untrusted peer: its header is never believed, whatever it says.
      {"198.51.100.9", "6.6.6.6", "198.51.100.9", "", false},
      {"198.51.100.9", "127.0.0.1", "198.51.100.9", "", false},
      {"198.51.100.9", "::1", "198.51.100.9", "", false},
      {"198.51.100.9", "10.0.0.5", "198.51.100.9", "", false},
      // A trusted peer without a header is the client (and trusted).
      {"192.0.2.1", "", "192.0.2.1", "", true},
      {"192.0.2.1", " , ", "192.0.2.1", "", true},
      // The right-most hop no trusted proxy holds.
      {"192.0.2.1", "203.0.113.7", "203.0.113.7", "192.0.2.1", false},
      {"192.0.2.1", "6.6.6.6, 203.0.113.7", "203.0.113.7", "192.0.2.1", false},
      {"192.0.2.1", "6.6.6.6, 203.0.113.7, 10.1.2.3", "203.0.113.7", "192.0.2.1", false},
      {"10.9.9.9", "6.6.6.6,203.0.113.7,10.1.2.3,10.0.0.1", "203.0.113.7", "10.9.9.9", false},
      // Every hop trusted: the left-most.
      {"192.0.2.1", "10.0.0.7, 10.0.0.8", "10.0.0.7", "192.0.2.1", true},
      // A hop that is no address stops the walk at the last address.
      {"192.0.2.1", "203.0.113.7, unknown", "192.0.2.1", "", true},
      {"192.0.2.1", "203.0.113.7, unknown, 10.0.0.8", "10.0.0.8", "192.0.2.1", true},
      {"192.0.2.1", "<script>", "192.0.2.1", "", true},
      {"192.0.2.1", "unknown, 203.0.113.7", "203.0.113.7", "192.0.2.1", false},
      // Hops with ports, brackets, IPv6 and mapped IPv4, in canonical text.
      {"192.0.2.1", "203.0.113.7:5555", "203.0.113.7", "192.0.2.1", false},
      {"192.0.2.1", "[2001:DB8::7]:443", "2001:db8::7", "192.0.2.1", false},
      {"192.0.2.1", "[2001:db8::7]", "2001:db8::7", "192.0.2.1", false},
      {"192.0.2.1", "2001:db8::7", "2001:db8::7", "192.0.2.1", false},
      {"192.0.2.1", "::ffff:203.0.113.7", "203.0.113.7", "192.0.2.1", false},
      {"192.0.2.1", "203.0.113.7, ::ffff:10.0.0.1", "203.0.113.7", "192.0.2.1", false},
      {"2001:db8:1::5", "203.0.113.7", "203.0.113.7", "2001:db8:1::5", false},
      {"2001:db8:2::5", "203.0.113.7", "2001:db8:2::5", "", false},
      // Mapped spelling of a trusted peer is trusted.
      {"::ffff:192.0.2.1", "203.0.113.7", "203.0.113.7", "::ffff:192.0.2.1", false},
      // Bad hop spellings.
      {"192.0.2.1", "203.0.113.7:", "192.0.2.1", "", true},
      {"192.0.2.1", "203.0.113.7:99999x", "192.0.2.1", "", true},
      {"192.0.2.1", "[203.0.113.7]", "192.0.2.1", "", true},
      {"192.0.2.1", "fe80::1%eth0", "192.0.2.1", "", true},
      {"192.0.2.1", "[2001:db8::7", "192.0.2.1", "", true},
      // A peer that is no address is the client.
      {"unix:", "203.0.113.7", "unix:", "", false},
  };
  const AddressPrefixes trusted = Prefixes(proxies);
  for (const auto& c : cases) {
    const webfeed::ClientAddresses a = webfeed::AddressesOf(c.peer, c.forwarded, trusted);
    EXPECT_EQ(a.client, c.client) << c.peer << " / " << c.forwarded;
    EXPECT_EQ(a.proxy, c.proxy) << c.peer << " / " << c.forwarded;
    EXPECT_EQ(a.trusted_client, c.trusted_client) << c.peer << " / " << c.forwarded;
  }
  // Nobody trusted (the default): always the peer.
  const webfeed::ClientAddresses a =
      webfeed::AddressesOf("192.0.2.1", "203.0.113.7", AddressPrefixes());
  EXPECT_EQ(a.client, "192.0.2.1");
  EXPECT_EQ(a.proxy, "");
  EXPECT_FALSE(a.trusted_client);
}

// The parse every line goes through, against inet_pton's answers.
TEST(ClientAddressTest, AddressSpellings) {
  const struct {
    const char* text;
    const char* canonical;  // "" : not an address
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.0.0.1", ""},
      {"192.0.2", ""},
      {"192.0.2.7.1", ""},
      {"192.0.2.", ""},
      {".192.0.2", ""},
      {"192..2.7", ""},
      {"01.2.3.4", ""},
      {"1.2.3.0004", ""},
      {"1.2.3.4 ", ""},
      {"+1.2.3.4", ""},
      {"", ""},
      {"2001:DB8::7", "2001:db8::7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::1", "::1"},
      {"::", "::"},
      {"fe80::1%eth0", ""},
      {"2001:db8::7::1", ""},
      {"example.com", ""},
  };
  for (const auto& c : cases) {
    webfeed::Ip16 address;
    const bool parsed = webfeed::ParseIp(c.text, &address);
    EXPECT_EQ(parsed, *c.canonical != '\0') << c.text;
    if (parsed) {
      EXPECT_EQ(webfeed::IpText(address), c.canonical) << c.text;
    }
  }
}

TEST(ClientAddressTest, PrefixesParseAndMatch) {
  const struct {
    const char* cidr;
    bool valid;
    const char* inside;
    const char* outside;
  } cases[] = {
      {"10.0.0.0/8", true, "10.255.0.1", "11.0.0.1"},
      {"10.1.2.3/8", true, "10.0.0.0", "9.255.255.255"},  // host bits ignored
      {"192.0.2.128/25", true, "192.0.2.200", "192.0.2.127"},
      {"0.0.0.0/0", true, "198.51.100.1", "2001:db8::1"},
      {"192.0.2.1", true, "::ffff:192.0.2.1", "192.0.2.2"},
      {"2001:db8::/33", true, "2001:db8:7fff::1", "2001:db8:8000::1"},
      {"::/0", true, "2001:db8::1", ""},
      {"10.0.0.0/33", false, "", ""},
      {"2001:db8::/129", false, "", ""},
      {"10.0.0.0/", false, "", ""},
      {"10.0.0.0/-1", false, "", ""},
      {"example.com", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    AddressPrefixes prefixes;
    std::string why;
    ASSERT_EQ(prefixes.Add(c.cidr, &why), c.valid) << c.cidr;
    if (!c.valid) {
      EXPECT_NE(why.find(c.cidr), std::string::npos) << why;
      continue;
    }
    webfeed::Ip16 address;
    ASSERT_TRUE(webfeed::ParseIp(c.inside, &address)) << c.inside;
    EXPECT_TRUE(prefixes.Contains(address)) << c.cidr << " " << c.inside;
    if (*c.outside != '\0') {
      ASSERT_TRUE(webfeed::ParseIp(c.outside, &address)) << c.outside;
      EXPECT_FALSE(prefixes.Contains(address)) << c.cidr << " " << c.outside;
    }
  }
}

}  // namespace
