// Local time formatting honours TZ as set by the process.
#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_tz.h"

namespace {

using testing_support::ScopedTz;

TEST(LocalTimeTest, FormatsInTheZoneOfTz) {
  struct Case {
    const char* tz;
    int64_t seconds;
    const char* want;
  };
  // POSIX zone rules need no time zone database; the named zones are checked
  // where the database is installed.
  const char* kNewYorkRule = "EST5EDT,M3.2.0,M11.1.0";
  const Case cases[] = {
      {"CST-8", 0, "1970-01-01 08:00:00"},
      {"CST-8", 1584014230, "2020-03-12 19:57:10"},
      {"Asia/Shanghai", 0, "1970-01-01 08:00:00"},
      {"Asia/Shanghai", 1584014230, "2020-03-12 19:57:10"},
      {"UTC0", 0, "1970-01-01 00:00:00"},
      {"UTC0", 4294967295LL, "2106-02-07 06:28:15"},      // the largest 32-bit stamp
      {kNewYorkRule, 1593561600, "2020-06-30 20:00:00"},  // daylight saving
      {kNewYorkRule, 1577836800, "2019-12-31 19:00:00"},  // standard time
      {"America/New_York", 1593561600, "2020-06-30 20:00:00"},
      {"UTC0", 1583020800 - 1, "2020-02-29 23:59:59"},  // leap day, single digits padded
      // Four-digit years are formatted by hand; any other year keeps "%d".
      {"UTC0", -30610224000LL, "1000-01-01 00:00:00"},
      {"UTC0", -30610224000LL - 1, "999-12-31 23:59:59"},
      {"UTC0", 253402300799LL, "9999-12-31 23:59:59"},
      {"UTC0", 253402300799LL + 1, "10000-01-01 00:00:00"},
      {"UTC0", -62167219200LL - 1, "-1-12-31 23:59:59"},
  };
  for (const Case& c : cases) {
    if (c.tz[0] != '\0' && std::strchr(c.tz, '/') != nullptr &&
        access(("/usr/share/zoneinfo/" + std::string(c.tz)).c_str(), R_OK) != 0) {
      continue;  // no time zone database here
    }
    ScopedTz tz(c.tz);
    EXPECT_EQ(platform::FormatLocalTime(c.seconds), c.want) << c.tz << " " << c.seconds;
  }
}

TEST(LocalTimeTest, BrokenDownTime) {
  ScopedTz tz("CST-8");
  struct tm tm;
  ASSERT_TRUE(platform::LocalTime(0, &tm));
  EXPECT_EQ(tm.tm_year, 70);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(tm.tm_hour, 8);
}

TEST(LocalTimeTest, BrokenDownLocalTimeToSeconds) {
  const struct {
    const char* tz;
    int year, month, day, hour, minute, second;
    int64_t seconds;
  } cases[] = {
      {"CST-8", 2020, 3, 12, 11, 57, 10, 1583985430},
      {"UTC0", 1970, 1, 1, 0, 0, 0, 0},
      {"UTC0", 1969, 12, 31, 23, 59, 59, -1},
      {"UTC0", 2024, 2, 29, 23, 59, 60, 1709251200},  // leap day, a second that carries over
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2026, 7, 1, 12, 0, 0, 1782900000},  // summer time
      {"CET-1CEST,M3.5.0,M10.5.0/3", 2026, 1, 1, 12, 0, 0, 1767265200},  // winter time
      {"EST5EDT,M3.2.0,M11.1.0", 2026, 11, 1, 0, 30, 0, 1793507400},     // the day it changes
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    struct tm local {};
    local.tm_year = c.year - 1900;
    local.tm_mon = c.month - 1;
    local.tm_mday = c.day;
    local.tm_hour = c.hour;
    local.tm_min = c.minute;
    local.tm_sec = c.second;
    int64_t seconds = 0;
    ASSERT_TRUE(platform::LocalTimeToSeconds(&local, &seconds)) << c.tz;
    EXPECT_EQ(seconds, c.seconds) << c.tz << " " << c.year;
  }
}

TEST(LocalTimeTest, UnrepresentableTimeGivesEmptyText) {
  ScopedTz tz("UTC0");
  struct tm tm;
  EXPECT_FALSE(platform::LocalTime(INT64_MAX, &tm));
  EXPECT_EQ(tm.tm_year, 0);
  EXPECT_EQ(platform::FormatLocalTime(INT64_MAX), "");
}

// Three receiver threads format times at once; every result must be whole.
TEST(LocalTimeTest, ConcurrentFormattingAgrees) {
  ScopedTz tz("CST-8");
  std::vector<std::thread> threads;
  std::vector<int> bad(3, 0);
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t, &bad] {
      const int64_t stamp = t == 0 ? 0 : (t == 1 ? 1584014230 : 4294967295LL);
      const std::string want = t == 0   ? "1970-01-01 08:00:00"
                               : t == 1 ? "2020-03-12 19:57:10"
                                        : "2106-02-07 14:28:15";
      for (int k = 0; k < 20000; ++k) {
        if (platform::FormatLocalTime(stamp) != want) ++bad[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(3, 0));
}

// With TZ unset the zone is the system's; a new /etc/localtime shows without
// a restart. The child replaces the file in a mount namespace of its own (a
// bind mount over it), so the machine's zone is never touched.
TEST(LocalTimeTest, ChangedSystemZoneFileShows) {
  const char* kShanghai = "/usr/share/zoneinfo/Asia/Shanghai";
  const char* kNewYork = "/usr/share/zoneinfo/America/New_York";
  ASSERT_EQ(access(kShanghai, R_OK), 0) << "the time zone database (tzdata) is needed";
  ASSERT_EQ(access(kNewYork, R_OK), 0) << "the time zone database (tzdata) is needed";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 10 no namespace, 11 first zone not used, 12 change not seen.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(kShanghai, "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) {
      _exit(10);
    }
    unsetenv("TZ");
    tzset();
    if (platform::FormatLocalTime(0) != "1970-01-01 08:00:00") _exit(11);
    if (mount(kNewYork, "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) _exit(10);
    // Hang guard only: the change is due within a second.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (platform::FormatLocalTime(0) != "1969-12-31 19:00:00") {
      if (std::chrono::steady_clock::now() > give_up) _exit(12);
      usleep(10000);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 10) << "no private mount namespace (the test runs as root)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LocalTimeTest, NowIsRecent) {
  // 2020-01-01 as a floor: a clock this far off is a broken call, not a clock.
  EXPECT_GT(platform::NowSeconds(), 1577836800);
}

}  // namespace
