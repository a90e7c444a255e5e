/*
 * Turns the client address text of a log line into a PeerAddress with one spelling per address,
 * and writes it back for display. Parsing first splits off a zone, then tries a hand-written IPv4
 * reader and falls back to inet_pton and inet_ntop, folding IPv4-mapped IPv6 into IPv4. Last it
 * notes the reason, if there is one, why the address must not be blocked. No state is kept between
 * calls.
 */
#include "feeds/login/peer_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace login_feed {

namespace {

bool ZoneCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

const char* RefusalOf(const PeerAddress& a) {
  const unsigned char* b = a.bytes;
  if (a.family == 4) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return "unspecified";
    if (b[0] == 127) return "loopback";
    if (b[0] >= 224 && b[0] <= 239) return "multicast";
    if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return "broadcast";
    return nullptr;
  }
  static const unsigned char kZero[16] = {};
  if (std::memcmp(b, kZero, 16) == 0) return "unspecified";
  if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return "loopback";
  if (b[0] == 0xff) return "multicast";
  return nullptr;
}

// Dotted IPv4 as inet_pton reads it (four decimal parts, none over 255,
// no leading zeros): that text is then the canonical one.
bool ReadIpv4(std::string_view text, unsigned char* bytes) {
  if (text.size() < 7 || text.size() > 15) return false;
  size_t part = 0, digits = 0;
  unsigned value = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : '.';
    if (c == '.') {
      if (digits == 0 || part == 4) return false;
      bytes[part++] = static_cast<unsigned char>(value);
      value = 0;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (digits > 0 && value == 0) return false;  // a leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (++digits > 3 || value > 255) return false;
    } else {
      return false;
    }
  }
  return part == 4;
}

}  // namespace

bool ParsePeerAddress(std::string_view text, PeerAddress* address) {
  *address = PeerAddress();
  std::string_view zone;
  const size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    zone = text.substr(percent + 1);
    text = text.substr(0, percent);
    // The zone array keeps one byte for the terminating NUL, so 16 characters are the most.
    if (zone.empty() || zone.size() >= sizeof address->zone) return false;
    for (char c : zone)
      if (!ZoneCharacter(c)) return false;
  }
  if (zone.empty() && ReadIpv4(text, address->bytes)) {
    address->family = 4;
    std::memcpy(address->text, text.data(), text.size());
    address->text_size = static_cast<uint8_t>(text.size());
    address->refusal = RefusalOf(*address);
    return true;
  }
  char buffer[INET6_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buffer) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  if (::inet_pton(AF_INET, buffer, address->bytes) == 1) {
    if (!zone.empty()) return false;
    address->family = 4;
  } else if (::inet_pton(AF_INET6, buffer, address->bytes) == 1) {
    address->family = 6;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(address->bytes, kMapped, sizeof kMapped) == 0) {
      if (!zone.empty()) return false;
      std::memmove(address->bytes, address->bytes + 12, 4);
      std::memset(address->bytes + 4, 0, 12);
      address->family = 4;
    }
  } else {
    return false;
  }
  if (::inet_ntop(address->family == 4 ? AF_INET : AF_INET6, address->bytes, address->text,
                  sizeof address->text) == nullptr)
    return false;
  address->text_size = static_cast<uint8_t>(std::strlen(address->text));
  if (!zone.empty()) std::memcpy(address->zone, zone.data(), zone.size());
  address->zone_size = static_cast<uint8_t>(zone.size());
  address->refusal = RefusalOf(*address);
  return true;
}

// Fits without a check: at most 47 address characters, '%' and 16 of the zone make 64 of 66. No
// NUL is written, and the view points into `out`, which must outlive it.
void DisplayText(const PeerAddress& address, char (&out)[66], std::string_view* view) {
  size_t size = address.text_size;
  std::memcpy(out, address.text, size);
  if (address.zone_size > 0) {
    out[size++] = '%';
    std::memcpy(out + size, address.zone, address.zone_size);
    size += address.zone_size;
  }
  *view = std::string_view(out, size);
}

}  // namespace login_feed
