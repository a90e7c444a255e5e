// login-feed: the login monitor for Linux servers. Reads sshd's messages
// from a log file (--file) or the systemd journal, writes a login record for
// every login that succeeded or failed and an SSH brute-force record for
// every burst of failures from one address into the agent's "LoginLogQueue".
//
// After every batch of entries whose records are written, the position (the
// file's identity and offset, or the journal cursor) and the addresses in
// their quiet period are saved in the state directory, so that a restart
// neither repeats nor skips entries nor reports a burst twice (at a crash,
// the last batch may be written again).
//
// Exit status: 0 done (--once, or stopped by SIGTERM/SIGINT); 1 the queue,
// state directory or journal cannot be opened, or --once cannot read the
// file; 2 usage error. Following, a file that cannot be read (yet) is
// reported and waited for.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "feeds/common/file_follower.h"
#include "feeds/common/record_sink.h"
#include "feeds/common/state_directory.h"
#include "feeds/login/file_source.h"
#include "feeds/login/journal_source.h"
#include "feeds/login/sshd_logins.h"
#include "platform/local_time.h"
#include "platform/registry.h"
#include "service/log.h"
#include "service/program_options.h"
#include "transport/queue_catalogue.h"

namespace {

using service::LogLevel;

std::atomic<bool> g_stop{false};

void OnSignal(int) {
  g_stop = true;
  feeds::FileFollower::StopWaiting();
}

struct Options {
  std::string file;
  std::string journal_directory;
  std::string state_dir = "/var/lib/halvex/feeds";
  uint32_t max_retry = 5;
  int64_t find_time = 600;
  int64_t ban_time = 3600;
  bool monitor = false;
  size_t max_tracked = 100000;
  bool once = false;
  std::string log_level = "info";
};

constexpr const char kQuietState[] = "login-quiet";
constexpr const char kJournalState[] = "journal-cursor";

class Feed {
 public:
  Feed(const Options& options, feeds::StateDirectory* state, feeds::RecordSink* sink,
       login_feed::ILoginSource* source, const std::string& state_name,
       login_feed::SshdLogins* logins)
      : options_(options),
        state_(state),
        sink_(sink),
        source_(source),
        state_name_(state_name),
        logins_(logins) {}

  // Until stopped, or with --once until the source has nothing new.
  void Run() {
    std::vector<std::string> records;
    while (!g_stop) {
      records.clear();
      const uint64_t attacks = logins_->counters().attacks;
      const size_t entries = source_->Poll(logins_, &records);
      for (const std::string& record : records) {
        if (sink_->Write(record) == feeds::RecordSink::Outcome::kStopped) return;
      }
      if (entries > 0) SaveState(logins_->counters().attacks != attacks);
      if (entries > 0) continue;
      if (options_.once) return;
      // The sources wake on new entries (inotify, the journal's own wait).
      source_->Wait(std::chrono::seconds(5));
    }
  }

  void SaveState(bool quiet_changed) {
    std::string error;
    const std::string position = source_->State();
    // The quiet periods first: a crash between the two saves then repeats a
    // batch at worst, never reports its burst again.
    if (quiet_changed && !state_->Save(kQuietState, Quiet(), &error)) Report("save", error);
    if (!position.empty() && !state_->Save(state_name_, position, &error)) Report("save", error);
  }

  std::string Quiet() { return logins_->tracker().SaveQuiet(platform::NowSeconds()); }

  void Report(const std::string& key, const std::string& text) {
    reports_.Log(LogLevel::kWarning, key, "%s", text.c_str());
  }

 private:
  const Options& options_;
  feeds::StateDirectory* state_;
  feeds::RecordSink* sink_;
  login_feed::ILoginSource* source_;
  std::string state_name_;
  login_feed::SshdLogins* logins_;
  service::RateLimitedLog reports_{std::chrono::seconds(60)};
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app{
      "login-feed: sshd's logins and brute-force attacks, from its log file or the systemd "
      "journal, as records in the agent's login queue",
      "login-feed"};
  service::AddStandardOptions(app, {"login-feed", {"login_feed"}});
  app.add_option("--file", options.file,
                 "Log file to follow (syslog's auth.log or sshd's -E file); without it, the "
                 "systemd journal");
  app.add_option("--journal-directory", options.journal_directory,
                 "Read the journal files in this directory instead of the system journal");
  app.add_option("--state-dir", options.state_dir,
                 "Directory for the saved position and quiet periods (mode 0700)")
      ->capture_default_str();
  app.add_option("--max-retry", options.max_retry,
                 "Failed logins from one address that make a brute-force attack")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1000000u));
  app.add_option("--find-time", options.find_time,
                 "Window in seconds within which --max-retry failures count as one attack")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{100000000}));
  app.add_option("--ban-time", options.ban_time,
                 "Seconds an attacking address stays quiet after its attack was reported")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{0}, int64_t{100000000}));
  app.add_flag("--monitor", options.monitor,
               "Monitor mode: attacks are reported, not to be blocked");
  app.add_option("--max-tracked", options.max_tracked,
                 "Addresses tracked at most (least recently seen dropped first)")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{100000000}));
  app.add_flag("--once", options.once,
               "Read what the file or journal holds now (from the saved position, or the start), "
               "write the records and exit");
  app.add_option("--log-level", options.log_level,
                 "Messages of this level and above: error, warning, notice, info, debug")
      ->capture_default_str();
  if (std::optional<int> status = service::ParseCommandLine(app, argc, argv)) return *status;

  LogLevel level;
  if (!service::ParseLogLevel(options.log_level, &level)) {
    std::fprintf(stderr, "login-feed: --log-level: unknown level \"%s\"\n",
                 options.log_level.c_str());
    return 2;
  }
  service::InitLog("login-feed", level);

  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  feeds::StateDirectory state(options.state_dir);
  if (!state.Prepare(&error)) {
    service::Log(LogLevel::kError, "%s", error.c_str());
    return 1;
  }
  // Before the queue is opened: a run that cannot read its file touches no
  // queue.
  if (!options.file.empty()) {
    if (::access(options.file.c_str(), R_OK) != 0) {
      const int why = errno;
      // --once would read nothing and say it was done.
      if (options.once) {
        service::Log(LogLevel::kError, "cannot read %s: %s", options.file.c_str(),
                     std::strerror(why));
        return 1;
      }
      service::Log(LogLevel::kWarning, "cannot read %s (%s): waiting until it can be read",
                   options.file.c_str(), std::strerror(why));
    }
  }
  const std::string lock_dir = transport::LockDirectory(transport::LockDirectoryKind::kWindowsTemp);
  platform::EnsureDirectory(lock_dir, 0770);
  feeds::CQueueWriterTarget queue;
  if (!queue.Open(transport::kLoginQueueName, transport::kLoginQueueBlockSize, lock_dir, &error)) {
    service::Log(LogLevel::kError, "cannot open the login queue: %s", error.c_str());
    return 1;
  }

  login_feed::LoginSettings settings;
  settings.tracker.max_retry = options.max_retry;
  settings.tracker.find_time = options.find_time;
  settings.tracker.ban_time = options.ban_time;
  settings.tracker.max_tracked = options.max_tracked;
  settings.monitor = options.monitor;
  login_feed::SshdLogins logins(settings);
  std::string quiet;
  if (state.Load(kQuietState, &quiet)) logins.tracker().RestoreQuiet(quiet, platform::NowSeconds());

  // --once reads what is there from the start; following starts with what
  // comes next, unless a saved position says where to go on.
  const bool from_start = options.once;
  std::unique_ptr<login_feed::ILoginSource> source;
  std::string state_name, saved;
  if (!options.file.empty()) {
    state_name = feeds::StateDirectory::NameForPath(options.file);
    state.Load(state_name, &saved);
    source = std::make_unique<login_feed::FileSource>(options.file, saved, from_start);
    service::Log(LogLevel::kInfo, "following %s", options.file.c_str());
  } else {
    state_name = kJournalState;
    state.Load(state_name, &saved);
    if (!saved.empty() && saved.back() == '\n') saved.pop_back();
    auto journal = std::make_unique<login_feed::JournalSource>();
    if (!journal->Open(options.journal_directory, saved, from_start, &error)) {
      service::Log(LogLevel::kError, "%s", error.c_str());
      return 1;
    }
    source = std::move(journal);
    service::Log(LogLevel::kInfo, "following sshd's entries of the journal");
  }

  feeds::StopFlagPause pause(&g_stop);
  service::RateLimitedLog sink_reports(std::chrono::seconds(60));
  feeds::RecordSink sink(&queue, &pause, [&](const std::string& key, const std::string& text) {
    sink_reports.Log(LogLevel::kWarning, key, "login queue: %s", text.c_str());
  });
  Feed feed(options, &state, &sink, source.get(), state_name, &logins);
  feed.Run();
  // The quiet periods as they stand now, whatever the last batch was.
  if (!state.Save(kQuietState, feed.Quiet(), &error))
    service::Log(LogLevel::kWarning, "%s", error.c_str());

  const login_feed::SshdLogins::Counters& c = logins.counters();
  service::Log(
      LogLevel::kInfo,
      "%llu lines: %llu logins, %llu failed, %llu attacks; %llu of other programs, "
      "%llu sshd lines not known; %llu records written, %llu skipped (too large)",
      static_cast<unsigned long long>(c.lines), static_cast<unsigned long long>(c.accepted),
      static_cast<unsigned long long>(c.failed), static_cast<unsigned long long>(c.attacks),
      static_cast<unsigned long long>(c.other_programs), static_cast<unsigned long long>(c.unknown),
      static_cast<unsigned long long>(sink.counters().written),
      static_cast<unsigned long long>(sink.counters().skipped));
  return 0;
}
