// The messages sshd (OpenSSH 8.x to 9.x) writes about logins and about the
// clients that never get as far, read from one message text (without the
// syslog prefix). Pure functions: no state, no I/O, any thread.
//
// kShapes in sshd_message.cc is the one table of every known line shape:
// its class, the detection mode from which it counts toward an attack, its
// role in one connection's lines, and a sample line (the table test feeds
// the samples). A leading "error: " and a trailing " [preauth]" are allowed
// on each.
//
// Where the address is read: client text (a user name, a protocol banner, a
// client's disconnect reason, a certificate's id) may hold anything, also
// " from 6.6.6.6 port 1". So each shape reads its address at the one place
// no client text precedes or follows unchecked: for "... from ADDR port N"
// shapes the LAST " from " of the message, with only sshd's own tail after
// it; for "... ADDR port N" shapes the token before a port that ends the
// message; for shapes that start with the peer, the token after sshd's own
// fixed prefix. When that place does not hold an address (a host name, a
// bad zone) the line is not a known message: it is never read further left.
// ADDR is IPv4 or IPv6, with a zone for link-local peers (PeerAddress).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "feeds/login/peer_address.h"

namespace login_feed {

// From which mode on a class counts toward an attack (--mode).
enum class DetectionMode : uint8_t { kNormal = 0, kDdos = 1, kAggressive = 2 };
bool ParseDetectionMode(std::string_view text, DetectionMode* mode);
const char* DetectionModeName(DetectionMode mode);

// How a line stands among the lines sshd writes for one connection, so that
// one failed attempt counts once, however many lines it gets:
enum class LineRole : uint8_t {
  kLogin,      // a login that succeeded
  kAttempt,    // "Failed METHOD ...": one failed attempt's own line
  kPrecursor,  // announces an attempt whose "Failed" line may follow (PAM
               // failure, invalid user, root refused, not allowed, none)
  kTerminal,   // the connection gives up or is cut after its attempts
  kScanMark,   // a scanner's connection without an address of its own: the
               // connection's next "Connection closed/reset by ADDR" names it
  kPeerEnd,    // a connection ending without a user: after a mark it counts
               // as the mark's class, alone only before authentication
  kRecorded,   // known, never counted
};

struct ShapeInfo {
  const char* class_name;  // "failed-password", ...
  DetectionMode mode;
  LineRole role;
  bool login_record;  // a failure that the login record of today describes
  const char* sample;
};

size_t ShapeCount();
const ShapeInfo& Shape(size_t index);

struct SshdMessage {
  size_t shape = 0;           // index into the table
  std::string_view method;    // Accepted, Failed: "password", "publickey", "none", ...
  std::string_view user;      // the user name, possibly empty
  bool has_user = false;      // the message names a user (even the empty name)
  bool invalid_user = false;  // sshd does not know the user
  bool has_address = false;   // false only for kScanMark shapes
  PeerAddress address;
  bool has_port = false;
  uint16_t port = 0;
  bool preauth = false;
};

// False when `text` is none of the known shapes; `*message` may then hold
// part of a parse and must not be used. The views point into `text`.
bool ParseSshdMessage(std::string_view text, SshdMessage* message);

// True for the program names under which OpenSSH's server logs: "sshd",
// and "sshd-session" / "sshd-auth" of the releases that split it.
bool IsSshdProgram(std::string_view program);

}  // namespace login_feed
