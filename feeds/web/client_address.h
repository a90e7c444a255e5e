// Who sent a request: the TCP peer, unless the peer is a proxy the site
// trusts, which then names the client in X-Forwarded-For.
//
// A client chooses every hop of the X-Forwarded-For header it sends; only
// the hops that trusted proxies appended can be believed. So the chain is
// read from its right end, as nginx's realip module with real_ip_recursive
// on reads it: while the address in hand is a trusted proxy, the hop to its
// left is the one that proxy saw. The first address that is not trusted is
// the client. When every hop is trusted the left-most is the client; when a
// hop is not an address, the last address reached is the client (a trusted
// proxy then, which the host's allowlist should hold anyway).
//
// Addresses are compared as 16 bytes, IPv4 as IPv4-mapped IPv6, so that
// "::ffff:10.0.0.1" is 10.0.0.1. Pure values; AddressPrefixes is read-only
// after set-up and may be shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webfeed {

// An IPv4 or IPv6 address as 16 bytes, IPv4 mapped (::ffff:a.b.c.d).
using Ip16 = std::array<uint8_t, 16>;

// A dotted IPv4 or textual IPv6 address, nothing around it; an IPv6 zone
// ("%eth0") is not an address here. False for anything else.
bool ParseIp(std::string_view text, Ip16* address);

// The canonical text (inet_ntop; a mapped IPv4 address dotted).
std::string IpText(const Ip16& address);

// A forwarded hop as proxies write it: an address, "a.b.c.d:port",
// "[v6]" or "[v6]:port". False for anything else.
bool ParseHop(std::string_view text, Ip16* address);

// A set of address prefixes: the trusted proxies, the addresses the CC
// detector leaves alone.
class AddressPrefixes {
 public:
  // "A/N" or a bare address (a prefix of 32 or 128 bits). False with `*why`
  // for anything else.
  bool Add(const std::string& cidr, std::string* why);
  bool empty() const { return prefixes_.empty(); }
  bool Contains(const Ip16& address) const;

 private:
  struct Prefix {
    Ip16 bytes;
    int bits;  // of the 128, IPv4 prefixes counted from the mapped form
  };
  std::vector<Prefix> prefixes_;
};

// The client and the proxy of a request that came from `peer` carrying the
// header X-Forwarded-For `forwarded` (may be empty). `client` is the text of
// the hop chosen (trimmed) or `peer`; `proxy` is `peer` when the client came
// from the header, else empty. `trusted_client` is true when the client
// itself is a trusted proxy (every hop trusted): such an address is never
// treated as an attacker.
struct ClientAddresses {
  std::string client;
  std::string proxy;
  bool trusted_client = false;
};
ClientAddresses AddressesOf(std::string_view peer, std::string_view forwarded,
                            const AddressPrefixes& trusted);

}  // namespace webfeed
