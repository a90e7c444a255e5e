// One line of a log file as the system logger or sshd itself writes it,
// split into time, program and message:
//   "Dec 23 20:41:02 host sshd[1234]: MESSAGE"            (traditional syslog)
//   "2026-12-23T20:41:02.123456+01:00 host sshd[1234]: MESSAGE"  (RFC 3339)
//   "MESSAGE"                                  (sshd -E FILE: no prefix at all)
// A trailing "\r" (sshd -E ends its lines with "\r\n") is removed.
//
// The traditional form carries neither year nor zone: it is local time (TZ)
// in the year that puts it nearest to `now` (a log read in January may hold
// December's lines). A line without a time gets `now`.
//
// Thread safety: one LogClock per thread (it caches the local hour).
#pragma once

#include <cstdint>
#include <string_view>

namespace login_feed {

// Local time to seconds since 1970, cached per hour (lines come in order, so
// nearly every line hits the cache).
class LogClock {
 public:
  // Seconds since 1970 of local `year`-`month`(1-12)-`day` `hour`:`minute`:
  // `second`; -1 when mktime cannot represent it.
  int64_t LocalToEpoch(int year, int month, int day, int hour, int minute, int second);
  // The local year at `now` (re-read when `now` moved by a minute or more).
  int YearAt(int64_t now);

 private:
  bool year_known_ = false;
  int64_t year_checked_at_ = 0;
  int current_year_ = 1970;
  int year_ = -1, month_ = -1, day_ = -1, hour_ = -1;
  int64_t hour_start_ = -1;
};

struct LogLine {
  int64_t time = 0;
  bool has_time = false;     // false: the line had no time prefix (time = now)
  std::string_view program;  // empty when the line had no prefix
  uint32_t pid = 0;          // of "program[pid]"; 0 when the tag has none
  std::string_view message;
};

// Splits `line`. Never fails: a line without a recognised prefix is all
// message (the sshd -E form).
LogLine SplitLogLine(std::string_view line, int64_t now, LogClock* clock);

}  // namespace login_feed
