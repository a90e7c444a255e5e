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

// A dotted IPv4 or a textual IPv6 address (inet_pton, nothing around it).
// False for anything else.
bool ParseAddress(const std::string& text, IpAddress* address);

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
