#include "platform/local_time.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace platform {

namespace {

// Milliseconds of a clock that never goes back (the coarse clock is read
// without a system call).
int64_t MonotonicMillis() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

constexpr int64_t kZoneRecheckMillis = 1000;
std::atomic<int64_t> g_last_zone_check{std::numeric_limits<int64_t>::min()};
std::atomic<bool> g_tz_was_set{false};

// Whether this call must run tzset. localtime_r applies the zone glibc has
// loaded and never looks at TZ or the zone file itself; tzset compares TZ
// with the value it loaded (no file access when TZ is set), but with TZ unset
// it stats /etc/localtime every time, about a microsecond per record. So: with
// TZ set, always (a changed TZ shows at once); when TZ has just been unset,
// at once; otherwise once a second, by the one thread that claims the check.
bool ZoneCheckDue() {
  if (std::getenv("TZ") != nullptr) {
    g_tz_was_set.store(true, std::memory_order_relaxed);
    return true;
  }
  const int64_t now = MonotonicMillis();
  if (g_tz_was_set.exchange(false, std::memory_order_relaxed)) {
    g_last_zone_check.store(now, std::memory_order_relaxed);
    return true;
  }
  int64_t last = g_last_zone_check.load(std::memory_order_relaxed);
  if (last != std::numeric_limits<int64_t>::min() && now - last < kZoneRecheckMillis) {
    return false;
  }
  return g_last_zone_check.compare_exchange_strong(last, now, std::memory_order_relaxed);
}

}  // namespace

bool LocalTime(int64_t seconds, struct tm* out) {
  std::memset(out, 0, sizeof(*out));
  if (seconds < std::numeric_limits<time_t>::min() ||
      seconds > std::numeric_limits<time_t>::max()) {
    return false;
  }
  const time_t t = static_cast<time_t>(seconds);
  // tzset is thread-safe in glibc; ZoneCheckDue says why it is not called
  // every time.
  if (ZoneCheckDue()) tzset();
  if (localtime_r(&t, out) == nullptr) {
    std::memset(out, 0, sizeof(*out));
    return false;
  }
  return true;
}

namespace {

// Two decimal digits of 0-99 at `at`.
void PutTwoDigits(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

std::string FormatLocalTime(int64_t seconds) {
  struct tm tm;
  if (!LocalTime(seconds, &tm)) return std::string();
  const int year = tm.tm_year + 1900;
  // "YYYY-MM-DD hh:mm:ss" by hand for four-digit years (every record's):
  // snprintf was a tenth of a login record. Any other year, snprintf, whose
  // "%d" gives it its own width and sign.
  if (year >= 1000 && year <= 9999) {
    char text[19];
    PutTwoDigits(text, year / 100);
    PutTwoDigits(text + 2, year % 100);
    text[4] = '-';
    PutTwoDigits(text + 5, tm.tm_mon + 1);
    text[7] = '-';
    PutTwoDigits(text + 8, tm.tm_mday);
    text[10] = ' ';
    PutTwoDigits(text + 11, tm.tm_hour);
    text[13] = ':';
    PutTwoDigits(text + 14, tm.tm_min);
    text[16] = ':';
    PutTwoDigits(text + 17, tm.tm_sec);  // 0-60: localtime_r keeps each field in range
    return std::string(text, sizeof(text));
  }
  char text[64];
  std::snprintf(text, sizeof(text), "%d-%02d-%02d %02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

namespace {

// The broken-down time read as if it were UTC.
int64_t WallSeconds(const struct tm& t) {
  const int64_t months = static_cast<int64_t>(t.tm_year) * 12 + t.tm_mon;
  const int64_t year = 1900 + (months >= 0 ? months / 12 : (months - 11) / 12);
  const int64_t month = months - (year - 1900) * 12;
  return DaysFromCivil(year, month + 1, 1) * 86400 + (t.tm_mday - 1) * int64_t{86400} +
         t.tm_hour * int64_t{3600} + t.tm_min * int64_t{60} + t.tm_sec;
}

}  // namespace

bool LocalTimeToSeconds(const struct tm* local, int64_t* seconds) {
  // mktime would stat the zone file on every call (tzset with TZ unset);
  // instead the zone's offset is found through LocalTime, which checks the
  // zone at most once a second: guess, look at the offset in effect then,
  // correct. Two rounds settle a guess that crossed a change of offset.
  const int64_t wall = WallSeconds(*local);
  int64_t guess = wall;
  for (int round = 0; round < 3; ++round) {
    struct tm seen;
    if (!LocalTime(guess, &seen)) return false;
    const int64_t next = wall - (WallSeconds(seen) - guess);
    if (next == guess) break;
    guess = next;
  }
  *seconds = guess;
  return true;
}

int64_t NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace platform
