#include "platform/local_time.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace platform {

bool LocalTime(int64_t seconds, struct tm* out) {
  std::memset(out, 0, sizeof(*out));
  if (seconds < std::numeric_limits<time_t>::min() ||
      seconds > std::numeric_limits<time_t>::max()) {
    return false;
  }
  const time_t t = static_cast<time_t>(seconds);
  // localtime_r consults TZ itself only through tzset; call it so that a TZ
  // set by the process is honoured (tzset is thread-safe in glibc).
  tzset();
  if (localtime_r(&t, out) == nullptr) {
    std::memset(out, 0, sizeof(*out));
    return false;
  }
  return true;
}

std::string FormatLocalTime(int64_t seconds) {
  struct tm tm;
  if (!LocalTime(seconds, &tm)) return std::string();
  char text[64];
  std::snprintf(text, sizeof(text), "%d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

int64_t NowSeconds() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace platform
