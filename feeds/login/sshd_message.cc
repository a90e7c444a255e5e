#include "feeds/login/sshd_message.h"

#include <arpa/inet.h>

#include <cstring>

namespace login_feed {

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool Consume(std::string_view* text, std::string_view prefix) {
  if (!StartsWith(*text, prefix)) return false;
  text->remove_prefix(prefix.size());
  return true;
}

// An IPv4 or IPv6 address as sshd prints it; an IPv4-mapped IPv6 address is
// narrowed to its IPv4 text (the same source either way).
bool ReadAddress(std::string_view text, std::string_view* address) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char buffer[INET6_ADDRSTRLEN];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, buffer, bytes) == 1) {
    *address = text;
    return true;
  }
  if (::inet_pton(AF_INET6, buffer, bytes) != 1) return false;
  static constexpr std::string_view kMapped = "::ffff:";
  if (text.size() > kMapped.size() && (StartsWith(text, kMapped) || StartsWith(text, "::FFFF:")) &&
      ::inet_pton(AF_INET, buffer + kMapped.size(), bytes) == 1) {
    text.remove_prefix(kMapped.size());
  }
  *address = text;
  return true;
}

bool ReadPort(std::string_view digits, uint16_t* port) {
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

enum class Tail {
  kEnd,   // "... ADDR port N" ends the text
  kSsh2,  // "... ADDR port N ssh2", then the end or ": ..."
};

// Finds, from the right, the last "ADDR port N" that reads as the message's
// tail. `*before` is everything that precedes ADDR (with its separating
// space), empty when ADDR begins the text.
bool ReadAddressTail(std::string_view text, Tail tail, std::string_view* before,
                     SshdMessage* message) {
  static constexpr std::string_view kPort = " port ";
  for (size_t at = text.rfind(kPort); at != std::string_view::npos && at > 0;
       at = text.rfind(kPort, at - 1)) {
    std::string_view after = text.substr(at + kPort.size());
    size_t digits = 0;
    while (digits < after.size() && after[digits] >= '0' && after[digits] <= '9') ++digits;
    if (!ReadPort(after.substr(0, digits), &message->port)) continue;
    after.remove_prefix(digits);
    if (tail == Tail::kSsh2) {
      if (!Consume(&after, " ssh2")) continue;
      if (!after.empty() && !StartsWith(after, ": ")) continue;
    } else if (!after.empty()) {
      continue;
    }
    size_t space = text.rfind(' ', at - 1);
    size_t begin = space == std::string_view::npos ? 0 : space + 1;
    if (!ReadAddress(text.substr(begin, at - begin), &message->address)) continue;
    *before = text.substr(0, begin);
    return true;
  }
  return false;
}

// "USER from ADDR port N ..." (Accepted, Failed, Invalid user, maximum
// attempts). The empty user name leaves " from ADDR".
bool ReadUserFrom(std::string_view text, Tail tail, SshdMessage* message) {
  static constexpr std::string_view kFrom = " from ";
  std::string_view before;
  if (!ReadAddressTail(text, tail, &before, message) || !EndsWith(before, kFrom)) return false;
  message->user = before.substr(0, before.size() - kFrom.size());
  message->has_user = true;
  return true;
}

// "[invalid user USER |authenticating user USER |user USER ]ADDR port N".
bool ReadConnectionPeer(std::string_view text, SshdMessage* message) {
  std::string_view before;
  if (!ReadAddressTail(text, Tail::kEnd, &before, message)) return false;
  if (before.empty()) return true;  // no user named
  if (Consume(&before, "invalid user ")) {
    message->invalid_user = true;
  } else if (!Consume(&before, "authenticating user ") && !Consume(&before, "user ")) {
    return false;
  }
  // The user runs to the space before ADDR (the empty name leaves just it).
  message->user = before.substr(0, before.size() - 1);
  message->has_user = true;
  return true;
}

// "METHOD for ..." of the Accepted and Failed messages.
bool ReadMethodFor(std::string_view text, SshdMessage* message) {
  size_t space = text.find(' ');
  if (space == 0 || space == std::string_view::npos) return false;
  message->method = text.substr(0, space);
  text.remove_prefix(space);
  if (!Consume(&text, " for ")) return false;
  message->invalid_user = Consume(&text, "invalid user ");
  return ReadUserFrom(text, Tail::kSsh2, message);
}

}  // namespace

bool ParseSshdMessage(std::string_view text, SshdMessage* message) {
  *message = SshdMessage();
  static constexpr std::string_view kPreauth = " [preauth]";
  if (EndsWith(text, kPreauth)) {
    message->preauth = true;
    text.remove_suffix(kPreauth.size());
  }
  if (Consume(&text, "Accepted ")) {
    message->kind = SshdMessageKind::kAccepted;
    return ReadMethodFor(text, message) && !message->invalid_user;
  }
  if (Consume(&text, "Failed ")) {
    message->kind = SshdMessageKind::kFailed;
    return ReadMethodFor(text, message);
  }
  if (Consume(&text, "Invalid user ")) {
    message->kind = SshdMessageKind::kInvalidUser;
    message->invalid_user = true;
    return ReadUserFrom(text, Tail::kEnd, message);
  }
  Consume(&text, "error: ");
  if (Consume(&text, "maximum authentication attempts exceeded for ")) {
    message->kind = SshdMessageKind::kMaxAuthTries;
    message->invalid_user = Consume(&text, "invalid user ");
    return ReadUserFrom(text, Tail::kSsh2, message);
  }
  if (Consume(&text, "Connection closed by ")) {
    message->kind = SshdMessageKind::kConnectionClosed;
    return ReadConnectionPeer(text, message);
  }
  if (Consume(&text, "Connection reset by ")) {
    message->kind = SshdMessageKind::kConnectionReset;
    return ReadConnectionPeer(text, message);
  }
  if (Consume(&text, "Disconnected from ")) {
    message->kind = SshdMessageKind::kDisconnected;
    return ReadConnectionPeer(text, message);
  }
  return false;
}

bool IsSshdProgram(std::string_view program) {
  return program == "sshd" || program == "sshd-session" || program == "sshd-auth";
}

}  // namespace login_feed
