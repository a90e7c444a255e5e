// Addresses and ranges of the enforcement path: an IPv4 or IPv6 address held
// as 16 bytes in network order (IPv4 in the first four, so that a range
// compares bytewise within its family), ranges "A" or "A-B", and CIDRs.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace host {
namespace enforcement {

struct IpAddress {
  int family = 0;  // 4 or 6; 0 for an address that did not parse
  std::array<uint8_t, 16> bytes{};

  bool operator<(const IpAddress& o) const {
    return family != o.family ? family < o.family : bytes < o.bytes;
  }
  bool operator<=(const IpAddress& o) const { return !(o < *this); }
  bool operator==(const IpAddress& o) const { return family == o.family && bytes == o.bytes; }
  bool operator!=(const IpAddress& o) const { return !(*this == o); }

  // The canonical text (inet_ntop): "10.0.0.1", "2001:db8::1".
  std::string ToText() const;
  // The 4 or 16 significant bytes, for an ordered index.
  std::string Key() const;
};

// One address, both ends included. `begin` and `end` have the same family.
struct IpRange {
  IpAddress begin, end;

  bool Single() const { return begin == end; }
  bool Overlaps(const IpRange& o) const {
    return begin.family == o.begin.family && begin <= o.end && o.begin <= end;
  }
  bool Contains(const IpAddress& a) const {
    return a.family == begin.family && begin <= a && a <= end;
  }
  // "10.0.0.1" or "10.0.0.0-10.0.0.255".
  std::string ToText() const;
};

// A dotted IPv4 or a textual IPv6 address (inet_pton, nothing around it),
// normalised the one way every address that can become a block is: an
// IPv6 zone ("fe80::1%eth0") is dropped (the kernel's set holds none, and
// the same peer on another link is the same attacker), and an IPv4-mapped
// IPv6 address in any spelling ("::ffff:127.0.0.1",
// "0:0:0:0:0:ffff:7f00:1") becomes the IPv4 address it maps, which is what
// the kernel sees as the packets' source. False for anything else.
bool ParseAddress(const std::string& text, IpAddress* address);

// The IPv4-mapped IPv6 range ::ffff:0.0.0.0/96 as its IPv4 equivalent when
// both ends lie in it; `*range` as it was otherwise. False (with `*why`)
// for a range that only partly lies in it (half IPv4, half IPv6).
bool UnmapRange(IpRange* range, std::string* why);

// The number of leading bits the two ends share, 0 to 32 or 128: a CIDR of
// that prefix is the smallest that covers the range.
int CommonPrefix(const IpRange& range);

// The range `first`-`last` of two address texts (ParseAddress each): same
// family, first <= last. False with a readable `*why` otherwise.
bool MakeRange(const std::string& first, const std::string& last, IpRange* range, std::string* why);

// "A" or "A-B" (spaces around the hyphen allowed), same family, A <= B.
// False with a readable `*why` otherwise.
bool ParseRange(const std::string& text, IpRange* range, std::string* why);

// "A/N" (N at most 32 or 128) or a bare address (a range of one); the host
// bits of A are ignored. False with `*why` otherwise.
bool ParseCidr(const std::string& text, IpRange* range, std::string* why);

}  // namespace enforcement
}  // namespace host
