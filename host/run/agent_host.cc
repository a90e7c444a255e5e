#include "host/run/agent_host.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/framework/fwbase.h"
#include "frame/framework/objects.h"
#include "frame/framework/receiver_observer.h"
#include "host/dashboard/dashboard_service.h"
#include "host/decisions/enforcement_link.h"
#include "host/decisions/host_decisions.h"
#include "host/enforcement/block_store.h"
#include "host/enforcement/host_enforcement.h"
#include "host/forwarding/event_message.h"
#include "host/forwarding/fleet_blocks.h"
#include "host/forwarding/forwarder.h"
#include "host/forwarding/nats_link.h"
#include "host/monitor/host_monitor.h"
#include "host/monitor/metrics_server.h"
#include "host/monitor/recent_rows.h"
#include "host/monitor/status_file.h"
#include "host/objects/framework_objects.h"
#include "host/recorder/event_recorder.h"
#include "host/run/directories.h"
#include "host/run/hosted_framework.h"
#include "host/run/instance_lock.h"
#include "host/run/module_library.h"
#include "host/run/open_checks.h"
#include "host/run/queue_watch.h"
#include "host/run/reload_hooks.h"
#include "host/run/service_manager.h"
#include "platform/registry.h"
#include "service/log.h"
#include "transport/queue_catalogue.h"

namespace host {

namespace {

using service::Log;
using service::LogLevel;

constexpr int kExitFailure = 1;
// How long the module may take after init to open its queues and store.
constexpr auto kOpenGrace = std::chrono::seconds(3);
constexpr auto kCounterInterval = std::chrono::minutes(1);

volatile std::sig_atomic_t g_stop_signal = 0;
volatile std::sig_atomic_t g_reload = 0;
// The self-pipe that wakes the main loop when a signal arrives: the loop
// sleeps in poll on its read end instead of waking at a fixed rate.
int g_wake_pipe[2] = {-1, -1};

void WakeMainLoop() {
  if (g_wake_pipe[1] < 0) return;
  const int saved = errno;
  const char byte = 1;
  // Non-blocking: a full pipe already holds a wake-up.
  [[maybe_unused]] const ssize_t ignored = write(g_wake_pipe[1], &byte, 1);
  errno = saved;
}

extern "C" void OnStopSignal(int signal) {
  g_stop_signal = signal;
  WakeMainLoop();
}
extern "C" void OnReloadSignal(int) {
  g_reload = 1;
  WakeMainLoop();
}

// Sleeps until a signal's wake-up or `ms` milliseconds, whichever comes
// first, and empties the pipe. Without the pipe (it did not open) a plain
// sleep.
void SleepUntilSignal(int64_t ms) {
  if (g_wake_pipe[0] < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  struct pollfd wait {};
  wait.fd = g_wake_pipe[0];
  wait.events = POLLIN;
  if (poll(&wait, 1, static_cast<int>(ms)) > 0) {
    char drained[64];
    while (read(g_wake_pipe[0], drained, sizeof drained) > 0) {
    }
  }
}

void InstallSignalHandlers() {
  if (g_wake_pipe[0] < 0 && pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_wake_pipe[0] = g_wake_pipe[1] = -1;
  }
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // The first signal asks for an orderly stop; a second one, with the default
  // action back in place, ends a stop that hangs.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction reload {};
  reload.sa_handler = OnReloadSignal;
  sigemptyset(&reload.sa_mask);
  sigaction(SIGHUP, &reload, nullptr);
}

std::string Absolute(const std::string& path, const std::string& base) {
  if (path.empty() || path[0] == '/') return path;
  return base + "/" + path;
}

std::string CurrentDirectory() {
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (buffer.size() > (1u << 20)) return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

const char* Outcome(fwbase::ResultCode code) { return fwbase::IsOk(code) ? "success" : "failure"; }

LogLevel LevelOf(const std::string& name) {
  LogLevel level = LogLevel::kInfo;
  service::ParseLogLevel(name, &level);  // the option's check admits only valid names
  return level;
}

// Where the run's files are, all absolute.
struct Places {
  std::string module;
  std::string db;
  std::string run_dir;
  ModuleDirectories dirs;
};

// Phase 1. False (logged) when the working directory cannot be entered.
bool ResolvePlaces(const HostOptions& options, Places* places) {
  const std::string start_dir = CurrentDirectory();
  if (!options.install_dir.empty()) {
    const std::string install = Absolute(options.install_dir, start_dir);
    setenv("HALVEX_APPPATH", install.c_str(), 1);
  }
  setenv("HALVEX_BASELINE_CACHE_MB", std::to_string(options.baseline_cache_mb).c_str(), 1);
  places->module = Absolute(options.module, start_dir);
  if (places->module.empty()) {
    // Beside the program in a build tree; ../lib/halvex from it once installed.
    const std::string beside = ProgramDirectory() + "/libfilter_log.so";
    const std::string installed =
        std::filesystem::path(ProgramDirectory() + "/../lib/halvex/libfilter_log.so")
            .lexically_normal()
            .string();
    places->module = access(beside.c_str(), F_OK) == 0 || access(installed.c_str(), F_OK) != 0
                         ? beside
                         : installed;
  }
  places->db = Absolute(options.db, start_dir);
  places->run_dir = Absolute(options.run_dir, start_dir);
  if (!options.work_dir.empty() && chdir(options.work_dir.c_str()) != 0) {
    Log(LogLevel::kError, "cannot enter the working directory %s", options.work_dir.c_str());
    return false;
  }
  places->dirs.work_dir = CurrentDirectory();
  if (places->db.empty()) places->db = places->dirs.work_dir + "/agent.db";
  places->dirs.install_dir = platform::ReadAppPathValue();
  places->dirs.windows_dir = platform::WindowsDirectory();
  return true;
}

// Logs each problem; true when the run may go on (none, or not in service mode).
bool Tolerate(const std::vector<std::string>& problems, bool service_mode) {
  for (const std::string& problem : problems) Log(LogLevel::kError, "%s", problem.c_str());
  if (!problems.empty() && service_mode)
    Log(LogLevel::kError, "service mode: not running with %zu problem(s) at start",
        problems.size());
  return problems.empty() || !service_mode;
}

// Phase 6. Calls init and shows its outcome and the interface; then waits up
// to kOpenGrace for the module to open its queues and store. True when the
// run may go on.
bool StartModule(rpc::IIfaceRealize* realisation, const Places& places, bool service_mode) {
  const fwbase::ResultCode init_code = realisation->init(nullptr);
  const bool started = fwbase::IsOk(init_code);
  Log(started ? LogLevel::kNotice : LogLevel::kError, "init returned 0x%08x (%s)", init_code,
      Outcome(init_code));
  {
    const rpc::InterfaceDescription& d = realisation->description();
    rpc::MethodList methods;
    const fwbase::ResultCode listed = realisation->method_list(methods);
    std::string names;
    for (size_t i = 0; i < methods.size(); ++i)
      if (methods[i] != nullptr) names += (names.empty() ? "" : ", ") + methods[i]->name;
    Log(LogLevel::kInfo, "interface %s %s, methods (0x%08x): %s", d.name.c_str(), d.id.c_str(),
        listed, names.c_str());
  }
  std::vector<std::string> problems;
  const auto deadline = std::chrono::steady_clock::now() + kOpenGrace;
  while (!(problems = CheckModuleOpened(places.dirs)).empty() && started &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!started) problems.insert(problems.begin(), "the module did not start");
  return Tolerate(problems, service_mode);
}

// SIGHUP: the settings read again; the reloadable ones applied.
void Reload(const SettingsReader& reread, const CReloadHooks& hooks) {
  RunOptions now;
  if (!reread(&now)) {
    Log(LogLevel::kError, "reload: the settings do not parse; keeping the current ones");
    return;
  }
  hooks.Run(now);
  Log(LogLevel::kNotice, "reloaded: warning mask 0x%llx, block time %u s, log level %s",
      static_cast<unsigned long long>(now.host.warning_mask), now.host.block_timeout,
      now.host.log_level.c_str());
}

// Publishes the monitor's figures in the run directory, with the
// enforcement settings and the rows of the last minute and hour: within a
// second of a change in what the receivers took, failed, dropped or left
// waiting, and otherwise every kQuietRefresh, so that an idle host neither
// rewrites the file nor reads its blocks table every second (`agent-host
// status` calls a file older than 10 s stale). The first failure to write
// is logged.
class CStatusPublisher {
 public:
  static constexpr auto kQuietRefresh = std::chrono::seconds(5);

  CStatusPublisher(const CHostMonitor* monitor, std::string path, EnforcementFigures enforcement)
      : monitor_(monitor), path_(std::move(path)), enforcement_(std::move(enforcement)) {}
  ~CStatusPublisher() { unlink(path_.c_str()); }  // a clean stop leaves no status
  void Tick() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;
    next_ = now + std::chrono::seconds(1);
    const uint64_t activity = monitor_->Activity();
    if (written_ && activity == last_activity_ && now < quiet_until_) return;
    written_ = true;
    last_activity_ = activity;
    quiet_until_ = now + kQuietRefresh;
    std::string error;
    const int64_t unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    HostFigures figures = monitor_->Take();
    figures.enforcement = enforcement_;
    recent_.Sample(unix_ms / 1000, figures.recorder.rows_written);
    const RecentCounts counts = recent_.Counts();
    figures.recent.covered_s = counts.covered_s;
    for (size_t i = 0; i < counts.last_minute.size() && i < AllTables().size(); ++i)
      figures.recent.tables.push_back(SchemaOf(AllTables()[i]).name);
    figures.recent.last_minute = counts.last_minute;
    figures.recent.last_hour = counts.last_hour;
    if (!WriteStatusFile(path_, figures, unix_ms, &error) && !reported_) {
      Log(LogLevel::kError, "%s (agent-host status will not see this host; not repeated)",
          error.c_str());
      reported_ = true;
    }
  }
  // A reload may turn enforcement on or off.
  void SetEnforcement(EnforcementFigures enforcement) { enforcement_ = std::move(enforcement); }

 private:
  const CHostMonitor* monitor_;
  const std::string path_;
  EnforcementFigures enforcement_;
  CRecentRows recent_;
  std::chrono::steady_clock::time_point next_;
  std::chrono::steady_clock::time_point quiet_until_;
  uint64_t last_activity_ = 0;
  bool written_ = false;
  bool reported_ = false;
};

// What the main loop works with besides the options.
struct MainLoopParts {
  ActivityClock* clock;
  const CEventRecorder* recorder;
  const SettingsReader& reread;
  const CReloadHooks& hooks;
  CServiceManager* manager;
  CHostMonitor* monitor;
  CStatusPublisher* status;
};

// The counters of the last interval: records waiting per queue, rows written
// per table since `before`, and what was dropped or removed.
std::string CounterLine(const std::vector<std::string>& queue_names,
                        const std::vector<uint32_t>& waiting, const RecorderStats& before,
                        const RecorderStats& now) {
  std::string text = "records waiting:";
  for (size_t i = 0; i < waiting.size(); ++i)
    text += " " + queue_names[i] + "=" + std::to_string(waiting[i]);
  text += "; rows written:";
  for (size_t i = 0; i < now.rows_written.size() && i < AllTables().size(); ++i) {
    const uint64_t earlier = i < before.rows_written.size() ? before.rows_written[i] : 0;
    text += std::string(" ") + SchemaOf(AllTables()[i]).name + "=" +
            std::to_string(now.rows_written[i] - earlier);
  }
  text += "; dropped " + std::to_string(now.dropped - before.dropped) + ", removed " +
          std::to_string(now.rows_removed - before.rows_removed);
  return text;
}

// Phase 7. Returns what ended the run, for the log.
std::string RunMainLoop(const HostOptions& options, const MainLoopParts& parts) {
  ActivityClock* clock = parts.clock;
  std::vector<std::string> queue_names;
  for (const auto& queue : transport::kQueues) queue_names.push_back(queue.name);
  CQueueWatch watch(queue_names);
  std::vector<uint32_t> counts = watch.Counts();
  const int64_t idle_ms = options.exit_when_idle_ms;
  // Without --exit-when-idle nothing here needs more than one look a second
  // (the status, the watchdog, the counters); signals wake the loop at once.
  const int64_t poll_ms =
      idle_ms < 0 ? 1000 : std::max<int64_t>(5, std::min<int64_t>(100, idle_ms / 10));
  auto next_counters = std::chrono::steady_clock::now() + kCounterInterval;
  RecorderStats last_stats = parts.recorder->stats();
  // The status exists as soon as the host runs, not a poll later:
  // `agent-host status` right after the start finds it.
  parts.status->Tick();
  while (g_stop_signal == 0) {
    SleepUntilSignal(poll_ms);
    if (g_stop_signal != 0) break;
    parts.manager->KeepAlive();
    if (g_reload != 0) {
      g_reload = 0;
      Reload(parts.reread, parts.hooks);
    }
    std::vector<uint32_t> now = watch.Counts();
    parts.monitor->SetWaiting(now);
    parts.status->Tick();
    if (std::chrono::steady_clock::now() >= next_counters) {
      next_counters += kCounterInterval;
      const RecorderStats stats = parts.recorder->stats();
      Log(LogLevel::kInfo, "%s", CounterLine(queue_names, now, last_stats, stats).c_str());
      last_stats = stats;
    }
    if (idle_ms < 0) {
      counts = now;
      continue;
    }
    if (now != counts) {
      counts = now;
      clock->Touch();
      continue;
    }
    bool empty = true;
    for (uint32_t n : counts) empty = empty && n == 0;
    const int64_t quiet = clock->QuietMs();
    if (empty && quiet >= idle_ms) return "idle for " + std::to_string(idle_ms) + " ms";
    if (!empty && quiet >= idle_ms + 5000) {
      std::string stuck;
      for (size_t i = 0; i < counts.size(); ++i)
        if (counts[i] != 0) stuck += " " + queue_names[i] + "=" + std::to_string(counts[i]);
      return "idle, but records the module does not take are left:" + stuck;
    }
  }
  return "signal " + std::to_string(static_cast<int>(g_stop_signal));
}

// Phase 8. fini and everything after it.
void StopModule(CModuleLibrary* module, CHostedFramework* framework, CEventRecorder* recorder) {
  module->realisation()->fini();
  fwbase::SetReceiverObserver(nullptr);
  framework->Unregister();
  Log(LogLevel::kInfo, "fini done");
  framework->EndRunLog();
  recorder->Close();
  module->Unload();
  if (recorder->dropped() != 0)
    Log(LogLevel::kError, "%llu rows could not be recorded",
        static_cast<unsigned long long>(recorder->dropped()));
}

// The connection and stream settings of the [forward] options; false with
// `*error` when the server list or the host id is wrong.
bool ForwardSettingsOf(const ForwardOptions& o, forwarding::ForwardSettings* out,
                       std::string* error) {
  forwarding::ForwardSettings& settings = *out;
  bool ok = forwarding::ParseServerList(o.forward, &settings.servers, error);
  settings.host_id = o.host_id;
  if (ok && settings.host_id.empty())
    ok = forwarding::ReadHostId("/etc/machine-id", &settings.host_id, error);
  settings.creds_file = o.creds;
  settings.user_file = o.user_file;
  settings.nkey_seed_file = o.nkey_seed_file;
  settings.tls_ca = o.tls_ca;
  settings.tls_cert = o.tls_cert;
  settings.tls_key = o.tls_key;
  settings.replicas = static_cast<int>(o.replicas);
  settings.duplicate_window_s = o.duplicate_window;
  settings.max_age_s = o.stream_max_age;
  settings.max_bytes = o.stream_max_bytes > 0 ? o.stream_max_bytes : -1;
  settings.max_msgs = o.stream_max_msgs > 0 ? o.stream_max_msgs : -1;
  settings.window = static_cast<int>(o.forward_window);
  return ok;
}

// Starts forwarding when the options ask for it (`*forwarder` left null
// otherwise). False, logged, when the options are wrong or the database
// cannot be read; an unreachable server is no failure (the forwarder retries).
bool StartForwarding(const ForwardOptions& o, const std::string& db, CEventRecorder* recorder,
                     std::unique_ptr<forwarding::CForwarder>* forwarder) {
  if (o.forward.empty()) return true;
  forwarding::ForwardSettings settings;
  std::string error;
  bool ok = ForwardSettingsOf(o, &settings, &error);
  *forwarder = std::make_unique<forwarding::CForwarder>();
  // The recorder's writer stores the acknowledged seq with its rows.
  (*forwarder)->StoreProgressWith([recorder](int64_t seq) {
    return recorder->StoreForwardedSeq(seq);
  });
  // Counted from here: nothing forwarded is left in the recorder's queue.
  recorder->Flush();
  (*forwarder)->CountLagWith([recorder] {
    return recorder->RecordedRows(forwarding::ForwardedTables());
  });
  if (ok) ok = (*forwarder)->Start(db, settings, forwarding::ForwardedTables(), &error);
  if (!ok) {
    Log(LogLevel::kError, "forwarding: %s", error.c_str());
    forwarder->reset();
    return false;
  }
  Log(LogLevel::kInfo, "forwarding to %s as host %s", forwarding::ServersText(settings).c_str(),
      settings.host_id.c_str());
  return true;
}

// Starts fleet blocks when the options ask for it. False, logged, when they
// cannot run (no forwarding, no enforcement, a wrong setting).
bool StartFleetBlocks(const RunOptions& options, const std::string& db,
                      enforcement::CHostEnforcement* enforcement, forwarding::CFleetBlocks* fleet) {
  const ForwardOptions& o = options.forward;
  if (!o.fleet_blocks) return true;
  forwarding::FleetBlockSettings settings;
  std::string error;
  bool ok = !o.forward.empty();
  if (!ok) error = "fleet blocks need --forward";
  if (ok) ok = ForwardSettingsOf(o, &settings.connection, &error);
  settings.db = db;
  settings.nft_table = options.enforce.nft_table;
  settings.trust = o.fleet_trust;
  settings.rate_per_minute = static_cast<int>(o.fleet_rate);
  settings.widest_ipv4 = static_cast<int>(o.fleet_widest_ipv4);
  settings.widest_ipv6 = static_cast<int>(o.fleet_widest_ipv6);
  if (ok) ok = fleet->Start(settings, enforcement, &error);
  if (!ok) {
    Log(LogLevel::kError, "fleet blocks: %s", error.c_str());
    return false;
  }
  Log(LogLevel::kInfo, "fleet blocks: sharing blocks on %s as host %s",
      forwarding::FleetBlocksSubject(settings.connection.host_id).c_str(),
      settings.connection.host_id.c_str());
  return true;
}

// Gives what is in flight a moment to be acknowledged (the rest goes out on
// the next run) and says how far forwarding got.
void StopForwarding(forwarding::CForwarder* forwarder) {
  if (forwarder == nullptr) return;
  forwarder->Stop(2000);
  const forwarding::ForwarderStats stats = forwarder->Stats();
  Log(LogLevel::kNotice,
      "forwarding: rows up to seq %lld acknowledged, %llu messages acknowledged (%llu already "
      "in the stream), %lld rows left to forward",
      static_cast<long long>(stats.acked_seq), static_cast<unsigned long long>(stats.acked),
      static_cast<unsigned long long>(stats.duplicates), static_cast<long long>(stats.lag_rows));
}

}  // namespace

int RunAgentHost(const RunOptions& options, const SettingsReader& reread) {
  const HostOptions& host = options.host;
  service::InitLog("agent-host", LevelOf(host.log_level));
  CServiceManager manager;
  const bool service_mode = host.service || manager.under_systemd();
  // From the start: a stop asked for while the host starts ends the run
  // right after the start, in order.
  g_stop_signal = 0;
  g_reload = 0;
  InstallSignalHandlers();

  Places places;
  if (!ResolvePlaces(host, &places)) return kExitFailure;

  CInstanceLock instance;
  std::string error;
  if (!instance.Acquire(places.run_dir, &error)) {
    Log(LogLevel::kError, "%s", error.c_str());
    return kExitFailure;
  }
  Log(LogLevel::kNotice,
      "starting (PID %d): module %s, install directory %s, working directory %s, database %s",
      static_cast<int>(getpid()), places.module.c_str(),
      places.dirs.install_dir.empty() ? "(none)" : places.dirs.install_dir.c_str(),
      places.dirs.work_dir.c_str(), places.db.c_str());

  if (!Tolerate(PrepareModuleDirectories(places.dirs), service_mode)) return kExitFailure;

  CModuleLibrary module;
  if (!module.Load(places.module, &error)) {
    Log(LogLevel::kError, "%s", error.c_str());
    return kExitFailure;
  }

  CEventRecorder recorder;
  RecorderOptions recorder_options;
  recorder_options.retention.keep_days = options.retention.keep_days;
  recorder_options.retention.keep_rows = options.retention.keep_rows;
  recorder_options.retention.max_db_bytes = options.retention.max_db_size * 1024 * 1024;
  // Rows wait in the database until the stream has them.
  recorder_options.retention.keep_unforwarded = !options.forward.forward.empty();
  if (!recorder.Open(places.db, recorder_options, &error)) {
    Log(LogLevel::kError, "%s", error.c_str());
    return kExitFailure;
  }
  // Refused at start rather than a run that only records while the
  // administrator believes addresses are dropped.
  enforcement::CHostEnforcement enforcement;
  if (!enforcement.Start(options.enforce, places.db, &error)) {
    Log(LogLevel::kError, "%s", error.c_str());
    recorder.Close();
    return kExitFailure;
  }
  std::unique_ptr<forwarding::CForwarder> forwarder;
  if (!StartForwarding(options.forward, places.db, &recorder, &forwarder)) {
    enforcement.Stop();
    recorder.Close();
    return kExitFailure;
  }
  // Decisions block through the same enforcement as the module's requests.
  decisions::CEnforcementBlocker blocker(&enforcement);
  decisions::CHostDecisions decided;
  if (!decided.Start(options.decisions, options.enforce, places.db, &blocker, &error)) {
    Log(LogLevel::kError, "%s", error.c_str());
    StopForwarding(forwarder.get());
    enforcement.Stop();
    recorder.Close();
    return kExitFailure;
  }
  forwarding::CFleetBlocks fleet;
  if (!StartFleetBlocks(options, places.db, &enforcement, &fleet)) {
    decided.Stop();
    StopForwarding(forwarder.get());
    enforcement.Stop();
    recorder.Close();
    return kExitFailure;
  }
  CHostedFramework framework(&recorder, host, &enforcement);
  framework.ObserveEvents(&decided);
  framework.Register();

  std::vector<std::string> queue_names;
  for (const auto& queue : transport::kQueues) queue_names.push_back(queue.name);
  CHostMonitor monitor(queue_names, &recorder);
  // Set before init, cleared after fini (StopModule): the receivers report
  // only while they run.
  fwbase::SetReceiverObserver(&monitor);
  // Active blocks from the blocks table, through a connection of its own
  // (the scrape and the status run on other threads than enforcement).
  auto blocks = std::make_shared<enforcement::CBlockStore>();
  const bool blocks_open = blocks->Open(places.db, false, &error);
  if (blocks_open) {
    monitor.SetActiveBlocks([blocks] {
      std::vector<enforcement::BlockRow> rows;
      std::string why;
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      return blocks->Active(now, &rows, &why) ? static_cast<int64_t>(rows.size()) : -1;
    });
  }
  monitor.SetFailedBlocks([&enforcement] {
    return enforcement.Enabled() ? static_cast<int64_t>(enforcement.Stats().failing) : -1;
  });
  if (forwarder) {
    monitor.SetForwarding([f = forwarder.get()] {
      const forwarding::ForwarderStats stats = f->Stats();
      ForwardingFigures w;
      w.connected = stats.connected;
      w.last_error = stats.last_error;
      w.acked_seq = stats.acked_seq;
      w.lag_rows = stats.lag_rows;
      w.oldest_unacked_ms = stats.oldest_unacked_ms;
      w.published = stats.published;
      w.acked = stats.acked;
      w.duplicates = stats.duplicates;
      w.failures = stats.failures;
      return w;
    });
  }
  if (options.forward.fleet_blocks) {
    monitor.SetFleetBlocks([&fleet] {
      const forwarding::FleetBlockStats stats = fleet.Stats();
      FleetBlockFigures b;
      b.connected = stats.connected;
      b.published = stats.published;
      b.received = stats.received;
      b.applied = stats.applied;
      b.lifted = stats.lifted;
      for (int i = 0; i < forwarding::kFleetIgnoredKinds; ++i)
        b.ignored[forwarding::FleetIgnoredName(static_cast<forwarding::FleetIgnored>(i))] =
            stats.ignored[i];
      return b;
    });
  }
  CStatusPublisher status(&monitor, StatusPath(places.run_dir),
                          {options.enforce.backend, options.enforce.nft_table});
  // Declared before the metrics server: a shared listener stops before the
  // dashboard's handlers go.
  dashboard::CDashboardService dashboard;
  CMetricsServer metrics;
  dashboard::HealthSetup health;
  health.db_path = places.db;
  health.keep_days = options.retention.keep_days;
  health.keep_rows = options.retention.keep_rows;
  health.max_db_mib = options.retention.max_db_size;
  health.enforce_backend = options.enforce.backend;
  health.nft_table = options.enforce.nft_table;
  const bool dashboard_ready =
      dashboard.Prepare(options.dashboard, options.metrics.listen, health,
                        blocks_open ? blocks.get() : nullptr, &monitor, metrics.http());
  bool metrics_up = false;
  if (!options.metrics.listen.empty()) {
    if (metrics.Start(options.metrics.listen, &monitor, &error)) {
      Log(LogLevel::kInfo, "metrics on http://%s/metrics", options.metrics.listen.c_str());
      metrics_up = true;
    } else {
      Log(LogLevel::kError, "%s", error.c_str());
    }
  }
  if (dashboard_ready) dashboard.Start(metrics_up);

  CReloadHooks hooks;
  hooks.Add([&framework](const RunOptions& now) {
    framework.config().Set(now.host.warning_mask, now.host.block_timeout);
    service::SetLogLevel(LevelOf(now.host.log_level));
  });
  hooks.Add([&enforcement](const RunOptions& now) { enforcement.Reload(now.enforce); });
  hooks.Add([&decided](const RunOptions& now) { decided.Reload(now.decisions, now.enforce); });
  hooks.Add([&status](const RunOptions& now) {
    status.SetEnforcement({now.enforce.backend, now.enforce.nft_table});
  });

  if (!StartModule(module.realisation(), places, service_mode)) {
    manager.Stopping();
    StopModule(&module, &framework, &recorder);
    decided.Stop();
    fleet.Stop();
    StopForwarding(forwarder.get());
    return kExitFailure;
  }
  framework.clock().Touch();
  manager.Ready("running");

  const std::string ended = RunMainLoop(
      host, {&framework.clock(), &recorder, reread, hooks, &manager, &monitor, &status});
  Log(LogLevel::kNotice, "%s, stopping", ended.c_str());
  manager.Stopping();
  StopModule(&module, &framework, &recorder);
  decided.Stop();
  // The last blocks are published (or left for the next run) before
  // enforcement goes.
  fleet.Stop();
  // No request can arrive any more: the queued blocks reach the kernel.
  enforcement.Stop();
  StopForwarding(forwarder.get());
  Log(LogLevel::kNotice, "stopped");
  return 0;
}

}  // namespace host
