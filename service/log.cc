/*
 * Filters messages by level, formats them into fixed buffers and writes them to the journal or
 * standard error. The public logging calls compare against an atomic level first, so a dropped
 * message costs neither formatting nor a lock. The rest goes through Write or WriteFields, which
 * hold the LogState mutex while they send, so the program name and destination that InitLog sets
 * cannot change halfway through a line.
 */
#include "service/log.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <systemd/sd-journal.h>

namespace service {
namespace {

struct LogState {
  platform::Mutex mutex;
  std::string program GUARDED_BY(mutex) = "halvex";
  bool journal GUARDED_BY(mutex) = false;
};

// Built on first use, so logging also works from the constructors of other static objects.
LogState& State() {
  static LogState state;
  return state;
}

std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};

// systemd sets JOURNAL_STREAM to the device and inode of the stream it
// connected standard error to; a match means our stderr is the journal.
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  // Child processes inherit the variable even when their standard error is redirected, so its
  // presence alone proves nothing; both numbers must match.
  return static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

void Write(LogLevel level, const char* text) {
  LogState& state = State();
  platform::MutexLock lock(&state.mutex);
  if (state.journal) {
    sd_journal_send("MESSAGE=%s", text, "PRIORITY=%d", static_cast<int>(level),
                    "SYSLOG_IDENTIFIER=%s", state.program.c_str(), nullptr);
    return;
  }
  std::fprintf(stderr, "%s: %s: %s\n", state.program.c_str(), LogLevelName(level), text);
}

void WriteFields(LogLevel level, const char* text, const std::vector<LogField>& fields) {
  LogState& state = State();
  platform::MutexLock lock(&state.mutex);
  if (!state.journal) {
    std::fprintf(stderr, "%s: %s: %s\n", state.program.c_str(), LogLevelName(level), text);
    return;
  }
  std::vector<std::string> items = {std::string("MESSAGE=") + text,
                                    "PRIORITY=" + std::to_string(static_cast<int>(level)),
                                    "SYSLOG_IDENTIFIER=" + state.program};
  for (const LogField& f : fields) items.push_back(std::string(f.name) + "=" + f.value);
  // The items must be complete before their addresses are taken, since growing the vector could
  // move the strings, and must live until the send returns. Lengths are passed along, so a value
  // may contain line breaks.
  std::vector<iovec> parts(items.size());
  for (size_t i = 0; i < items.size(); ++i)
    parts[i] = iovec{const_cast<char*>(items[i].data()), items[i].size()};
  sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
}

void WriteV(LogLevel level, const char* format, va_list args) {
  char buffer[2048];
  // Longer messages are cut to 2047 characters plus the terminating zero.
  std::vsnprintf(buffer, sizeof buffer, format, args);
  Write(level, buffer);
}

}  // namespace

void InitLog(const std::string& program, LogLevel level) {
  LogState& state = State();
  {
    platform::MutexLock lock(&state.mutex);
    state.program = program;
    // Decided once here; a later redirection of standard error is not noticed.
    state.journal = StderrIsJournal();
  }
  SetLogLevel(level);
}

void SetLogLevel(LogLevel level) { g_level.store(static_cast<int>(level)); }

LogLevel CurrentLogLevel() { return static_cast<LogLevel>(g_level.load()); }

// Matches exact lower-case names; on false `*level` keeps its old value.
bool ParseLogLevel(const std::string& text, LogLevel* level) {
  static const struct {
    const char* name;
    LogLevel level;
  } kLevels[] = {{"error", LogLevel::kError},
                 {"warning", LogLevel::kWarning},
                 {"notice", LogLevel::kNotice},
                 {"info", LogLevel::kInfo},
                 {"debug", LogLevel::kDebug}};
  for (const auto& entry : kLevels) {
    if (text == entry.name) {
      *level = entry.level;
      return true;
    }
  }
  return false;
}

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kNotice:
      return "notice";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
  }
  // Reached only by a number cast to LogLevel that matches no enumerator.
  return "info";
}

void Log(LogLevel level, const char* format, ...) {
  // Larger numbers are less severe: with kInfo (6) set, kDebug (7) is dropped and kWarning (4)
  // passes.
  if (static_cast<int>(level) > g_level.load()) return;
  va_list args;
  va_start(args, format);
  WriteV(level, format, args);
  va_end(args);
}

void LogWithFields(LogLevel level, const std::vector<LogField>& fields, const char* format, ...) {
  if (static_cast<int>(level) > g_level.load()) return;
  char buffer[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  WriteFields(level, buffer, fields);
}

bool RateLimitedLog::Log(LogLevel level, const std::string& key, const char* format, ...) {
  if (static_cast<int>(level) > g_level.load()) return false;
  uint64_t held_back = 0;
  {
    platform::MutexLock lock(&mutex_);
    // Creates the entry for a new key. Entries stay as long as the object does, so keys should
    // come from a limited set.
    KeyState& state = keys_[key];
    const auto now = std::chrono::steady_clock::now();
    // `seen` lets a key's first line through whatever the clock reads. Held lines leave `last`
    // alone, so the interval runs from the last line written: with 10 s, lines at 0, 4, 9 and 11 s
    // give output at 0 and at 11, the latter reporting 2 held back.
    if (state.seen && now - state.last < interval_) {
      ++state.held_back;
      return false;
    }
    state.seen = true;
    state.last = now;
    held_back = state.held_back;
    state.held_back = 0;
  }
  // Formatting and output happen after the mutex is released, using the copied count, so a slow
  // write does not block other callers at this lock.
  char buffer[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (held_back > 0) {
    // Room for the full 2047 characters plus the suffix, at most 46 with a 20-digit count.
    char line[2200];
    std::snprintf(line, sizeof line, "%s (%llu more like it held back)", buffer,
                  static_cast<unsigned long long>(held_back));
    Write(level, line);
  } else {
    Write(level, buffer);
  }
  return true;
}

}  // namespace service
