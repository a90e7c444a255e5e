// From sshd's messages to login records and brute-force attacks.
//
// Each line's shape (sshd_message.h) says its class, the mode from which it
// counts and its role among one connection's lines:
//   Accepted ...               a login record that succeeded
//   Failed METHOD ... (not     a login record that failed, with the reason,
//     "none"), maximum         as before; they and every other counted
//     attempts exceeded        class count toward the attack
// One failed attempt counts once, however many lines sshd writes for it
// (PAM failure, Failed password, Connection closed ...): the lines are tied
// by their connection (sshd's pid, else address and port). A precursor (PAM
// failure, invalid user, root refused, not allowed, none for an invalid
// user) counts and waits for its attempt's "Failed" line, which then does
// not count again; a "Failed" line without one counts; a line that ends a
// connection (max attempts, too many failures, closed by an authenticating
// user, a scanner's banner) counts only when its connection counted nothing.
// So a user who mistypes twice has two failures, never six.
//
// Addresses that name no remote peer (PeerAddress::refusal: unspecified,
// loopback in any spelling, multicast, broadcast) keep their login records
// and never count toward an attack. A failure that completes a burst adds
// the SSH brute-force record after its own, naming the address seen last
// (without a zone). sshd lines of no known shape are skipped and counted
// (never guessed); lines of other programs are skipped and counted apart.
//
// Thread safety: one object per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "feeds/login/brute_force_tracker.h"
#include "feeds/login/sshd_message.h"
#include "feeds/login/syslog_line.h"

namespace login_feed {

struct LoginSettings {
  TrackerSettings tracker;
  bool monitor = false;  // attacks are reported, not to be blocked
  DetectionMode mode = DetectionMode::kNormal;
};

// What became of one line (for --explain).
enum class Verdict : uint8_t {
  kCounted,   // a failure toward the attack of its address
  kRecorded,  // known: a login record, or not counted (mode, repeat, address)
  kIgnored,   // another program's
  kUnknown,   // an sshd line of no known shape
};
const char* VerdictName(Verdict verdict);

struct LineOutcome {
  Verdict verdict = Verdict::kUnknown;
  int shape = -1;        // the table's row, -1 when none
  bool attack = false;   // the line completed a burst
  const char* why = "";  // for kRecorded: why not counted ("" when it is a login)
};

class SshdLogins {
 public:
  struct Counters {
    uint64_t lines = 0;
    uint64_t other_programs = 0;
    uint64_t unknown = 0;  // sshd lines of no known message
    uint64_t accepted = 0;
    uint64_t failed = 0;   // login records of failures
    uint64_t counted = 0;  // failures counted toward attacks
    uint64_t attacks = 0;
    uint64_t not_blockable = 0;  // failures from addresses never to be blocked
  };

  explicit SshdLogins(const LoginSettings& settings);

  // One line of a log file (syslog forms or sshd's own -E file); `now` for
  // lines without a time. Appends the records it makes to `*records`.
  LineOutcome AddLine(std::string_view line, int64_t now, std::vector<std::string>* records);
  // One message of sshd's (`program` already checked), logged at `time` by
  // process `pid` (0: unknown).
  LineOutcome AddMessage(std::string_view message, int64_t time, uint32_t pid,
                         std::vector<std::string>* records);
  // A line from a source that names its program (the journal).
  LineOutcome AddProgramMessage(std::string_view program, std::string_view message, int64_t time,
                                uint32_t pid, std::vector<std::string>* records);

  const Counters& counters() const { return counters_; }
  BruteForceTracker& tracker() { return tracker_; }
  // The last attack (valid after a line whose outcome says attack).
  const Attack& last_attack() const { return attack_; }
  // Called with every attack as it is recorded (the feed logs it).
  void SetAttackListener(std::function<void(const Attack&)> listener) {
    listener_ = std::move(listener);
  }
  // "brute force from 203.0.113.9: 5 failures (failed-password 3,
  // invalid-user 2)", with " after a good login" for known good sources.
  static std::string Describe(const Attack& attack);

 private:
  // One connection's state, in a fixed table of slots by key: bounded, and
  // without an allocation per line. Two connections in one slot: the later
  // one takes it (the earlier may then count a line twice, or forget its
  // kex_exchange_identification mark).
  struct Connection {
    uint64_t key = 0;   // 0: a free slot
    uint64_t peer = 0;  // hash of the address: a reused pid is a new connection
    int64_t time = 0;
    uint32_t counted = 0;
    bool pending = false;  // a counted precursor awaits its "Failed" line
    bool scanner = false;  // a kex_exchange_identification line was seen
  };
  Connection* ConnectionOf(uint64_t key, uint64_t peer, int64_t time);
  Connection* Find(uint64_t key);

  LoginSettings settings_;
  BruteForceTracker tracker_;
  LogClock clock_;
  Counters counters_;
  Attack attack_;
  std::vector<Connection> connections_;
  std::function<void(const Attack&)> listener_;
};

}  // namespace login_feed
