/*
 * Parses and prints addresses, matches them against prefixes and picks the client of a request
 * from its peer and forwarded header. Everything rests on one 16-byte form, in which IPv4 sits
 * behind the mapped prefix, so a single comparison serves both families. AddressesOf ties the
 * parts together: ParseIp reads the peer, ParseHop each header entry, AddressPrefixes decides
 * whether to go on, and IpText writes the result. The prefixes must be added before they are
 * consulted.
 */
#include "feeds/web/client_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace webfeed {
namespace {

std::string_view Trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::string_view();
  const size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// The limit of five characters fits a port number and also keeps the value small enough for
// std::stoi in Add.
bool AllDigits(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dotted IPv4 as inet_pton reads it (four decimal parts of 0-255, no
// leading zeros), without its copy and call: every access-log line has one.
bool ParseIpv4(std::string_view text, uint8_t* bytes) {
  size_t part = 0, digits = 0;
  unsigned value = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // A second digit after a value of 0 means a leading zero: "0" passes, "00" and "01" do not.
      if (digits > 0 && value == 0) return false;  // a leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (++digits > 3 || value > 255) return false;
    } else if (c == '.' && digits > 0 && part < 3) {
      bytes[part++] = static_cast<uint8_t>(value);
      digits = 0;
      value = 0;
    } else {
      return false;
    }
  }
  // Three dots must have been stored and a fourth part begun, so "1.2.3" and "1.2.3." both fail
  // here.
  if (digits == 0 || part != 3) return false;
  bytes[3] = static_cast<uint8_t>(value);
  return true;
}

}  // namespace

// On false the contents of `*address` are unspecified, since a failed IPv4 attempt may already
// have written some bytes. Callers must use it only after true.
bool ParseIp(std::string_view text, Ip16* address) {
  address->fill(0);
  if (ParseIpv4(text, address->data() + 12)) {
    (*address)[10] = 0xff;
    (*address)[11] = 0xff;
    return true;
  }
  char buffer[INET6_ADDRSTRLEN];
  // Leaves room for the terminator that inet_pton needs, and text without a colon cannot be IPv6.
  if (text.empty() || text.size() >= sizeof buffer || text.find(':') == std::string_view::npos) {
    return false;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return inet_pton(AF_INET6, buffer, address->data()) == 1;
}

std::string IpText(const Ip16& address) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char buffer[INET6_ADDRSTRLEN];
  const bool v4 = std::memcmp(address.data(), kMapped, sizeof kMapped) == 0;
  if (inet_ntop(v4 ? AF_INET : AF_INET6, address.data() + (v4 ? 12 : 0), buffer, sizeof buffer) ==
      nullptr) {
    return std::string();
  }
  return buffer;
}

bool ParseHop(std::string_view text, Ip16* address) {
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) return false;
    // The first colon must lie inside the brackets, so a bracketed IPv4 address is refused even
    // when a port follows it.
    return text.find(':') < close && ParseIp(text.substr(1, close - 1), address);
  }
  // Tried before any port is split off, because a bare IPv6 address is itself full of colons.
  if (ParseIp(text, address)) return true;
  // "a.b.c.d:port": one colon only, or it would be IPv6.
  const size_t colon = text.find(':');
  return colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos &&
         AllDigits(text.substr(colon + 1)) && text.find('.') < colon &&
         ParseIp(text.substr(0, colon), address);
}

bool AddressPrefixes::Add(const std::string& cidr, std::string* why) {
  const size_t slash = cidr.find('/');
  Prefix prefix;
  if (!ParseIp(std::string_view(cidr).substr(0, slash), &prefix.bytes)) {
    *why = "not an IPv4 or IPv6 address or CIDR: " + cidr;
    return false;
  }
  const bool v4 = cidr.find(':') == std::string::npos;
  const int most = v4 ? 32 : 128;
  int bits = most;
  if (slash != std::string::npos) {
    const std::string length = cidr.substr(slash + 1);
    // The checks run left to right, so std::stoi sees only one to three digits and cannot throw.
    if (!AllDigits(length) || length.size() > 3 || std::stoi(length) > most) {
      *why = "not a prefix length of 0 to " + std::to_string(most) + ": " + cidr;
      return false;
    }
    bits = std::stoi(length);
  }
  // An IPv4 prefix lies behind the 96 mapped bits: /12 is stored as 108.
  prefix.bits = v4 ? bits + 96 : bits;
  // The host bits do not count.
  for (int i = 0; i < 16; ++i) {
    // The number of prefix bits left at byte i. For 108, byte 12 has 12 and stays whole, byte 13
    // has 4 and is masked with 0xf0, and bytes 14 and 15 are cleared. Contains relies on this, as
    // it masks only the address.
    const int kept = prefix.bits - 8 * i;
    if (kept <= 0) {
      prefix.bytes[i] = 0;
    } else if (kept < 8) {
      prefix.bytes[i] &= static_cast<uint8_t>(0xff << (8 - kept));
    }
  }
  prefixes_.push_back(prefix);
  return true;
}

bool AddressPrefixes::Contains(const Ip16& address) const {
  for (const Prefix& prefix : prefixes_) {
    const int whole = prefix.bits / 8, rest = prefix.bits % 8;
    if (std::memcmp(address.data(), prefix.bytes.data(), whole) != 0) continue;
    // With a full 128-bit prefix `whole` is 16, and testing `rest` first avoids reading past the
    // array.
    if (rest == 0 ||
        (address[whole] & static_cast<uint8_t>(0xff << (8 - rest))) == prefix.bytes[whole]) {
      return true;
    }
  }
  return false;
}

ClientAddresses AddressesOf(std::string_view peer, std::string_view forwarded,
                            const AddressPrefixes& trusted) {
  ClientAddresses out;
  out.client = std::string(peer);
  Ip16 current;
  // The header is ignored unless the connected peer is trusted; otherwise the client is the peer's
  // text, unchanged.
  if (trusted.empty() || !ParseIp(peer, &current) || !trusted.Contains(current)) return out;
  std::string_view rest = forwarded;
  bool chosen = false;
  bool is_trusted = true;
  // Each round takes the right-most hop and goes on only while that hop is trusted. With peer P1
  // and header "X, C, P2", where P1 and P2 are trusted, P2 is passed, C ends the loop and X is
  // never read.
  while (is_trusted && !rest.empty()) {
    const size_t comma = rest.rfind(',');
    const std::string_view hop =
        Trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    if (hop.empty()) continue;  // "a,,b" and a trailing comma
    Ip16 address;
    // Parsed into a separate variable, so a malformed hop leaves `current` at the last good
    // address and `is_trusted` still true.
    if (!ParseHop(hop, &address)) break;
    current = address;
    chosen = true;
    is_trusted = trusted.Contains(address);
  }
  out.trusted_client = is_trusted;
  if (chosen) {
    // IpText gives the canonical form, so a port or brackets written around the hop are gone.
    out.client = IpText(current);
    out.proxy = std::string(peer);
  }
  return out;
}

}  // namespace webfeed
