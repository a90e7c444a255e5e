// A client address as sshd prints it, read into one normal form:
//   - IPv4 and IPv6 text, an IPv4-mapped IPv6 address in any spelling
//     ("::ffff:192.0.2.1", "0:0:0:0:0:ffff:c000:201") becomes the IPv4
//     address;
//   - a zone ("fe80::1%eth0", link-local peers) is kept apart: it names the
//     interface for display, the address without it is what a block names;
//   - `text` is the canonical spelling (inet_ntop), the same for every
//     spelling of one address.
// Addresses that name no remote peer are never to be blocked: unspecified
// (0.0.0.0, ::), loopback (127.0.0.0/8, ::1), multicast, 255.255.255.255.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace login_feed {

struct PeerAddress {
  uint8_t family = 0;            // 4 or 6
  unsigned char bytes[16] = {};  // 4 used for IPv4
  char text[48] = {};            // canonical, NUL-terminated
  uint8_t text_size = 0;
  char zone[17] = {};  // without the '%'; empty when none
  uint8_t zone_size = 0;
  // Why the address must not be blocked; nullptr when it may be.
  const char* refusal = nullptr;

  std::string_view Text() const { return std::string_view(text, text_size); }
  std::string_view Zone() const { return std::string_view(zone, zone_size); }
};

// False when `text` is no address (a host name, a zone on an IPv4 address,
// an empty or overlong zone, anything but letters, digits and "._-" in it).
bool ParsePeerAddress(std::string_view text, PeerAddress* address);

// "text" or "text%zone", for records that show the peer.
void DisplayText(const PeerAddress& address, char (&out)[66], std::string_view* view);

}  // namespace login_feed
