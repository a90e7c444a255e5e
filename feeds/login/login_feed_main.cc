// login-feed: the login monitor for Linux servers. Reads sshd's messages
// from a log file (--file) or the systemd journal, writes a login record for
// every login that succeeded or failed and an SSH brute-force record for
// every burst of failures from one address into the agent's "LoginLogQueue".
//
// After every batch of entries whose records are written, the position (the
// file's identity and offset, or the journal cursor), the reported bursts'
// connections and the known good sources are saved in the state directory,
// so that a restart neither repeats nor skips entries nor reports a burst
// twice (at a crash, the last batch may be written again).
//
// Exit status: 0 done (--once, or stopped by SIGTERM/SIGINT); 1 the queue,
// state directory or journal cannot be opened, or --once cannot read the
// file; 2 usage error. Following, a file that cannot be read (yet) is
// reported and waited for. --explain FILE touches neither queue nor state:
// 0 when it read the file, 1 when it could not.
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
#include "feeds/login/explain.h"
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

// Set by the signal handler, read by Run's loop and, through its address, by the sink's pause.
// Nothing sets it back to false.
std::atomic<bool> g_stop{false};

// The flag goes up before the wake-up call, so a wait that ends because of it finds g_stop already
// true at Run's loop test.
void OnSignal(int) {
  g_stop = true;
  feeds::FileFollower::StopWaiting();
}

// The initial values are also the defaults that capture_default_str shows in the help. Feed keeps
// a reference to this object, so it must outlive the feed.
struct Options {
  std::string file;
  std::string journal_directory;
  std::string state_dir = "/var/lib/halvex/feeds";
  uint32_t max_retry = 5;
  int64_t find_time = 600;
  int64_t ban_time = 3600;
  bool monitor = false;
  size_t max_tracked = 100000;
  uint32_t ipv6_prefix = 64;
  std::string mode = "normal";
  int64_t slow_retry = -1;  // -1: by mode
  int64_t slow_find_time = 3600;
  int64_t enumeration_users = -1;  // -1: by mode
  int64_t known_good_days = 7;
  uint32_t known_good_factor = 3;
  std::vector<std::string> journal_units;
  std::string explain;
  bool json = false;
  bool once = false;
  std::string log_level = "info";
};

// Names under which the state directory keeps each text. A changed name makes the next start
// behave as if nothing had been saved; for the journal cursor that means starting at the tail, or
// at the head with --once.
constexpr const char kQuietState[] = "login-quiet";
constexpr const char kJournalState[] = "journal-cursor";
constexpr const char kKnownGoodState[] = "login-known-good";
// The slower rules' thresholds when the mode chooses them: off in normal.
constexpr int64_t kSlowRetryByMode = 10;
constexpr int64_t kEnumerationUsersByMode = 10;

// The loop that moves entries from the source through SshdLogins into the sink, then saves how far
// it got. It owns none of the objects it points to; main declares them earlier, so they are
// destroyed after it.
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
      // Both counters are read before the poll, so that comparing them afterwards shows which
      // saved texts are out of date. With 3 attacks before and 4 after, the reported bursts are
      // saved again; with 3 and 3 they are not.
      const uint64_t attacks = logins_->counters().attacks;
      const uint64_t accepted = logins_->counters().accepted;
      const size_t entries = source_->Poll(logins_, &records);
      for (const std::string& record : records) {
        // Leaving here skips SaveState, so the saved position never moves past a batch whose
        // records were not all written.
        if (sink_->Write(record) == feeds::RecordSink::Outcome::kStopped) return;
      }
      // Entries decide, not records: a batch of lines that yields no record still moves the
      // position, and without a save a restart would read those lines again.
      if (entries > 0)
        SaveState(logins_->counters().attacks != attacks, logins_->counters().accepted != accepted);
      if (journal_ != nullptr) ReportRefused();
      // A poll may stop at its batch limit, so only a poll that returns 0 means the source is used
      // up. 10000 waiting journal entries take polls of 4096, 4096 and 1808, then one of 0, and
      // only then does --once end or the wait begin.
      if (entries > 0) continue;
      if (options_.once) return;
      // The sources wake on new entries (inotify, the journal's own wait).
      source_->Wait(std::chrono::seconds(5));
    }
  }

  // The two flags spare a rewrite of the tracker's texts after batches that did not change their
  // counters. Each save stands alone: when one fails it is reported and the next is still tried.
  void SaveState(bool quiet_changed, bool good_changed) {
    std::string error;
    const std::string position = source_->State();
    if (good_changed && !state_->Save(kKnownGoodState, KnownGood(), &error)) Report("save", error);
    // The reported bursts first: a crash between the saves then repeats a
    // batch at worst, never reports its burst again.
    if (quiet_changed && !state_->Save(kQuietState, Quiet(), &error)) Report("save", error);
    // An empty position means the source has no place to name yet, such as a journal from which no
    // entry has been read. Writing it would wipe out an earlier saved position.
    if (!position.empty() && !state_->Save(state_name_, position, &error)) Report("save", error);
  }

  // To be called before Run. The refused counts are not part of ILoginSource, so the feed needs
  // the journal source by its own type; null means a log file is being read.
  void SetJournal(const login_feed::JournalSource* journal) { journal_ = journal; }

  // Once, at the first refused entry: forged entries are an attack on the
  // feed an administrator should know of; their count is in the last line.
  void ReportRefused() {
    // The warning carries the counts as they stand after the first batch with a refusal. If that
    // batch refused 3 entries of another program and 1 of an sshd outside the units, it says 3 and
    // 1, whatever follows later.
    const auto& refused = journal_->refused();
    if (refused_reported_ || refused.not_root + refused.not_program == 0) return;
    refused_reported_ = true;
    service::Log(LogLevel::kWarning,
                 "refused journal entries that claim to be sshd's: %llu of another program "
                 "(_COMM), %llu of an sshd neither in the ssh units nor run by root; only "
                 "journald's own fields are trusted (--journal-unit)",
                 static_cast<unsigned long long>(refused.not_program),
                 static_cast<unsigned long long>(refused.not_root));
  }

  // Public, like Quiet, because main takes both texts once more after Run has returned.
  std::string KnownGood() { return logins_->tracker().SaveKnownGood(platform::NowSeconds()); }

  std::string Quiet() { return logins_->tracker().SaveQuiet(platform::NowSeconds()); }

  void Report(const std::string& key, const std::string& text) {
    // The text goes in as an argument and not as the format, since a percent sign in it, from a
    // path for example, would otherwise be read as a conversion.
    reports_.Log(LogLevel::kWarning, key, "%s", text.c_str());
  }

 private:
  const Options& options_;
  feeds::StateDirectory* state_;
  feeds::RecordSink* sink_;
  login_feed::ILoginSource* source_;
  std::string state_name_;
  login_feed::SshdLogins* logins_;
  // Stays null with --file, and Run then skips the report of refused entries.
  const login_feed::JournalSource* journal_ = nullptr;
  bool refused_reported_ = false;
  service::RateLimitedLog reports_{std::chrono::seconds(60)};
};

}  // namespace

// Works in stages, each needing the one before: options, detection settings, signals, state
// directory, queue, restored tracker, source, loop, last saves. Failures up to the opening of the
// source end the program with a status; from the loop on, trouble is only logged and the status is
// 0.
int main(int argc, char** argv) {
  Options options;
  CLI::App app{
      "login-feed: sshd's logins and brute-force attacks, from its log file or the systemd "
      "journal, as records in the agent's login queue",
      "login-feed"};
  service::AddStandardOptions(app, {"login-feed", {"login_feed"}});
  // When this is set the journal is not opened at all, so --journal-directory and --journal-unit
  // have no effect.
  app.add_option("--file", options.file,
                 "Log file to follow (syslog's auth.log or sshd's -E file); without it, the "
                 "systemd journal");
  app.add_option("--journal-directory", options.journal_directory,
                 "Read the journal files in this directory instead of the system journal");
  app.add_option("--state-dir", options.state_dir,
                 "Directory for the saved position, reported bursts and known good sources "
                 "(mode 0700)")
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
                 "Seconds after a report during which the reported burst's own connections "
                 "are not counted again (other failures count at once)")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{0}, int64_t{100000000}));
  app.add_flag("--monitor", options.monitor,
               "Monitor mode: attacks are reported, not to be blocked");
  app.add_option("--max-tracked", options.max_tracked,
                 "Addresses tracked at most (least recently seen dropped first)")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{100000000}));
  // With 128 each IPv6 address is a source of its own; a smaller number puts more addresses under
  // one count.
  app.add_option("--ipv6-prefix", options.ipv6_prefix,
                 "IPv6 failures are counted per prefix of this many bits (one attacker "
                 "rotating addresses in its /64 is one source); the attack names the address "
                 "seen last")
      ->capture_default_str()
      ->check(CLI::Range(1u, 128u));
  app.add_option("--mode", options.mode,
                 "What counts toward an attack: normal (failed and refused authentication), "
                 "ddos (also scanners before authentication), aggressive (also negotiation "
                 "failures and clients without a usable method)")
      ->capture_default_str()
      ->check(CLI::IsMember({"normal", "ddos", "aggressive"}));
  // -1 has to stay apart from 0: it leaves the choice to the mode, while 0 turns the rule off even
  // in ddos and aggressive. That is why the option is signed, though the tracker's threshold is
  // not.
  app.add_option("--slow-retry", options.slow_retry,
                 "Slow brute force: failures from one source within --slow-find-time that make "
                 "an attack (0: off; -1: by mode, 10 in ddos and aggressive, off in normal)")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{-1}, int64_t{1000000}));
  app.add_option("--slow-find-time", options.slow_find_time,
                 "Window in seconds of --slow-retry and --enumeration-users")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{100000000}));
  app.add_option("--enumeration-users", options.enumeration_users,
                 "User enumeration: distinct invalid user names from one source within "
                 "--slow-find-time that make an attack (0: off; -1: by mode, 10 in ddos and "
                 "aggressive, off in normal)")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{-1}, int64_t{1000000}));
  app.add_option("--known-good-days", options.known_good_days,
                 "A source that logged in successfully within this many days is known good")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{0}, int64_t{3650}));
  // With the defaults a known good source is reported at 5 * 3 = 15 failures within the window
  // instead of 5.
  app.add_option("--known-good-factor", options.known_good_factor,
                 "A known good source needs this many times each threshold before it is "
                 "reported (1: no difference)")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1000u));
  // Units given here replace the default patterns and do not add to them, because JournalSource
  // falls back to DefaultUnits only when its list is empty. Whoever names one unit of their own
  // must repeat the default ones they still need.
  app.add_option("--journal-unit", options.journal_units,
                 "systemd unit (shell pattern) whose sshd entries the journal source trusts; "
                 "repeatable; default ssh.service, sshd.service, ssh@*.service, sshd@*.service "
                 "(root's sshd programs are trusted in any unit)");
  app.add_option("--explain", options.explain,
                 "Print each line of this log file with its class, mode and verdict (counted, "
                 "recorded, ignored, unknown), the unknown sshd lines first, then the totals; "
                 "writes nothing to the queue");
  // Read only on the way into Explain; without --explain it changes nothing.
  app.add_flag("--json", options.json, "With --explain: the same as one JSON document");
  app.add_flag("--once", options.once,
               "Read what the file or journal holds now (from the saved position, or the start), "
               "write the records and exit");
  // Has no check of its own here; ParseLogLevel below turns down an unknown level with status 2.
  app.add_option("--log-level", options.log_level,
                 "Messages of this level and above: error, warning, notice, info, debug")
      ->capture_default_str();
  // The test is whether a status is present, not what its value is, so a status of 0 also ends the
  // program here.
  if (std::optional<int> status = service::ParseCommandLine(app, argc, argv)) return *status;

  LogLevel level;
  // Comes before InitLog, which needs the level, so the complaint goes straight to stderr.
  if (!service::ParseLogLevel(options.log_level, &level)) {
    std::fprintf(stderr, "login-feed: --log-level: unknown level \"%s\"\n",
                 options.log_level.c_str());
    return 2;
  }
  service::InitLog("login-feed", level);

  login_feed::LoginSettings settings;
  settings.tracker.max_retry = options.max_retry;
  settings.tracker.find_time = options.find_time;
  settings.tracker.ban_time = options.ban_time;
  settings.tracker.max_tracked = options.max_tracked;
  settings.tracker.ipv6_prefix = options.ipv6_prefix;
  settings.monitor = options.monitor;
  // The result can be ignored because the IsMember check has let only three names through. A new
  // mode has to be added to that check and to ParseDetectionMode together.
  login_feed::ParseDetectionMode(options.mode, &settings.mode);
  const bool slow_by_mode = settings.mode != login_feed::DetectionMode::kNormal;
  // A value of 0 or more wins over the mode. In ddos, -1 gives 10, 0 gives 0 and 25 gives 25; in
  // normal, -1 gives 0 but 25 still gives 25. The cast cannot overflow, as the option stops at
  // 1000000.
  settings.tracker.slow_retry = static_cast<uint32_t>(options.slow_retry >= 0 ? options.slow_retry
                                                      : slow_by_mode          ? kSlowRetryByMode
                                                                              : 0);
  // Decided separately from the slow retry threshold, so one rule can be off while the other
  // follows the mode.
  settings.tracker.enumeration_users =
      static_cast<uint32_t>(options.enumeration_users >= 0 ? options.enumeration_users
                            : slow_by_mode                 ? kEnumerationUsersByMode
                                                           : 0);
  settings.tracker.slow_find_time = options.slow_find_time;
  // Days become seconds: the default 7 gives 604800.
  settings.tracker.known_good_time = options.known_good_days * 86400;
  settings.tracker.known_good_factor = options.known_good_factor;
  // Placed after the settings, so that the explanation uses the same thresholds as the feed, and
  // before the signal handlers, state directory and queue, none of which it needs. Ctrl-C
  // therefore keeps its usual effect while it runs.
  if (!options.explain.empty()) return login_feed::Explain(options.explain, settings, options.json);

  // Zeroed, so no signals are blocked besides the one being handled and SA_RESTART is not set. A
  // signal that arrives during the rest of the setup is not lost: Run finds the flag at its first
  // test and returns.
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Writing to a pipe or socket whose other end is closed then fails with EPIPE instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);

  std::string error;
  feeds::StateDirectory state(options.state_dir);
  // Must succeed before the state is loaded below or saved in the loop.
  if (!state.Prepare(&error)) {
    service::Log(LogLevel::kError, "%s", error.c_str());
    return 1;
  }
  // Before the queue is opened: a run that cannot read its file touches no
  // queue.
  if (!options.file.empty()) {
    if (::access(options.file.c_str(), R_OK) != 0) {
      // Copied at once, because later library calls may change errno before the message is put
      // together.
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

  login_feed::SshdLogins logins(settings);
  std::string quiet;
  // Restored before the first poll, so that failures from a burst already reported are judged with
  // that knowledge. When nothing can be loaded the tracker simply starts empty.
  if (state.Load(kQuietState, &quiet)) logins.tracker().RestoreQuiet(quiet, platform::NowSeconds());
  std::string good;
  if (state.Load(kKnownGoodState, &good))
    logins.tracker().RestoreKnownGood(good, platform::NowSeconds());
  // Logged at notice level, so --log-level warning or error hides these lines while the attack
  // records still go to the queue.
  logins.SetAttackListener([](const login_feed::Attack& attack) {
    service::Log(LogLevel::kNotice, "%s", login_feed::SshdLogins::Describe(attack).c_str());
  });

  // --once reads what is there from the start; following starts with what
  // comes next, unless a saved position says where to go on.
  const bool from_start = options.once;
  // Owns whichever source is chosen until main returns. The feed and journal_source only borrow
  // it.
  std::unique_ptr<login_feed::ILoginSource> source;
  const login_feed::JournalSource* journal_source = nullptr;
  std::string state_name, saved;
  if (!options.file.empty()) {
    // The name comes from the path, so each followed file has its own saved position in a shared
    // state directory. The reported bursts and known good sources have fixed names and are common
    // to all sources.
    state_name = feeds::StateDirectory::NameForPath(options.file);
    state.Load(state_name, &saved);
    source = std::make_unique<login_feed::FileSource>(options.file, saved, from_start);
    service::Log(LogLevel::kInfo,
                 "following %s (a log file cannot tell sshd's lines from a local user's "
                 "forgeries; the journal can)",
                 options.file.c_str());
  } else {
    state_name = kJournalState;
    state.Load(state_name, &saved);
    // sd-journal needs the bare cursor for its seek and its comparison, so one newline at the end
    // of the saved text is taken off.
    if (!saved.empty() && saved.back() == '\n') saved.pop_back();
    auto journal = std::make_unique<login_feed::JournalSource>();
    // Has to come before Open, which fills in the default units when the list is still empty.
    journal->SetUnits(options.journal_units);
    // Taken before the move below, after which the local pointer is null. The object itself stays
    // where it is, so this pointer remains good.
    journal_source = journal.get();
    if (!journal->Open(options.journal_directory, saved, from_start, &error)) {
      service::Log(LogLevel::kError, "%s", error.c_str());
      return 1;
    }
    source = std::move(journal);
    service::Log(LogLevel::kInfo, "following sshd's entries of the journal");
  }

  // Shares the flag with the sink, whose Write can report kStopped; Run then returns without
  // saving that batch's position.
  feeds::StopFlagPause pause(&g_stop);
  // Declared before the sink because the sink's callback holds a reference to it and must not
  // outlive it.
  service::RateLimitedLog sink_reports(std::chrono::seconds(60));
  feeds::RecordSink sink(&queue, &pause, [&](const std::string& key, const std::string& text) {
    sink_reports.Log(LogLevel::kWarning, key, "login queue: %s", text.c_str());
  });
  Feed feed(options, &state, &sink, source.get(), state_name, &logins);
  feed.SetJournal(journal_source);
  // Returns after a signal, after a write that was stopped, or with --once when a poll finds
  // nothing new. All three go on to the last saves and the totals.
  feed.Run();
  // The reported bursts and known good sources as they stand now, whatever
  // the last batch was.
  if (!state.Save(kQuietState, feed.Quiet(), &error))
    service::Log(LogLevel::kWarning, "%s", error.c_str());
  // The position is not saved again here. Run has saved it after each batch it wrote in full, and
  // a batch cut short must not count as read.
  if (!state.Save(kKnownGoodState, feed.KnownGood(), &error))
    service::Log(LogLevel::kWarning, "%s", error.c_str());

  // These totals cover this run only; the restored state goes into the tracker, not into the
  // counters.
  const login_feed::SshdLogins::Counters& c = logins.counters();
  service::Log(
      LogLevel::kInfo,
      "%llu lines: %llu logins, %llu failed, %llu attacks; %llu of other programs, "
      "%llu sshd lines not known; %llu records written, %llu skipped (too large); "
      "%s mode, %llu failures counted, %llu from addresses never blocked",
      static_cast<unsigned long long>(c.lines), static_cast<unsigned long long>(c.accepted),
      static_cast<unsigned long long>(c.failed), static_cast<unsigned long long>(c.attacks),
      static_cast<unsigned long long>(c.other_programs), static_cast<unsigned long long>(c.unknown),
      static_cast<unsigned long long>(sink.counters().written),
      static_cast<unsigned long long>(sink.counters().skipped),
      login_feed::DetectionModeName(settings.mode), static_cast<unsigned long long>(c.counted),
      static_cast<unsigned long long>(c.not_blockable));
  // With a journal this line comes even when nothing was refused, and it holds the full counts,
  // which the single warning in ReportRefused cannot.
  if (journal_source != nullptr) {
    const auto& refused = journal_source->refused();
    service::Log(LogLevel::kInfo,
                 "journal entries refused: %llu (%llu of another program, %llu of an sshd "
                 "neither in the ssh units nor run by root)",
                 static_cast<unsigned long long>(refused.not_program + refused.not_root),
                 static_cast<unsigned long long>(refused.not_program),
                 static_cast<unsigned long long>(refused.not_root));
  }
  return 0;
}
