// Local time, through localtime_r (three threads format times at once),
// honouring TZ.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace platform {

// Broken-down local time of `seconds` since 1970-01-01 UTC. False on failure
// (*out zeroed).
bool LocalTime(int64_t seconds, struct tm* out);
// "%d-%02d-%02d %02d:%02d:%02d" of `seconds` in local time.
std::string FormatLocalTime(int64_t seconds);
// The current time, whole seconds since 1970-01-01 UTC.
int64_t NowSeconds();

}  // namespace platform
