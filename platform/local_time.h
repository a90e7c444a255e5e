// Local time, through localtime_r (three threads format times at once),
// honouring TZ: a process that sets or changes TZ sees it at the next call.
// With TZ unset the zone is the system's (/etc/localtime), kept loaded and
// re-checked at most once a second, so that a changed zone file shows within
// a second without a stat of it on every call. Any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

// Broken-down local time of `seconds` since 1970-01-01 UTC. False on failure
// (*out zeroed).
bool LocalTime(int64_t seconds, struct tm* out);
// "%d-%02d-%02d %02d:%02d:%02d" of `seconds` in local time; empty when the
// time cannot be represented (never for a 32-bit timestamp).
std::string FormatLocalTime(int64_t seconds);
// Seconds since 1970-01-01 UTC of the broken-down local time `*local`
// (tm_year, tm_mon, tm_mday, tm_hour, tm_min, tm_sec; fields out of their
// range carry over; tm_isdst and tm_wday are not read), with the zone's
// offset in effect at that time. A local time that a change of offset skips
// or repeats gives one of the instants next to it. False when LocalTime
// fails on the way.
bool LocalTimeToSeconds(const struct tm* local, int64_t* seconds);
// Days from 1970-01-01 to the civil date (proleptic Gregorian); `month`
// 1-12. Exact for every year an int holds.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);
// The current time, whole seconds since 1970-01-01 UTC.
int64_t NowSeconds();

}  // namespace platform
