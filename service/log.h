// The programs' own messages: to the systemd journal (with priority and the
// program's identifier) when standard error is connected to the journal, to
// standard error otherwise ("agent-host: warning: ...").
//
// Thread-safe. InitLog is called once from main() before threads start;
// messages before it go to standard error under the name "halvex".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/mutex.h"

namespace service {

// syslog priorities, so that the journal shows them as such.
enum class LogLevel { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6, kDebug = 7 };

void InitLog(const std::string& program, LogLevel level);
void SetLogLevel(LogLevel level);
LogLevel CurrentLogLevel();

// "error", "warning", "notice", "info", "debug"; false for anything else.
bool ParseLogLevel(const std::string& text, LogLevel* level);
const char* LogLevelName(LogLevel level);

// A line at `level`, dropped when the level is below the one set.
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A line with structured journal fields beside MESSAGE ("ADDRESS",
// "203.0.113.7"), for journalctl filters (`journalctl ADDRESS=...`); on
// standard error the fields are left out. Names: capitals, digits, "_".
struct LogField {
  const char* name;
  std::string value;
};
void LogWithFields(LogLevel level, const std::vector<LogField>& fields, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Where a failure can repeat on every record: at most one line per key every
// `interval`; the next line that gets through says how many were held back.
//
// Thread-safe (one mutex).
class RateLimitedLog {
 public:
  explicit RateLimitedLog(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  RateLimitedLog(const RateLimitedLog&) = delete;
  RateLimitedLog& operator=(const RateLimitedLog&) = delete;

  // True when the line was written, false when it was held back.
  bool Log(LogLevel level, const std::string& key, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

 private:
  struct KeyState {
    std::chrono::steady_clock::time_point last{};
    uint64_t held_back = 0;
    bool seen = false;
  };
  const std::chrono::steady_clock::duration interval_;
  platform::Mutex mutex_;
  std::map<std::string, KeyState> keys_ GUARDED_BY(mutex_);
};

}  // namespace service
