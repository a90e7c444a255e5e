/*
 * Recognises sshd's log messages against a fixed table of shapes and pulls out user, method,
 * address and port. ParseSshdMessage strips the " [preauth]" ending and a leading "error: ", then
 * offers the text to each row whose prefix fits; ReadShape applies the row's grammar through small
 * readers, and the first row that succeeds wins. A failed row's partial results are wiped before
 * the next one is read, and the order of the rows decides between shapes of one prefix. The index
 * of the winning row is the shape number that SshdLogins uses to look up class, role and mode.
 */
#include "feeds/login/sshd_message.h"

namespace login_feed {

namespace {

using N = DetectionMode;
using R = LineRole;

// Where a shape's address stands (see the header for why there).
enum class Grammar : uint8_t {
  kMethodFor,  // METHOD " for " ["invalid user "] USER " from " ADDR " port " N " ssh2" [": " ...]
  kUserSsh2,   // ["invalid user "] USER " from " ADDR " port " N " ssh2" [": " ...]
  kUserPort,   // USER " from " ADDR " port " N
  // The reader also takes "invalid user " in place of "illegal user ".
  kUserAddress,   // ["illegal user "] USER " from " ADDR
  kNamedPeer,     // USER " " ADDR " port " N    (after "... invalid/authenticating user ")
  kPeer,          // ADDR " port " N
  // Without a rest_prefix nothing may follow the port; with one, the rest must begin with it.
  kPeerFirst,     // ADDR " port " N [":" ...]
  kPeerFirstOpt,  // ADDR [" port " N]
  kRhost,         // ... " rhost=" ADDR [" " ... " user=" USER]
  kNotAllowed,    // USER " from " ADDR " not allowed because " ...
  // Only the address in the last parentheses is read; NAME may be a host name.
  kParen,         // NAME " (" ADDR ")"
  kNoAddress,     // anything
};

// What one row demands of a message. rest_has has further uses besides kPeerFirst: for kMethodFor
// it is the exact method name, empty meaning whichever, and for kUserSsh2 it is the method word
// inside the prefix, or empty. prefix must not be empty, since the match loop reads its first
// character.
struct Row {
  ShapeInfo info;
  std::string_view prefix;
  Grammar grammar;
  bool invalid_user;             // the prefix says the user is invalid
  std::string_view suffix;       // ends the message (before " [preauth]")
  std::string_view rest_prefix;  // kPeerFirst: what follows the port starts so
  std::string_view rest_has;     // kPeerFirst: and holds this
};

// Every known shape, first match wins (longer prefixes before shorter).
// clang-format off
const Row kShapes[] = {
  // Logins.
  {{"accepted", N::kNormal, R::kLogin, false,
    "Accepted password for alice from 192.0.2.7 port 51234 ssh2"},
   "Accepted ", Grammar::kMethodFor, false, {}, {}, {}},
  // Failed and refused authentication: normal mode.
  {{"failed-none-invalid-user", N::kNormal, R::kPrecursor, false,
    "Failed none for invalid user guest from 203.0.113.9 port 6 ssh2"},
   "Failed none for invalid user ", Grammar::kUserSsh2, true, {}, {}, "none"},
  {{"failed-none", N::kNormal, R::kRecorded, false,
    "Failed none for root from 203.0.113.9 port 6 ssh2"},
   "Failed none for ", Grammar::kUserSsh2, false, {}, {}, "none"},
  {{"failed-password", N::kNormal, R::kAttempt, true,
    "Failed password for root from 203.0.113.9 port 6 ssh2"},
   "Failed ", Grammar::kMethodFor, false, {}, {}, "password"},
  {{"failed-password-invalid-user", N::kNormal, R::kAttempt, true,
    "Failed password for invalid user admin from 203.0.113.9 port 6 ssh2"},
   "Failed ", Grammar::kMethodFor, true, {}, {}, "password"},
  {{"failed-keyboard-interactive", N::kNormal, R::kAttempt, true,
    "Failed keyboard-interactive/pam for root from 203.0.113.9 port 6 ssh2"},
   "Failed ", Grammar::kMethodFor, false, {}, {}, "keyboard-interactive/pam"},
  {{"failed-keyboard-interactive-invalid-user", N::kNormal, R::kAttempt, true,
    "Failed keyboard-interactive/pam for invalid user oracle from 203.0.113.9 port 6 ssh2"},
   "Failed ", Grammar::kMethodFor, true, {}, {}, "keyboard-interactive/pam"},
  {{"failed-publickey", N::kNormal, R::kAttempt, true,
    "Failed publickey for root from 203.0.113.9 port 6 ssh2: ED25519 SHA256:x"},
   "Failed ", Grammar::kMethodFor, false, {}, {}, "publickey"},
  {{"failed-publickey-invalid-user", N::kNormal, R::kAttempt, true,
    "Failed publickey for invalid user git from 203.0.113.9 port 6 ssh2: RSA SHA256:x"},
   "Failed ", Grammar::kMethodFor, true, {}, {}, "publickey"},
  {{"failed-other-method", N::kNormal, R::kAttempt, true,
    "Failed hostbased for root from 203.0.113.9 port 6 ssh2: ED25519 SHA256:x"},
   "Failed ", Grammar::kMethodFor, false, {}, {}, {}},
  {{"invalid-user", N::kNormal, R::kPrecursor, false,
    "Invalid user admin from 203.0.113.9 port 6"},
   "Invalid user ", Grammar::kUserPort, true, {}, {}, {}},
  {{"max-auth-tries", N::kNormal, R::kTerminal, true,
    "error: maximum authentication attempts exceeded for root from 203.0.113.9 port 6 ssh2 "
    "[preauth]"},
   "maximum authentication attempts exceeded for ", Grammar::kUserSsh2, false, {}, {}, {}},
  {{"too-many-auth-failures", N::kNormal, R::kTerminal, false,
    "Disconnecting authenticating user root 203.0.113.9 port 6: Too many authentication failures "
    "[preauth]"},
   "Disconnecting authenticating user ", Grammar::kNamedPeer, false,
   ": Too many authentication failures", {}, {}},
  {{"too-many-auth-failures", N::kNormal, R::kTerminal, false,
    "Disconnecting invalid user admin 203.0.113.9 port 6: Too many authentication failures "
    "[preauth]"},
   "Disconnecting invalid user ", Grammar::kNamedPeer, true,
   ": Too many authentication failures", {}, {}},
  {{"change-of-username", N::kNormal, R::kTerminal, false,
    "Disconnecting invalid user admin 203.0.113.9 port 6: Change of username or service not "
    "allowed: (admin,ssh-connection) -> (root,ssh-connection) [preauth]"},
   "Disconnecting invalid user ", Grammar::kNamedPeer, true,
   ": Change of username or service not allowed", {}, {}},
  {{"change-of-username", N::kNormal, R::kTerminal, false,
    "Disconnecting authenticating user root 203.0.113.9 port 6: Change of username or service "
    "not allowed: (root,ssh-connection) -> (admin,ssh-connection) [preauth]"},
   "Disconnecting authenticating user ", Grammar::kNamedPeer, false,
   ": Change of username or service not allowed", {}, {}},
  {{"pam-auth-failure", N::kNormal, R::kPrecursor, false,
    "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
    "rhost=203.0.113.9  user=root"},
   "pam_unix(sshd:auth): authentication failure; ", Grammar::kRhost, false, {}, {}, {}},
  {{"pam-error", N::kNormal, R::kPrecursor, false,
    "error: PAM: Authentication failure for root from 203.0.113.9"},
   "PAM: Authentication failure for ", Grammar::kUserAddress, false, {}, {}, {}},
  {{"root-refused", N::kNormal, R::kPrecursor, false,
    "ROOT LOGIN REFUSED FROM 203.0.113.9 port 6"},
   "ROOT LOGIN REFUSED FROM ", Grammar::kPeerFirstOpt, false, {}, {}, {}},
  {{"user-not-allowed", N::kNormal, R::kPrecursor, false,
    "User root from 203.0.113.9 not allowed because not listed in AllowUsers"},
   "User ", Grammar::kNotAllowed, false, {}, {}, {}},
  {{"auth-fail-disconnect", N::kNormal, R::kTerminal, false,
    "Received disconnect from 203.0.113.9 port 6:3: com.jcraft.jsch.JSchException: Auth fail "
    "[preauth]"},
   "Received disconnect from ", Grammar::kPeerFirst, false, {}, ":3: ", "Auth fail"},
  {{"tcpwrappers-refused", N::kNormal, R::kTerminal, false,
    "refused connect from 203.0.113.9 (203.0.113.9)"},
   "refused connect from ", Grammar::kParen, false, {}, {}, {}},
  // Scanners before authentication: ddos mode.
  {{"banner-exchange", N::kDdos, R::kTerminal, false,
    "banner exchange: Connection from 203.0.113.9 port 6: invalid format"},
   "banner exchange: Connection from ", Grammar::kPeerFirst, false, {}, ": ", {}},
  {{"kex-identification", N::kDdos, R::kScanMark, false,
    "kex_exchange_identification: Connection closed by remote host"},
   "kex_exchange_identification: ", Grammar::kNoAddress, false, {}, {}, {}},
  {{"no-identification", N::kDdos, R::kTerminal, false,
    "Did not receive identification string from 203.0.113.9 port 6"},
   "Did not receive identification string from ", Grammar::kPeerFirst, false, {}, {}, {}},
  {{"bad-protocol-version", N::kDdos, R::kTerminal, false,
    "Bad protocol version identification 'GET / HTTP/1.1' from 203.0.113.9 port 6"},
   "Bad protocol version identification ", Grammar::kUserPort, false, {}, {}, {}},
  {{"closed-authenticating-user", N::kDdos, R::kTerminal, false,
    "Connection closed by authenticating user root 203.0.113.9 port 6 [preauth]"},
   "Connection closed by authenticating user ", Grammar::kNamedPeer, false, {}, {}, {}},
  {{"closed-invalid-user", N::kDdos, R::kTerminal, false,
    "Connection closed by invalid user admin 203.0.113.9 port 6 [preauth]"},
   "Connection closed by invalid user ", Grammar::kNamedPeer, true, {}, {}, {}},
  {{"reset-authenticating-user", N::kDdos, R::kTerminal, false,
    "Connection reset by authenticating user root 203.0.113.9 port 6 [preauth]"},
   "Connection reset by authenticating user ", Grammar::kNamedPeer, false, {}, {}, {}},
  {{"reset-invalid-user", N::kDdos, R::kTerminal, false,
    "Connection reset by invalid user admin 203.0.113.9 port 6 [preauth]"},
   "Connection reset by invalid user ", Grammar::kNamedPeer, true, {}, {}, {}},
  {{"disconnected-authenticating-user", N::kDdos, R::kTerminal, false,
    "Disconnected from authenticating user root 203.0.113.9 port 6 [preauth]"},
   "Disconnected from authenticating user ", Grammar::kNamedPeer, false, {}, {}, {}},
  {{"disconnected-invalid-user", N::kDdos, R::kTerminal, false,
    "Disconnected from invalid user admin 203.0.113.9 port 6 [preauth]"},
   "Disconnected from invalid user ", Grammar::kNamedPeer, true, {}, {}, {}},
  // Negotiation failures and clients without a usable method: aggressive.
  {{"unable-to-negotiate", N::kAggressive, R::kTerminal, false,
    "Unable to negotiate with 203.0.113.9 port 6: no matching key exchange method found. "
    "Their offer: diffie-hellman-group1-sha1 [preauth]"},
   "Unable to negotiate with ", Grammar::kPeerFirst, false, {}, ": ", {}},
  {{"no-supported-auth-methods", N::kAggressive, R::kTerminal, false,
    "Received disconnect from 203.0.113.9 port 6:14: No supported authentication methods "
    "available [preauth]"},
   "Received disconnect from ", Grammar::kPeerFirst, false, {},
   ":14: No supported authentication methods", {}},
  // Known, never counted.
  {{"received-disconnect", N::kNormal, R::kRecorded, false,
    "Received disconnect from 192.0.2.7 port 51234:11: disconnected by user"},
   "Received disconnect from ", Grammar::kPeerFirst, false, {}, ":", {}},
  {{"closed-user", N::kNormal, R::kRecorded, false,
    "Connection closed by user alice 192.0.2.7 port 51234"},
   "Connection closed by user ", Grammar::kNamedPeer, false, {}, {}, {}},
  {{"reset-user", N::kNormal, R::kRecorded, false,
    "Connection reset by user alice 192.0.2.7 port 51234"},
   "Connection reset by user ", Grammar::kNamedPeer, false, {}, {}, {}},
  {{"disconnected-user", N::kNormal, R::kRecorded, false,
    "Disconnected from user alice 192.0.2.7 port 51234"},
   "Disconnected from user ", Grammar::kNamedPeer, false, {}, {}, {}},
  {{"server-notice", N::kNormal, R::kRecorded, false, "Server listening on 0.0.0.0 port 22."},
   "Server listening on ", Grammar::kNoAddress, false, {}, {}, {}},
  {{"server-notice", N::kNormal, R::kRecorded, false,
    "Received signal 15; terminating."},
   "Received signal ", Grammar::kNoAddress, false, {}, {}, {}},
  {{"pam-session", N::kNormal, R::kRecorded, false,
    "pam_unix(sshd:session): session opened for user alice(uid=1000) by (uid=0)"},
   "pam_unix(sshd:session): ", Grammar::kNoAddress, false, {}, {}, {}},
  {{"no-shadow-entry", N::kNormal, R::kRecorded, false,
    "Could not get shadow information for NOUSER"},
   "Could not get shadow information for ", Grammar::kNoAddress, false, {}, {}, {}},
  {{"pam-check-pass", N::kNormal, R::kRecorded, false,
    "pam_unix(sshd:auth): check pass; user unknown"},
   "pam_unix(sshd:auth): check pass; ", Grammar::kNoAddress, false, {}, {}, {}},
  // A connection's end without a user: after a kex-identification line of
  // the same connection it counts as that class (ddos); alone, before
  // authentication, it counts in aggressive mode; recorded otherwise.
  {{"closed-preauth", N::kAggressive, R::kPeerEnd, false,
    "Connection closed by 203.0.113.9 port 6 [preauth]"},
   "Connection closed by ", Grammar::kPeer, false, {}, {}, {}},
  {{"reset-preauth", N::kAggressive, R::kPeerEnd, false,
    "Connection reset by 203.0.113.9 port 6 [preauth]"},
   "Connection reset by ", Grammar::kPeer, false, {}, {}, {}},
  {{"disconnected-preauth", N::kAggressive, R::kPeerEnd, false,
    "Disconnected from 203.0.113.9 port 6 [preauth]"},
   "Disconnected from ", Grammar::kPeer, false, {}, {}, {}},
};
// clang-format on

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// On a mismatch the text stays as it was, so callers can try one optional word after another.
bool Consume(std::string_view* text, std::string_view prefix) {
  if (!StartsWith(*text, prefix)) return false;
  text->remove_prefix(prefix.size());
  return true;
}

bool ReadPort(std::string_view digits, uint16_t* port) {
  // Five digits at most keep the value within 99999, far from overflow, before the 65535 test.
  // Port 0 and leading zeros pass.
  if (digits.empty() || digits.size() > 5) return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool ReadAddress(std::string_view text, SshdMessage* message) {
  // has_address says whether message->address may be used: a failed parse can leave bytes from its
  // attempt there.
  message->has_address = ParsePeerAddress(text, &message->address);
  return message->has_address;
}

// "ADDR port N" + rest, ADDR the first token of `text`. `*rest` is what
// follows the port's digits.
bool ReadPeerFirst(std::string_view text, bool port_optional, SshdMessage* message,
                   std::string_view* rest) {
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) {
    *rest = std::string_view();
    // port_optional covers only a bare address: once a space follows, " port N" is required.
    return port_optional && ReadAddress(text, message);
  }
  if (!ReadAddress(text.substr(0, space), message)) return false;
  text.remove_prefix(space);
  if (!Consume(&text, " port ")) return false;
  // Stops at the first other character and leaves the rest to the caller: "6:3: Auth fail" gives
  // port 6 and ":3: Auth fail".
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (!ReadPort(text.substr(0, digits), &message->port)) return false;
  message->has_port = true;
  *rest = text.substr(digits);
  return true;
}

// "... ADDR port N" ending `text`; `*before` is what precedes ADDR (with the
// space that separates them).
bool ReadPeerAtEnd(std::string_view text, SshdMessage* message, std::string_view* before) {
  const size_t at = text.rfind(" port ");
  // Position 0 leaves no room for an address, and at - 1 below would wrap.
  if (at == std::string_view::npos || at == 0) return false;
  // ReadPort wants digits to the end, so text after the port rejects the message.
  if (!ReadPort(text.substr(at + 6), &message->port)) return false;
  message->has_port = true;
  const size_t space = text.rfind(' ', at - 1);
  const size_t begin = space == std::string_view::npos ? 0 : space + 1;
  if (!ReadAddress(text.substr(begin, at - begin), message)) return false;
  *before = text.substr(0, begin);
  return true;
}

// What must follow " from ": an address with a port and nothing more, the same with " ssh2" and
// optional ": " details, or an address alone.
enum class FromTail { kPort, kPortSsh2, kAddress };

// USER " from " ADDR + tail, at the last " from " of `text`.
bool ReadUserFrom(std::string_view text, FromTail tail, SshdMessage* message) {
  static constexpr std::string_view kFrom = " from ";
  const size_t at = text.rfind(kFrom);
  if (at == std::string_view::npos) return false;
  message->user = text.substr(0, at);
  message->has_user = true;
  std::string_view after = text.substr(at + kFrom.size());
  if (tail == FromTail::kAddress) return ReadAddress(after, message);
  std::string_view rest;
  if (!ReadPeerFirst(after, false, message, &rest)) return false;
  if (tail == FromTail::kPort) return rest.empty();
  if (!Consume(&rest, " ssh2")) return false;
  // Key details such as ": ED25519 SHA256:x" may follow; other text after " ssh2" fails the row.
  return rest.empty() || StartsWith(rest, ": ");
}

// Reads what follows the prefix by the row's grammar. False means only that this row does not fit;
// fields set on the way stay set, and ParseSshdMessage wipes them before the next row is read.
bool ReadShape(const Row& row, std::string_view text, SshdMessage* message) {
  message->invalid_user = row.invalid_user;
  switch (row.grammar) {
    case Grammar::kMethodFor: {
      // rest_has: the method of the row (any when empty); invalid_user: the
      // row of invalid users (the row after it takes the valid ones).
      const size_t space = text.find(' ');
      if (space == 0 || space == std::string_view::npos) return false;
      message->method = text.substr(0, space);
      if (!row.rest_has.empty() && message->method != row.rest_has) return false;
      text.remove_prefix(space);
      if (!Consume(&text, " for ")) return false;
      message->invalid_user = Consume(&text, "invalid user ");
      // An unknown user cannot log in: such a line is no sshd's.
      if (row.info.role == R::kLogin && message->invalid_user) return false;
      // Rows that name a method come in pairs, one for valid and one for invalid users, and must
      // agree with the text. A row without a method takes both: "Failed hostbased for invalid user
      // bob ..." lands in failed-other-method with invalid_user set.
      if (row.invalid_user != message->invalid_user && !row.rest_has.empty()) return false;
      return ReadUserFrom(text, FromTail::kPortSsh2, message);
    }
    case Grammar::kUserSsh2:
      // When the prefix does not settle it, the text may: "maximum authentication attempts
      // exceeded for invalid user admin from ..." sets invalid_user here.
      if (!row.invalid_user) message->invalid_user = Consume(&text, "invalid user ");
      return ReadUserFrom(text, FromTail::kPortSsh2, message);
    case Grammar::kUserPort:
      if (!ReadUserFrom(text, FromTail::kPort, message)) return false;
      if (!row.invalid_user) {
        // A scanner's banner, not a user.
        message->user = std::string_view();
        message->has_user = false;
      }
      return true;
    case Grammar::kUserAddress:
      // The || stops after the first phrase found, so at most one is removed from the name.
      message->invalid_user = Consume(&text, "illegal user ") || Consume(&text, "invalid user ");
      return ReadUserFrom(text, FromTail::kAddress, message);
    case Grammar::kNamedPeer: {
      std::string_view before;
      // An empty `before` means that no user stands before the address. A user with an empty name
      // still leaves its separating space there, so it passes with an empty user.
      if (!ReadPeerAtEnd(text, message, &before) || before.empty()) return false;
      message->user = before.substr(0, before.size() - 1);
      message->has_user = true;
      return true;
    }
    case Grammar::kPeer: {
      std::string_view before;
      return ReadPeerAtEnd(text, message, &before) && before.empty();
    }
    case Grammar::kPeerFirst:
    case Grammar::kPeerFirstOpt: {
      std::string_view rest;
      if (!ReadPeerFirst(text, row.grammar == Grammar::kPeerFirstOpt, message, &rest)) return false;
      if (row.rest_prefix.empty()) return rest.empty();
      // The three "Received disconnect from " rows are told apart here: ":3: " with "Auth fail",
      // ":14: No supported authentication methods", and a bare ":" for the others, such as ":11:
      // disconnected by user". The bare one must stay last, or it would take them all.
      return StartsWith(rest, row.rest_prefix) &&
             (row.rest_has.empty() || rest.find(row.rest_has) != std::string_view::npos);
    }
    case Grammar::kRhost: {
      static constexpr std::string_view kRhost = " rhost=";
      const size_t at = text.find(kRhost);
      if (at == std::string_view::npos) return false;
      std::string_view after = text.substr(at + kRhost.size());
      const size_t space = after.find(' ');
      // A space of npos makes substr take all that is left. PAM may give a host name or nothing
      // for rhost; neither is an address, so the row fails and the message ends up unknown.
      if (!ReadAddress(after.substr(0, space), message)) return false;
      if (space == std::string_view::npos) return true;
      after.remove_prefix(space);
      // Skips however many spaces part the fields; the table's example has two before "user=".
      while (Consume(&after, " ")) {
      }
      // The field is optional: without it the row still matches and has_user stays false. With it,
      // the name is all the remaining text, spaces included.
      if (Consume(&after, "user=")) {
        message->user = after;
        message->has_user = true;
      }
      return true;
    }
    case Grammar::kNotAllowed: {
      // Cuts off sshd's reason first, so that the text ends with the address as FromTail::kAddress
      // requires.
      const size_t because = text.rfind(" not allowed because ");
      if (because == std::string_view::npos) return false;
      return ReadUserFrom(text.substr(0, because), FromTail::kAddress, message);
    }
    case Grammar::kParen: {
      if (!EndsWith(text, ")")) return false;
      const size_t open = text.rfind(" (");
      if (open == std::string_view::npos) return false;
      return ReadAddress(text.substr(open + 2, text.size() - open - 3), message);
    }
    case Grammar::kNoAddress:
      // The prefix alone identifies these. has_address stays false, so such a row needs a role
      // that AddMessage finishes before it uses the address: kRecorded or kScanMark.
      return true;
  }
  return false;
}

}  // namespace

size_t ShapeCount() { return sizeof kShapes / sizeof kShapes[0]; }

// No bounds check: the index must be below ShapeCount(). A LineOutcome's -1 means no shape and
// must not come here.
const ShapeInfo& Shape(size_t index) { return kShapes[index].info; }

// Compares with DetectionModeName, so both directions share one list of names. The match is exact,
// case included; on failure *mode is untouched.
bool ParseDetectionMode(std::string_view text, DetectionMode* mode) {
  for (DetectionMode m : {N::kNormal, N::kDdos, N::kAggressive}) {
    if (text == DetectionModeName(m)) {
      *mode = m;
      return true;
    }
  }
  return false;
}

const char* DetectionModeName(DetectionMode mode) {
  switch (mode) {
    case N::kNormal:
      return "normal";
    case N::kDdos:
      return "ddos";
    case N::kAggressive:
      return "aggressive";
  }
  return "normal";
}

// On false, *message may hold the remains of the last row tried and must not be used.
bool ParseSshdMessage(std::string_view text, SshdMessage* message) {
  static constexpr std::string_view kPreauth = " [preauth]";
  bool preauth = false;
  // Taken off before the rows are tried, because grammars that read the port at the end would
  // otherwise find " [preauth]" behind its digits.
  if (EndsWith(text, kPreauth)) {
    preauth = true;
    text.remove_suffix(kPreauth.size());
  }
  // The table's prefixes are written without this word, so messages match with or without it.
  Consume(&text, "error: ");
  // text[0] below needs at least one character.
  if (text.empty()) return false;
  // Rows of one prefix differ by what follows it: a row that does not read
  // the message leaves it to the next one. Every row reads the address at
  // its own fixed place, so no row ever looks further left.
  for (size_t i = 0; i < ShapeCount(); ++i) {
    const Row& row = kShapes[i];
    // The first characters are compared before the whole prefix, a cheap way past rows that cannot
    // match.
    if (text[0] != row.prefix[0] || !StartsWith(text, row.prefix)) continue;
    std::string_view body = text.substr(row.prefix.size());
    if (!row.suffix.empty()) {
      // The suffix may be followed by sshd's details (": (a,b) -> (c,d)",
      // with the user names the client sent): the last suffix, and nothing
      // after it that could pass for a peer.
      const size_t at = body.rfind(row.suffix);
      if (at == std::string_view::npos) continue;
      const std::string_view details = body.substr(at + row.suffix.size());
      if (!details.empty() &&
          (!StartsWith(details, ": (") || details.find(" port ") != std::string_view::npos))
        continue;
      body = body.substr(0, at);
    }
    *message = SshdMessage();
    // Set again for each row, after the reset that clears what a failed row wrote.
    message->preauth = preauth;
    message->shape = i;
    if (ReadShape(row, body, message)) {
      // The method a "Failed none ..." prefix names, as a view of the text.
      if (row.grammar == Grammar::kUserSsh2 && !row.rest_has.empty())
        message->method = text.substr(row.prefix.find(row.rest_has), row.rest_has.size());
      return true;
    }
  }
  return false;
}

// OpenSSH splits its server into several programs, which log under their own names. The name must
// match whole; an empty one is refused here, and AddLine lets it through by its own test.
bool IsSshdProgram(std::string_view program) {
  return program == "sshd" || program == "sshd-session" || program == "sshd-auth";
}

}  // namespace login_feed
