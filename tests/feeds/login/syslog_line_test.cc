// Log line prefixes: traditional syslog (local time, no year), RFC 3339 with
// its offset, sshd's own -E file (no prefix), and lines that only look so.
#include "feeds/login/syslog_line.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/scoped_tz.h"

namespace {

using login_feed::LogClock;
using login_feed::SplitLogLine;

class SyslogLineTest : public ::testing::Test {
 protected:
  testing_support::ScopedTz tz_{"CST-8"};  // eight hours ahead of UTC, no daylight saving
  LogClock clock_;
};

constexpr int64_t kNow = 1798028462;      // 2026-12-23 12:21:02 UTC = 20:21:02 CST
constexpr int64_t kNewYear = 1798732810;  // 2027-01-01 00:00:10 CST

TEST_F(SyslogLineTest, PrefixesGiveTimeProgramAndMessage) {
  struct Case {
    const char* line;
    int64_t time;
    bool has_time;
    const char* program;
    const char* message;
    int64_t now = kNow;
  };
  const Case cases[] = {
      {"Dec 23 20:21:00 web1 sshd[812]: Failed password for root from 1.2.3.4 port 5 ssh2",
       kNow - 2, true, "sshd", "Failed password for root from 1.2.3.4 port 5 ssh2"},
      {"Dec  3 08:00:00 web1 CRON[9]: (root) CMD (true)", 1796256000, true, "CRON",
       "(root) CMD (true)"},
      // A December line read in January belongs to the year before.
      {"Dec 31 23:59:50 h sshd: x", kNewYear - 20, true, "sshd", "x", kNewYear},
      // A line more than a day ahead of now is from the year before.
      {"Dec 25 00:00:00 h sshd: x", 1766592000, true, "sshd", "x"},
      {"2026-12-23T12:21:01.123456+00:00 web1 sshd-session[77]: Accepted password for a from "
       "1.2.3.4 port 5 ssh2",
       kNow - 1, true, "sshd-session", "Accepted password for a from 1.2.3.4 port 5 ssh2"},
      {"2026-12-23T20:21:01+08:00 web1 sshd[1]: m", kNow - 1, true, "sshd", "m"},
      {"2026-12-23T12:21:01Z web1 sshd[1]: m", kNow - 1, true, "sshd", "m"},
      // sshd -E: the message alone, ended by "\r".
      {"Invalid user  from 127.0.0.1 port 60064\r", kNow, false, "",
       "Invalid user  from 127.0.0.1 port 60064"},
      // Look-alikes stay whole messages.
      {"Dec 32 20:21:00 web1 sshd[1]: m", kNow, false, "", "Dec 32 20:21:00 web1 sshd[1]: m"},
      {"Dec 23 20:21:00 web1 sshd[1] m", kNow, false, "", "Dec 23 20:21:00 web1 sshd[1] m"},
      {"2026-12-23T25:00:00Z h sshd: m", kNow, false, "", "2026-12-23T25:00:00Z h sshd: m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    login_feed::LogLine split = SplitLogLine(c.line, c.now, &clock_);
    EXPECT_EQ(split.time, c.time);
    EXPECT_EQ(split.has_time, c.has_time);
    EXPECT_EQ(split.program, c.program);
    EXPECT_EQ(split.message, c.message);
  }
}

}  // namespace
