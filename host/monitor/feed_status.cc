/*
 * Tells how the two feeds are doing from outside them: it scans /proc for their processes and
 * compares the positions they saved with the logs as they are now. ReadFeedStatus takes the
 * settings from the TOML file, then gets one line per source from FilePosition, or from SavedAtMs
 * when login-feed follows the journal. A config, state directory or log that cannot be read
 * becomes text in those lines, so the caller still gets an entry for both feeds. Nothing is kept
 * between calls.
 */
#include "host/monitor/feed_status.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>

#include <toml++/toml.h>

#include "feeds/common/file_follower.h"
#include "feeds/common/state_directory.h"

namespace host {

namespace {

constexpr char kDefaultStateDir[] = "/var/lib/halvex/feeds";
constexpr char kJournalState[] = "journal-cursor";  // login-feed's name for the cursor

// Compares `name` with the comm file of each process. Linux keeps at most 15 characters there, so
// a longer name would not match; both feed names fit. The result is empty when /proc cannot be
// opened.
std::vector<long> ProcessesNamed(const std::string& name) {
  std::vector<long> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only the numeric entries of /proc are processes: "self" parses to 0, and a name with a
    // letter after its digits leaves `end` short of the terminator.
    if (pid <= 0 || *end != '\0') continue;
    std::ifstream comm(std::string("/proc/") + entry->d_name + "/comm");
    std::string text;
    // A process may end between readdir and this read; getline then fails and the pid is left out.
    if (std::getline(comm, text) && text == name) pids.push_back(pid);
  }
  closedir(proc);
  return pids;
}

// Whole units, rounded down, with each unit kept up to two of the next: 119 s stays "119 s ago",
// 120 s becomes "2 min ago", 7199 s is "119 min ago" and 7200 s "2 h ago".
std::string Ago(int64_t ms) {
  char text[64];
  const int64_t s = ms / 1000;
  if (s < 120) {
    std::snprintf(text, sizeof text, "%" PRId64 " s ago", s);
  } else if (s < 7200) {
    std::snprintf(text, sizeof text, "%" PRId64 " min ago", s / 60);
  } else {
    std::snprintf(text, sizeof text, "%" PRId64 " h ago", s / 3600);
  }
  return text;
}

// When `name` in `dir` was last saved; nullopt when it is not there, with
// `*unreadable` when the directory cannot be read by this user.
std::optional<int64_t> SavedAtMs(const std::string& dir, const std::string& name,
                                 bool* unreadable) {
  // The time is the state file's modification time, so its content need not be parsed.
  // `*unreadable` is written only on failure; callers set it to false first.
  struct stat st;
  if (stat((dir + "/" + name).c_str(), &st) != 0) {
    *unreadable = errno == EACCES;
    return std::nullopt;
  }
  // Seconds and nanoseconds are joined into milliseconds: 5 s and 250000000 ns give 5250.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

std::string Unreadable(const std::string& dir) {
  return "positions in " + dir + " not readable by this user (the feeds' own, 0700; run as root)";
}

// One followed log: the bytes not yet read, from the saved position.
std::string FilePosition(const std::string& dir, const std::string& path, int64_t now_ms) {
  // An empty path means the source is not followed; the caller drops the empty line.
  if (path.empty()) return "";
  feeds::StateDirectory state(dir);
  const std::string name = feeds::StateDirectory::NameForPath(path);
  bool unreadable = false;
  const std::optional<int64_t> saved = SavedAtMs(dir, name, &unreadable);
  // Tested before the position is loaded, so that missing permission is not reported as a position
  // that was never saved.
  if (unreadable) return Unreadable(dir);
  std::string text;
  feeds::FilePosition position;
  if (!saved || !state.Load(name, &text) || !feeds::ParsePosition(text, &position))
    return path + ": no position saved yet";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
  std::string line = path + ": ";
  // Inode and device together identify the file. When they differ, the path now names another
  // file, and the saved offset says nothing about its size.
  if (static_cast<uint64_t>(st.st_ino) != position.inode ||
      static_cast<uint64_t>(st.st_dev) != position.device) {
    line += "rotated since the last saved position";
  } else if (static_cast<uint64_t>(st.st_size) > position.offset) {
    // With a size of 5000 and an offset of 4200 this is "800 bytes behind". The test above keeps
    // the unsigned subtraction from wrapping.
    line += std::to_string(static_cast<uint64_t>(st.st_size) - position.offset) + " bytes behind";
  } else {
    line += "read to the end";
  }
  return line + " (saved " + Ago(now_ms - *saved) + ")";
}

// A missing section, a missing key and a value that is not a string all give `fallback`. A key set
// to an empty string counts as set.
std::string Setting(const toml::table& root, const char* section, const char* key,
                    const std::string& fallback) {
  const std::optional<std::string> value = root[section][key].value<std::string>();
  return value ? *value : fallback;
}

}  // namespace

std::vector<FeedStatus> ReadFeedStatus(const std::string& config_path, int64_t now_ms) {
  toml::table root;
  std::string config_problem;
  try {
    // On a parse error `root` stays an empty table, so each Setting call below returns its
    // fallback and the report goes on.
    root = toml::parse_file(config_path);
  } catch (const std::exception&) {
    config_problem = "settings of " + config_path + " not readable: the feeds' defaults shown";
  }
  std::vector<FeedStatus> feeds;

  FeedStatus login{"login-feed", ProcessesNamed("login-feed"), {}};
  const std::string login_dir = Setting(root, "login_feed", "state_dir", kDefaultStateDir);
  const std::string file = Setting(root, "login_feed", "file", "");
  // Without a followed file the source is the journal, for which only the time of the last save is
  // shown, not a distance.
  if (file.empty()) {
    bool unreadable = false;
    const std::optional<int64_t> saved = SavedAtMs(login_dir, kJournalState, &unreadable);
    login.positions.push_back(unreadable ? Unreadable(login_dir)
                              : saved    ? "journal: position saved " + Ago(now_ms - *saved)
                                         : "journal: no position saved yet");
  } else {
    login.positions.push_back(FilePosition(login_dir, file, now_ms));
  }
  // The config problem concerns both feeds but is reported once, among the login feed's lines.
  if (!config_problem.empty()) login.positions.push_back(config_problem);
  feeds.push_back(std::move(login));

  FeedStatus web{"web-feed", ProcessesNamed("web-feed"), {}};
  const std::string web_dir = Setting(root, "web_feed", "state_dir", kDefaultStateDir);
  // Pairs of a key and the path used when the key is absent; both logs share the one state
  // directory.
  for (const auto& [key, fallback] : {std::pair<const char*, const char*>{
                                          "modsec_log", "/var/log/nginx/halvex-modsec-audit.json"},
                                      {"access_log", "/var/log/nginx/halvex-access.json"}}) {
    const std::string line =
        FilePosition(web_dir, Setting(root, "web_feed", key, fallback), now_ms);
    if (!line.empty()) web.positions.push_back(line);
  }
  feeds.push_back(std::move(web));
  return feeds;
}

}  // namespace host
