/*
 * Turns address texts into network-order bytes and back. ParseRange only splits and trims, then
 * leaves the checks to MakeRange, which parses both ends through ParseAddress; ParseCidr computes
 * the two ends from one address and a prefix length. Each parser fills a local first, so a failure
 * leaves the caller's address or range untouched.
 */
#include "host/enforcement/ip_range.h"

#include <arpa/inet.h>

#include <cstdlib>

namespace host {
namespace enforcement {

namespace {

std::string Trim(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  return text.substr(b, e - b);
}

}  // namespace

std::string IpAddress::ToText() const {
  char buffer[INET6_ADDRSTRLEN] = {0};
  if (family == 4) {
    inet_ntop(AF_INET, bytes.data(), buffer, sizeof buffer);
  } else if (family == 6) {
    inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
  }
  return buffer;
}

std::string IpAddress::Key() const {
  return std::string(reinterpret_cast<const char*>(bytes.data()), family == 4 ? 4 : 16);
}

std::string IpRange::ToText() const {
  return Single() ? begin.ToText() : begin.ToText() + "-" + end.ToText();
}

bool ParseAddress(const std::string& text, IpAddress* address) {
  // An embedded NUL is refused because c_str() would stop there and hide the bytes behind it.
  IpAddress a;
  // inet_pton rejects leading zeros in IPv4 ("010.0.0.1"), spaces and any
  // trailing bytes, which is what a hostile request must not slip past.
  if (text.size() < INET6_ADDRSTRLEN && text.find('\0') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
      a.family = 4;
    } else if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
      a.family = 6;
    }
  }
  if (a.family == 0) return false;
  *address = a;
  return true;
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
  const int width = base.family == 4 ? 32 : 128;
  int prefix = width;
  if (slash != std::string::npos) {
    const std::string digits = text.substr(slash + 1);
    char* end = nullptr;
    const long n = std::strtol(digits.c_str(), &end, 10);
    if (digits.empty() || digits.size() > 3 || *end != '\0' || digits[0] == '-' ||
        digits[0] == '+' || n < 0 || n > width) {
      *why = "bad prefix length in \"" + text + "\"";
      return false;
    }
    prefix = static_cast<int>(n);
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
