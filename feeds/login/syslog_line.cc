/*
 * Splits a log line into time, program, pid and message by trying the traditional syslog prefix,
 * then the RFC 3339 one, and otherwise keeping the whole line as message with the caller's `now`.
 * Both readers check fixed columns first and pass the rest to one shared host and tag splitter.
 * The traditional form alone needs the LogClock, which supplies the missing year and turns local
 * time into epoch seconds. Program and message are views into the caller's line and last only as
 * long as its buffer.
 */
#include "feeds/login/syslog_line.h"

#include <cstring>
#include <ctime>

#include "platform/local_time.h"

namespace login_feed {

namespace {

// The bounds test comes first, so callers may probe past the end of a short line; `*value` is
// written only on success.
bool Digits(std::string_view text, size_t at, size_t count, int* value) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *value = v;
  return true;
}

int MonthOf(std::string_view name) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  for (int i = 0; i < 12; ++i)
    if (name.compare(0, 3, kMonths + 3 * i, 3) == 0) return i + 1;
  return 0;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before. 2026-12-23 gives era 5, yoe 26, doy 297 and doe 9793, so 5 * 146097 + 9793 -
  // 719468 = 20810 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// No lower bound is needed for the clock fields because Digits never yields a negative; second 60
// admits a leap second.
bool ValidClock(int month, int day, int hour, int minute, int second) {
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 &&
         second <= 60;
}

// "host tag: message" after the time; the tag is "program[pid]" or "program".
bool SplitHostAndTag(std::string_view rest, LogLine* out) {
  size_t host_end = rest.find(' ');
  if (host_end == 0 || host_end == std::string_view::npos) return false;
  rest.remove_prefix(host_end + 1);
  size_t colon = rest.find(": ");
  size_t space = rest.find(' ');
  // A space before the first ": " means the text there is not a single tag word, so the prefix is
  // refused.
  if (colon == std::string_view::npos || colon == 0 ||
      (space != std::string_view::npos && space < colon))
    return false;
  std::string_view tag = rest.substr(0, colon);
  size_t bracket = tag.find('[');
  if (bracket != std::string_view::npos) {
    if (bracket == 0 || tag.back() != ']') return false;
    const std::string_view digits = tag.substr(bracket + 1, tag.size() - bracket - 2);
    uint32_t pid = 0;
    // At most nine digits keep the value below 2^32; a longer or non-numeric pid becomes 0 and the
    // line is still accepted.
    bool number = !digits.empty() && digits.size() <= 9;
    for (char c : digits) {
      number = number && c >= '0' && c <= '9';
      pid = pid * 10 + static_cast<uint32_t>(c - '0');
    }
    out->pid = number ? pid : 0;
    tag = tag.substr(0, bracket);
  }
  out->program = tag;
  out->message = rest.substr(colon + 2);
  return true;
}

// "Mmm dd hh:mm:ss " (day padded with a space or a zero).
bool ReadTraditional(std::string_view line, int64_t now, LogClock* clock, LogLine* out) {
  if (line.size() < 16 || line[3] != ' ' || line[6] != ' ' || line[9] != ':' || line[12] != ':' ||
      line[15] != ' ')
    return false;
  int month = MonthOf(line.substr(0, 3)), day = 0, hour, minute, second;
  if (line[4] == ' ') {
    if (!Digits(line, 5, 1, &day)) return false;
  } else if (!Digits(line, 4, 2, &day)) {
    return false;
  }
  if (!Digits(line, 7, 2, &hour) || !Digits(line, 10, 2, &minute) ||
      !Digits(line, 13, 2, &second) || !ValidClock(month, day, hour, minute, second))
    return false;
  if (!SplitHostAndTag(line.substr(16), out)) return false;
  const int year = clock->YearAt(now);
  int64_t time = clock->LocalToEpoch(year, month, day, hour, minute, second);
  // "Dec 31" read on January 2 first lands almost a year ahead, so the previous year is taken; a
  // time up to one day ahead of `now` keeps the current year.
  if (time > now + 86400) time = clock->LocalToEpoch(year - 1, month, day, hour, minute, second);
  out->time = time < 0 ? now : time;
  out->has_time = true;
  return true;
}

// "YYYY-MM-DDThh:mm:ss[.frac](Z|+hh:mm|-hh:mm) ".
bool ReadRfc3339(std::string_view line, LogLine* out) {
  int year, month, day, hour, minute, second;
  if (line.size() < 21 || line[4] != '-' || line[7] != '-' || line[10] != 'T' || line[13] != ':' ||
      line[16] != ':' || !Digits(line, 0, 4, &year) || !Digits(line, 5, 2, &month) ||
      !Digits(line, 8, 2, &day) || !Digits(line, 11, 2, &hour) || !Digits(line, 14, 2, &minute) ||
      !Digits(line, 17, 2, &second) || !ValidClock(month, day, hour, minute, second))
    return false;
  size_t at = 19;
  if (line[at] == '.') {
    ++at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  }
  int64_t offset = 0;
  if (at < line.size() && line[at] == 'Z') {
    ++at;
  } else if (at < line.size() && (line[at] == '+' || line[at] == '-')) {
    int oh, om;
    if (!Digits(line, at + 1, 2, &oh) || at + 3 >= line.size() || line[at + 3] != ':' ||
        !Digits(line, at + 4, 2, &om))
      return false;
    // "+01:00" gives 3600, which is subtracted below: 20:41:02+01:00 is 19:41:02 UTC.
    offset = (oh * 3600 + om * 60) * (line[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return false;
  }
  if (at >= line.size() || line[at] != ' ' || !SplitHostAndTag(line.substr(at + 1), out))
    return false;
  out->time =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  out->has_time = true;
  return true;
}

}  // namespace

int64_t LogClock::LocalToEpoch(int year, int month, int day, int hour, int minute, int second) {
  // Minute and second are not part of the key because they are added to the cached hour start. A
  // failed mktime returns before the cache is touched.
  if (year != year_ || month != month_ || day != day_ || hour != hour_) {
    struct tm broken;
    std::memset(&broken, 0, sizeof broken);
    broken.tm_year = year - 1900;
    broken.tm_mon = month - 1;
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_isdst = -1;
    time_t start = std::mktime(&broken);
    if (start == static_cast<time_t>(-1)) return -1;
    year_ = year;
    month_ = month;
    day_ = day;
    hour_ = hour;
    hour_start_ = static_cast<int64_t>(start);
  }
  return hour_start_ + minute * 60 + second;
}

int LogClock::YearAt(int64_t now) {
  // A `now` earlier than the last check also forces a re-read, so a clock set back does not keep
  // the later year.
  if (!year_known_ || now - year_checked_at_ >= 60 || now < year_checked_at_) {
    year_known_ = true;
    struct tm today;
    current_year_ = platform::LocalTime(now, &today) ? today.tm_year + 1900 : 1970;
    year_checked_at_ = now;
  }
  return current_year_;
}

LogLine SplitLogLine(std::string_view line, int64_t now, LogClock* clock) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  LogLine out;
  if (ReadTraditional(line, now, clock, &out) || ReadRfc3339(line, &out)) return out;
  out = LogLine();
  out.time = now;
  out.message = line;
  return out;
}

}  // namespace login_feed
