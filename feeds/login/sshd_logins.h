// From sshd's messages to login records and brute-force attacks.
//
//   Accepted ...                      a login that succeeded
//   Failed METHOD ... (not "none")    a login that failed: a record with the
//                                     reason, and one failure of its address
//                                     for the brute-force count
//   maximum authentication attempts   a failed login ("too many attempts");
//     exceeded ...                    not counted again: it follows the
//                                     failure that exceeded the limit
//   Failed none, Invalid user,        known, no record: every client probes
//   Connection closed/reset,          with "none", and the other messages
//   Disconnected                      accompany failures already counted
// A failure that completes a burst adds the SSH brute-force record after its
// own. sshd lines that are none of these are skipped and counted (never
// guessed); lines of other programs are skipped and counted apart.
//
// Thread safety: one object per thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "feeds/login/brute_force_tracker.h"
#include "feeds/login/syslog_line.h"

namespace login_feed {

struct LoginSettings {
  TrackerSettings tracker;
  bool monitor = false;  // attacks are reported, not to be blocked
};

class SshdLogins {
 public:
  struct Counters {
    uint64_t lines = 0;
    uint64_t other_programs = 0;
    uint64_t unknown = 0;  // sshd lines of no known message
    uint64_t accepted = 0;
    uint64_t failed = 0;
    uint64_t attacks = 0;
  };

  explicit SshdLogins(const LoginSettings& settings);

  // One line of a log file (syslog forms or sshd's own -E file); `now` for
  // lines without a time. Appends the records it makes to `*records`.
  void AddLine(std::string_view line, int64_t now, std::vector<std::string>* records);
  // One message of sshd's (`program` already checked), logged at `time`.
  void AddMessage(std::string_view message, int64_t time, std::vector<std::string>* records);
  // A line from a source that names its program (the journal).
  void AddProgramMessage(std::string_view program, std::string_view message, int64_t time,
                         std::vector<std::string>* records);

  const Counters& counters() const { return counters_; }
  BruteForceTracker& tracker() { return tracker_; }

 private:
  LoginSettings settings_;
  BruteForceTracker tracker_;
  LogClock clock_;
  Counters counters_;
};

}  // namespace login_feed
