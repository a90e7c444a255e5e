/*
 * Looks up settings, where a non-empty environment variable wins over a file, a fixed path or the
 * caller's fallback, and creates missing directories.
 */
#include "platform/registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/safe_file.h"

namespace platform {

std::string ReadAppPathValue() {
  const char* env = std::getenv("HALVEX_APPPATH");
  if (env != nullptr && *env != '\0') return env;
  // Through a checked descriptor: a FIFO there must not hang the start.
  std::string content;
  if (!ReadRegularFile("/etc/halvex/apppath", &content, 64 * 1024)) return std::string();
  // Without a newline find gives npos, and substr then takes the whole content.
  const std::string line = content.substr(0, content.find('\n'));
  size_t end = line.find_last_not_of(" \t\r\n\v\f");
  return end == std::string::npos ? std::string() : line.substr(0, end + 1);
}

std::string WindowsDirectory() {
  const char* env = std::getenv("HALVEX_WINDIR");
  if (env != nullptr && *env != '\0') return env;
  return "/var/lib/halvex";
}

unsigned BaselineCacheMegabytes(unsigned fallback) {
  const char* env = std::getenv("HALVEX_BASELINE_CACHE_MB");
  if (env == nullptr || *env == '\0') return fallback;
  unsigned long long value = 0;
  for (const char* at = env; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return fallback;
    value = value * 10 + static_cast<unsigned>(*at - '0');
    // Tested after each digit, so value peaks at 10485769 and a long digit string cannot overflow
    // it.
    if (value > 1048576) return fallback;
  }
  return value == 0 ? fallback : static_cast<unsigned>(value);
}

bool EnsureDirectory(const std::string& dir, unsigned mode) {
  if (dir.empty()) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.find_last_of('/');
  // Parents come first: for /a/b/c the recursion makes /a, then /a/b. A parent still missing makes
  // the mkdir below fail.
  if (slash != std::string::npos && slash > 0) EnsureDirectory(dir.substr(0, slash), mode);
  // EEXIST passes because another process may create the name after the first stat; the last stat
  // rejects a non-directory.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
  // mkdir is subject to the umask; set the intended mode explicitly.
  ::chmod(dir.c_str(), static_cast<mode_t>(mode));
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
