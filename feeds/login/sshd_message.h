// The messages sshd (OpenSSH 8.x and 9.x) writes about logins, read from one
// message text (without the syslog prefix). Pure functions: no state, no I/O,
// any thread.
//
// Known messages (a trailing " [preauth]" is allowed on each):
//   Accepted METHOD for USER from ADDR port N ssh2[: ...]
//   Failed METHOD for [invalid user ]USER from ADDR port N ssh2[: ...]
//   Invalid user USER from ADDR port N
//   [error: ]maximum authentication attempts exceeded for [invalid user ]USER from ADDR port N ssh2
//   Connection closed by [invalid user USER |authenticating user USER |user USER ]ADDR port N
//   Connection reset by  (the same)
//   Disconnected from    (the same)
// USER is whatever the client sent (it may hold spaces, " from ", or be
// empty), so the address is always taken from the last "from ADDR port N" /
// "ADDR port N" of the message that reads as a whole; ADDR must be an IPv4 or
// IPv6 address (an IPv4-mapped IPv6 address is given as its IPv4 part).
// Anything else is not a known message: the caller skips and counts it.
#pragma once

#include <cstdint>
#include <string_view>

namespace login_feed {

enum class SshdMessageKind {
  kAccepted,
  kFailed,
  kInvalidUser,
  kMaxAuthTries,
  kConnectionClosed,
  kConnectionReset,
  kDisconnected,
};

struct SshdMessage {
  SshdMessageKind kind = SshdMessageKind::kAccepted;
  std::string_view method;    // Accepted, Failed: "password", "publickey", "none", ...
  std::string_view user;      // the user name, possibly empty
  bool has_user = false;      // the message names a user (even the empty name)
  bool invalid_user = false;  // sshd does not know the user
  std::string_view address;   // text of the address, within the message
  uint16_t port = 0;
  bool preauth = false;
};

// False when `text` is not one of the messages above; `*message` may then
// hold part of a parse and must not be used. The views point into `text`.
bool ParseSshdMessage(std::string_view text, SshdMessage* message);

// True for the program names under which OpenSSH's server logs: "sshd",
// and "sshd-session" / "sshd-auth" of the releases that split it.
bool IsSshdProgram(std::string_view program);

}  // namespace login_feed
