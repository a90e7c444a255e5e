/*
 * Turns address, range and CIDR texts into one normal form, in which ranges compare bytewise.
 * ParseAddress reads every address and turns IPv4-mapped ones into IPv4; ParseRange splits its
 * text and leaves the checks to MakeRange, while ParseCidr widens one address by its prefix. No
 * state is kept, and a parsed result is written only after every check has passed.
 */
#include "host/enforcement/ip_range.h"

#include <cctype>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

namespace host {
namespace enforcement {

namespace {

// Strips spaces only: a tab stays and makes the address parse fail. A text of spaces alone becomes
// "".
std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  return text.substr(b, e - b);
}

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const IpAddress& a) {
  return a.family == 6 && std::memcmp(a.bytes.data(), kMappedPrefix, 12) == 0;
}

// Only for an address that IsMapped accepts. The last 12 bytes stay zero from the initialiser,
// which matters because operator== compares all 16.
IpAddress Unmapped(const IpAddress& a) {
  IpAddress v4;
  v4.family = 4;
  std::memcpy(v4.bytes.data(), a.bytes.data() + 12, 4);
  return v4;
}

// An interface name as a zone: what the kernel allows in one (no "/", no
// space, at most IFNAMSIZ - 1 bytes) or a number.
bool ValidZone(const std::string& zone) {
  if (zone.empty() || zone.size() > 15) return false;
  for (char c : zone)
    if (c <= ' ' || c == '/' || c == '%' || c == 127) return false;
  return true;
}

}  // namespace

// An address of family 0 gives "".
std::string IpAddress::ToText() const {
  char buffer[INET6_ADDRSTRLEN] = {0};
  if (family == 4) {
    inet_ntop(AF_INET, bytes.data(), buffer, sizeof buffer);
  } else if (family == 6) {
    inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
  }
  return buffer;
}

// Network order makes keys of one family sort as their addresses do. Keys of different families
// differ in length and need the family beside them to be compared.
std::string IpAddress::Key() const {
  return std::string(reinterpret_cast<const char*>(bytes.data()), family == 4 ? 4 : 16);
}

std::string IpRange::ToText() const {
  return Single() ? begin.ToText() : begin.ToText() + "-" + end.ToText();
}

bool ParseAddress(const std::string& text, IpAddress* address) {
  IpAddress a;
  std::string bare = text;
  const size_t percent = text.find('%');
  if (percent != std::string::npos) {
    // Only IPv6 addresses carry a zone.
    if (text.find(':') == std::string::npos || !ValidZone(text.substr(percent + 1))) return false;
    // "fe80::1%eth0" is cut at 7, leaving "fe80::1".
    bare.resize(percent);
  }
  // inet_pton rejects leading zeros in IPv4 ("010.0.0.1"), spaces and any
  // trailing bytes, which is what a hostile request must not slip past.
  if (bare.size() < INET6_ADDRSTRLEN && bare.find('\0') == std::string::npos) {
    if (percent == std::string::npos && inet_pton(AF_INET, bare.c_str(), a.bytes.data()) == 1) {
      a.family = 4;
    } else if (inet_pton(AF_INET6, bare.c_str(), a.bytes.data()) == 1) {
      a.family = 6;
    }
  }
  if (a.family == 0) return false;
  *address = IsMapped(a) ? Unmapped(a) : a;
  return true;
}

bool UnmapRange(IpRange* range, std::string* why) {
  if (range->begin.family != 6) return true;
  const bool begin = IsMapped(range->begin), end = IsMapped(range->end);
  if (begin && end) {
    *range = IpRange{Unmapped(range->begin), Unmapped(range->end)};
    return true;
  }
  IpAddress low, high;
  low.family = high.family = 6;
  std::memcpy(low.bytes.data(), kMappedPrefix, 12);
  std::memcpy(high.bytes.data(), kMappedPrefix, 12);
  std::memset(high.bytes.data() + 12, 0xff, 4);
  // "::1-2001:db8::1" has no mapped end but encloses the whole mapped block, so the last condition
  // refuses it.
  if (begin || end || (range->begin < low && high < range->end)) {
    *why = "range reaches into the IPv4-mapped addresses ::ffff:0.0.0.0/96";
    return false;
  }
  return true;
}

int CommonPrefix(const IpRange& range) {
  const int width = range.begin.family == 4 ? 32 : 128;
  for (int bit = 0; bit < width; ++bit) {
    // Bits count from the most significant: bit 9 is mask 0x40 of byte 1.
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    if ((range.begin.bytes[bit / 8] & mask) != (range.end.bytes[bit / 8] & mask)) return bit;
  }
  return width;
}

bool ParseRange(const std::string& text, IpRange* range, std::string* why) {
  // IPv6 texts hold no hyphen, so the first one separates the two ends.
  const size_t hyphen = text.find('-');
  const std::string first = Trim(text.substr(0, hyphen));
  const std::string last = hyphen == std::string::npos ? first : Trim(text.substr(hyphen + 1));
  return MakeRange(first, last, range, why);
}

bool MakeRange(const std::string& first, const std::string& last, IpRange* range,
               std::string* why) {
  IpRange r;
  if (!ParseAddress(first, &r.begin)) {
    *why = "not an address: \"" + first + "\"";
    return false;
  }
  if (!ParseAddress(last, &r.end)) {
    *why = "not an address: \"" + last + "\"";
    return false;
  }
  if (r.begin.family != r.end.family) {
    *why = "range mixes IPv4 and IPv6";
    return false;
  }
  if (r.end < r.begin) {
    *why = "range begins above its end";
    return false;
  }
  // Mapped ends are IPv4 by now, so this only catches an IPv6 range that encloses the mapped
  // block.
  if (!UnmapRange(&r, why)) return false;
  *range = r;
  return true;
}

bool ParseCidr(const std::string& text, IpRange* range, std::string* why) {
  const size_t slash = text.find('/');
  IpAddress base;
  if (!ParseAddress(text.substr(0, slash), &base)) {
    *why = "not an address: \"" + text.substr(0, slash) + "\"";
    return false;
  }
  // A mapped base ("::ffff:10.0.0.0/104") was read as its IPv4 address:
  // its prefix counts from the mapped part's first bit.
  const bool mapped = base.family == 4 && text.substr(0, slash).find(':') != std::string::npos;
  const int width = base.family == 4 ? 32 : 128;
  const int given_width = mapped ? 128 : width;
  int prefix = width;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    char* end = nullptr;
    const long n = std::strtol(digits.c_str(), &end, 10);
    // strtol would take a sign or leading spaces, so the first character must be a digit; three
    // characters at most keep the number from overflowing. A mapped prefix below 96 would reach
    // outside the mapped block.
    if (digits.empty() || digits.size() > 3 || *end != '\0' ||
        !std::isdigit(static_cast<unsigned char>(digits[0])) || n < 0 || n > given_width ||
        (mapped && n < 96)) {
      *why = "bad prefix length in \"" + text + "\"";
      return false;
    }
    prefix = static_cast<int>(mapped ? n - 96 : n);
  }
  IpRange r{base, base};
  for (int bit = prefix; bit < width; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
    r.begin.bytes[bit / 8] &= static_cast<uint8_t>(~mask);
    r.end.bytes[bit / 8] |= mask;
  }
  *range = r;
  return true;
}

}  // namespace enforcement
}  // namespace host
