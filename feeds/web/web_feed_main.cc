// web-feed: the web-server filter for Linux. Follows ModSecurity's JSON audit
// log and nginx's access log and writes web interception records into
// "WebLogMessageQueue_V2" and sampled requests into "CollectionSharedMemory",
// as the module's readers expect them (audit_record.h, access_record.h).
//
// Each log is followed on a thread of its own, so that one full queue does
// not hold up the other. An empty path turns a log off. SIGTERM and SIGINT
// stop the feed after the record in hand; positions are saved per batch in
// the state directory.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "feeds/common/record_sink.h"
#include "feeds/common/state_directory.h"
#include "feeds/web/access_record.h"
#include "feeds/web/audit_record.h"
#include "feeds/web/log_source.h"
#include "platform/registry.h"
#include "service/log.h"
#include "service/program_options.h"
#include "transport/queue_catalogue.h"

namespace {

using service::LogLevel;

std::atomic<bool> g_stop{false};

void OnStopSignal(int) {
  g_stop.store(true);
  feeds::FileFollower::StopWaiting();
}

struct Options {
  std::string modsec_log = "/var/log/nginx/halvex-modsec-audit.json";
  std::string access_log = "/var/log/nginx/halvex-access.json";
  std::string access_format = "json";
  uint64_t sample = 1;
  int min_severity = webfeed::kDefaultMaxSeverity;
  std::string state_dir = "/var/lib/halvex/feeds";
  unsigned poll_interval_ms = 250;
  bool once = false;
  std::string log_level = "notice";
};

// One log with its queue, its sink and the source that feeds them.
struct Feed {
  explicit Feed(const std::string& state_dir) : state(state_dir) {}
  std::string queue_name;
  // A state directory object per thread, as the class asks.
  feeds::StateDirectory state;
  uint64_t block_size = 0;
  feeds::CQueueWriterTarget queue;
  std::unique_ptr<feeds::StopFlagPause> pause;
  std::unique_ptr<feeds::RecordSink> sink;
  std::unique_ptr<webfeed::LogSource> source;
};

service::RateLimitedLog g_reports(std::chrono::seconds(60));

feeds::Reporter ReporterFor(const std::string& label) {
  return [label](const std::string& key, const std::string& text) {
    g_reports.Log(LogLevel::kWarning, label + ":" + key, "%s", text.c_str());
  };
}

// Opens the queue of `feed`; false (reported) when it cannot be opened.
bool OpenQueue(Feed* feed, const transport::QueueDescription& queue, const std::string& label,
               uint64_t sample, bool start_at_end, size_t max_line_bytes,
               webfeed::Converter converter, const std::string& path) {
  const std::string lock_directory = transport::LockDirectory(queue.lock_directory);
  // The reader needs the directory too; creating it lets the feed start first.
  platform::EnsureDirectory(lock_directory, 0770);
  std::string error;
  if (!feed->queue.Open(queue.name, queue.block_size, lock_directory, &error)) {
    service::Log(LogLevel::kError, "cannot open the queue %s: %s", queue.name, error.c_str());
    return false;
  }
  feed->queue_name = queue.name;
  feed->pause = std::make_unique<feeds::StopFlagPause>(&g_stop);
  feed->sink =
      std::make_unique<feeds::RecordSink>(&feed->queue, feed->pause.get(), ReporterFor(label));
  webfeed::LogSource::Settings settings;
  settings.label = label;
  settings.path = path;
  settings.max_line_bytes = max_line_bytes;
  settings.sample = sample;
  settings.start_at_end = start_at_end;
  feed->source = std::make_unique<webfeed::LogSource>(
      settings, std::move(converter), feed->sink.get(), &feed->state, ReporterFor(label));
  feed->source->Restore();
  return true;
}

// Follows one log until stopped, or with --once until it has nothing new.
void Run(Feed* feed, const Options& options) {
  while (!g_stop.load()) {
    bool stopped = false;
    if (feed->source->Step(&stopped) > 0 && !stopped) continue;
    if (stopped || options.once) break;
    feed->source->Wait(feeds::FileFollower::kSafetyPoll,
                       std::chrono::milliseconds(options.poll_interval_ms));
  }
}

void Summarise(const Feed& feed) {
  const webfeed::LogSource::Counters& c = feed.source->counters();
  service::Log(LogLevel::kInfo,
               "%s %s: %llu lines, %llu records, %llu written to %s, %llu bad lines",
               feed.source->settings().label.c_str(), feed.source->settings().path.c_str(),
               static_cast<unsigned long long>(c.lines), static_cast<unsigned long long>(c.records),
               static_cast<unsigned long long>(c.written), feed.queue_name.c_str(),
               static_cast<unsigned long long>(c.bad));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "web-feed: ModSecurity's audit log and nginx's access log into the agent's web "
      "and collection queues"};
  Options options;
  app.add_option("--modsec-log", options.modsec_log,
                 "ModSecurity audit log (SecAuditLogFormat JSON, Serial); empty: none")
      ->capture_default_str();
  app.add_option("--access-log", options.access_log, "nginx access log; empty: none")
      ->capture_default_str();
  app.add_option("--access-format", options.access_format,
                 "access log format: json (the shipped halvex_json) or combined")
      ->check(CLI::IsMember({"json", "combined"}))
      ->capture_default_str();
  app.add_option("--sample", options.sample, "write one access-log request in N (1: all)")
      ->check(CLI::Range(uint64_t{1}, uint64_t{1} << 32))
      ->capture_default_str();
  app.add_option("--min-severity", options.min_severity,
                 "a match of this ModSecurity severity or worse makes an event "
                 "(0 emergency .. 2 critical .. 5 notice), besides interceptions and the "
                 "anomaly threshold")
      ->check(CLI::Range(0, 7))
      ->capture_default_str();
  app.add_option("--state-dir", options.state_dir, "where the positions in the logs are kept")
      ->capture_default_str();
  app.add_option(
         "--poll-interval", options.poll_interval_ms,
         "pause between looks at a log with nothing new where inotify is not available, in "
         "milliseconds (elsewhere a change wakes the feed, and it looks at least every 5 s)")
      ->check(CLI::Range(1u, 60000u))
      ->capture_default_str();
  app.add_flag("--once", options.once,
               "read what the logs hold now (from the saved position, else from the start), "
               "write the records and exit");
  app.add_option("--log-level", options.log_level, "error, warning, notice, info or debug")
      ->check(CLI::IsMember({"error", "warning", "notice", "info", "debug"}))
      ->capture_default_str();
  service::AddStandardOptions(app, service::ProgramSpec{"web-feed", {"web_feed"}});
  if (const std::optional<int> status = service::ParseCommandLine(app, argc, argv)) return *status;

  LogLevel level = LogLevel::kNotice;
  service::ParseLogLevel(options.log_level, &level);
  service::InitLog("web-feed", level);
  webfeed::AccessFormat format = webfeed::AccessFormat::kJson;
  webfeed::ParseAccessFormat(options.access_format, &format);
  if (options.modsec_log.empty() && options.access_log.empty()) {
    service::Log(LogLevel::kError, "neither --modsec-log nor --access-log names a log");
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  feeds::StateDirectory state(options.state_dir);
  std::string error;
  if (!state.Prepare(&error)) {
    service::Log(LogLevel::kError, "state directory %s: %s", options.state_dir.c_str(),
                 error.c_str());
    return 1;
  }
  // Following, a log without a saved position is read from its end: a site's
  // history is not news. --once reads it whole.
  const bool start_at_end = !options.once;
  std::vector<std::unique_ptr<Feed>> feeds;
  for (const std::string* path : {&options.modsec_log, &options.access_log}) {
    if (path->empty()) continue;
    if (access(path->c_str(), R_OK) != 0) {
      if (options.once) {
        service::Log(LogLevel::kError, "cannot read %s", path->c_str());
        return 1;
      }
      service::Log(LogLevel::kNotice, "%s cannot be read yet; waiting for it", path->c_str());
    }
  }
  if (!options.modsec_log.empty()) {
    auto feed = std::make_unique<Feed>(options.state_dir);
    const int min_severity = options.min_severity;
    webfeed::Converter converter = [min_severity](const std::string& line, std::string* record) {
      switch (webfeed::ConvertAuditDocument(line, min_severity, record)) {
        case webfeed::AuditOutcome::kRecord:
          return webfeed::Conversion::kRecord;
        case webfeed::AuditOutcome::kBelowLevel:
          return webfeed::Conversion::kNone;
        case webfeed::AuditOutcome::kBad:
          break;
      }
      return webfeed::Conversion::kBad;
    };
    // An audit document carries every request header and rule message.
    if (!OpenQueue(feed.get(), *transport::FindQueue(transport::kWebQueueName), "audit log", 1,
                   start_at_end, 1 << 20, converter, options.modsec_log)) {
      return 1;
    }
    feeds.push_back(std::move(feed));
  }
  if (!options.access_log.empty()) {
    auto feed = std::make_unique<Feed>(options.state_dir);
    webfeed::Converter converter = [format](const std::string& line, std::string* record) {
      return webfeed::ConvertAccessLine(line, format, record) ? webfeed::Conversion::kRecord
                                                              : webfeed::Conversion::kBad;
    };
    // A line may carry a request body of up to kMaxParamTextBytes, escaped.
    if (!OpenQueue(feed.get(), *transport::FindQueue(transport::kCollectionQueueName), "access log",
                   options.sample, start_at_end, 512 * 1024, converter, options.access_log)) {
      return 1;
    }
    feeds.push_back(std::move(feed));
  }

  std::vector<std::thread> threads;
  for (auto& feed : feeds) threads.emplace_back(Run, feed.get(), std::cref(options));
  for (std::thread& thread : threads) thread.join();
  for (const auto& feed : feeds) Summarise(*feed);
  return 0;
}
