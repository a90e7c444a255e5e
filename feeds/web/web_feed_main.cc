// web-feed: the web-server filter for Linux. Follows ModSecurity's JSON audit
// log and nginx's access log and writes web interception records into
// "WebLogMessageQueue_V2" and sampled requests into "CollectionSharedMemory",
// as the module's readers expect them (audit_record.h, access_record.h).
//
// Each log is followed on a thread of its own, so that one full queue does
// not hold up the other. An empty path turns a log off. SIGTERM and SIGINT
// stop the feed after the record in hand; positions are saved per batch in
// the state directory.
//
// Every access-log line also goes through the CC detector (cc_detector.h),
// before sampling: a source over the limit gets one web record, written from
// the access log's thread into the web queue, which the audit log's thread
// writes too (one process's threads share the queue's file lock, so the two
// take turns under a mutex).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "feeds/common/record_sink.h"
#include "feeds/common/state_directory.h"
#include "feeds/web/access_record.h"
#include "feeds/web/audit_record.h"
#include "feeds/web/cc_detector.h"
#include "feeds/web/client_address.h"
#include "feeds/web/host_names.h"
#include "feeds/web/log_source.h"
#include "platform/mutex.h"
#include "platform/registry.h"
#include "service/log.h"
#include "service/program_options.h"
#include "transport/queue_catalogue.h"

namespace {

using service::LogLevel;

// Goes from false to true and is not reset. The Run loops read it and each StopFlagPause is given
// its address, so one store reaches both log threads.
std::atomic<bool> g_stop{false};

// Runs in signal context, so it must stay this small: no logging, locks or allocation. The flag is
// stored before StopWaiting, so that a thread leaving its wait finds it true in Run's loop
// condition; in the other order it could look too early and wait again.
void OnStopSignal(int) {
  g_stop.store(true);
  feeds::FileFollower::StopWaiting();
}

// The defaults the command line starts from. capture_default_str reads them for the help text as
// each option is added, so a default is changed here alone. The log threads later read the parsed
// object through a const reference, so nothing may write to it once they run.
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
  std::vector<std::string> trusted_proxy;
  std::vector<std::string> server_name;
  size_t max_hosts = 1000;
  uint32_t cc_rate = 100;
  uint32_t cc_window = 10;
  size_t cc_table = 65536;
  uint32_t cc_ipv6_prefix = 64;
  std::vector<std::string> cc_exempt;
  bool monitor = false;
};

// A queue that the threads of this process write in turn.
class SharedQueue : public feeds::IRecordQueue {
 public:
  // May be called again for a queue already open: the audit log and the CC detector both ask for
  // the web queue, and the second call returns at open_. A failure leaves open_ false, so a
  // further call would try anew.
  bool Open(const transport::QueueDescription& queue) {
    platform::MutexLock lock(&mutex_);
    if (open_) return true;
    const std::string lock_directory = transport::LockDirectory(queue.lock_directory);
    // The reader needs the directory too; creating it lets the feed start first.
    platform::EnsureDirectory(lock_directory, 0770);
    std::string error;
    if (!target_.Open(queue.name, queue.block_size, lock_directory, &error)) {
      service::Log(LogLevel::kError, "cannot open the queue %s: %s", queue.name, error.c_str());
      return false;
    }
    open_ = true;
    return true;
  }
  // Holds the mutex for one record, so the records of two threads follow each other whole. Waiting
  // for room in a full queue must stay outside this lock, or one thread's wait would hold up the
  // other.
  transport::AppendResult Append(const std::string& record) override {
    platform::MutexLock lock(&mutex_);
    return target_.Append(record);
  }
  void Signal() override {
    platform::MutexLock lock(&mutex_);
    target_.Signal();
  }

 private:
  platform::Mutex mutex_;
  feeds::CQueueWriterTarget target_ GUARDED_BY(mutex_);
  bool open_ GUARDED_BY(mutex_) = false;
};

// One log with its queue, its sink and the source that feeds them.
struct Feed {
  // The source borrows `sink` and `state`, and the sink borrows `pause`, so the borrowed members
  // are declared first: members are destroyed in reverse order, the source before what it points
  // to. Their addresses must not change either; main keeps each Feed on the heap, so growing its
  // vector does not move one.
  explicit Feed(const std::string& state_dir) : state(state_dir) {}
  std::string queue_name;
  // A state directory object per thread, as the class asks.
  feeds::StateDirectory state;
  std::unique_ptr<feeds::StopFlagPause> pause;
  std::unique_ptr<feeds::RecordSink> sink;
  std::unique_ptr<webfeed::LogSource> source;
};

service::RateLimitedLog g_reports(std::chrono::seconds(60));

// The label becomes part of the key, so a bad line is reported under "audit log:bad" or "access
// log:bad" and the two logs do not share a key. The text is passed as an argument of "%s", not as
// the format, because it may hold a path with a percent sign.
feeds::Reporter ReporterFor(const std::string& label) {
  return [label](const std::string& key, const std::string& text) {
    g_reports.Log(LogLevel::kWarning, label + ":" + key, "%s", text.c_str());
  };
}

// Opens the queue of `feed`; false (reported) when it cannot be opened.
bool OpenQueue(Feed* feed, SharedQueue* target, const transport::QueueDescription& queue,
               const std::string& label, uint64_t sample, bool start_at_end, size_t max_line_bytes,
               webfeed::Converter converter, const std::string& path) {
  // The queue comes first, so on false the feed still has no sink and no source and must not be
  // given to Run.
  if (!target->Open(queue)) return false;
  feed->queue_name = queue.name;
  feed->pause = std::make_unique<feeds::StopFlagPause>(&g_stop);
  feed->sink = std::make_unique<feeds::RecordSink>(target, feed->pause.get(), ReporterFor(label));
  webfeed::LogSource::Settings settings;
  settings.label = label;
  settings.path = path;
  settings.max_line_bytes = max_line_bytes;
  settings.sample = sample;
  settings.start_at_end = start_at_end;
  feed->source = std::make_unique<webfeed::LogSource>(
      settings, std::move(converter), feed->sink.get(), &feed->state, ReporterFor(label));
  // Done before the feed's thread exists, so the first Step already starts from the saved position
  // and the follower is not touched by two threads at once.
  feed->source->Restore();
  return true;
}

// Follows one log until stopped, or with --once until it has nothing new.
void Run(Feed* feed, const Options& options) {
  // A Step that read something is followed by the next at once, so a backlog is worked off batch
  // by batch without waiting. A Step that read nothing ends the loop with --once and otherwise
  // leads to a wait. A stop reported by the sink ends it in both modes, even if lines were handed
  // out.
  while (!g_stop.load()) {
    bool stopped = false;
    if (feed->source->Step(&stopped) > 0 && !stopped) continue;
    if (stopped || options.once) break;
    feed->source->Wait(feeds::FileFollower::kSafetyPoll,
                       std::chrono::milliseconds(options.poll_interval_ms));
  }
}

// Reads the counters without a lock, so it may be called only after the feed's thread has been
// joined.
void Summarise(const Feed& feed) {
  const webfeed::LogSource::Counters& c = feed.source->counters();
  service::Log(LogLevel::kInfo,
               "%s %s: %llu lines, %llu records, %llu written to %s, %llu bad lines "
               "(%llu too long)",
               feed.source->settings().label.c_str(), feed.source->settings().path.c_str(),
               static_cast<unsigned long long>(c.lines), static_cast<unsigned long long>(c.records),
               static_cast<unsigned long long>(c.written), feed.queue_name.c_str(),
               static_cast<unsigned long long>(c.bad), static_cast<unsigned long long>(c.overlong));
}

// "N" or "N/s".
CLI::Validator PerSecond() {
  return CLI::Validator(
      [](std::string& text) {
        // Edits the option's text in place: "100/s" has 5 characters and is cut to the 3 of "100".
        // A bare "/s" is too short for the test and stays, to be refused later as no number. The
        // empty string returned is how a CLI11 validator reports success.
        if (text.size() > 2 && text.compare(text.size() - 2, 2, "/s") == 0)
          text.resize(text.size() - 2);
        return std::string();
      },
      "", "");
}

CLI::Validator Cidr() {
  return CLI::Validator(
      [](std::string& text) {
        // Parsed into a throwaway object just to learn whether Add takes the text; its reason
        // becomes CLI11's error message, and an empty string means valid.
        webfeed::AddressPrefixes prefixes;
        std::string why;
        return prefixes.Add(text, &why) ? std::string() : why;
      },
      "", "");
}

webfeed::AddressPrefixes PrefixesOf(const std::vector<std::string>& texts) {
  webfeed::AddressPrefixes prefixes;
  std::string why;
  for (const std::string& text : texts) prefixes.Add(text, &why);  // checked by Cidr()
  return prefixes;
}

// The access log's lines: requests into collection records, and every
// request through the CC detector, whose reports go to `cc_sink`.
class AccessConverter {
 public:
  // The detector's second argument is 64 random bits made from two 32-bit draws. The
  // multiplication copies the first draw into both halves, and the second then changes the low
  // half: draws 1 and 2 give 0x100000001, then 0x100000003. `cc_sink` is kept as a plain pointer
  // and may be null, which turns flood counting off.
  AccessConverter(const Options& options, webfeed::AccessFormat format, feeds::RecordSink* cc_sink)
      : format_(format),
        trusted_(PrefixesOf(options.trusted_proxy)),
        exempt_(PrefixesOf(options.cc_exempt)),
        hosts_(options.server_name, options.max_hosts, ReporterFor("access log")),
        detector_(webfeed::CcDetector::Settings{options.cc_rate, options.cc_window,
                                                options.cc_table, options.cc_ipv6_prefix},
                  std::random_device{}() * 0x100000001ULL ^ std::random_device{}()),
        monitor_(options.monitor),
        once_(options.once),
        cc_sink_(cc_sink) {}

  // Fills request_ from the line, and the steps after it read it from there, so one converter must
  // serve one thread. A bad line returns before anything is counted.
  webfeed::Conversion operator()(const std::string& line, std::string* record) {
    const webfeed::AccessRead read = webfeed::ReadAccessLine(line, format_, trusted_, &request_);
    if (read == webfeed::AccessRead::kBad) return webfeed::Conversion::kBad;
    // Comes before the kNoTarget return, so a request that makes no collection record still counts
    // towards a flood. Fold runs after that return, so such a request takes none of the host name
    // slots.
    CountForFloods();
    if (read == webfeed::AccessRead::kNoTarget) return webfeed::Conversion::kNone;
    *record =
        webfeed::CollectionRecordOf(request_, hosts_.Fold(request_.host, request_.server_name));
    return webfeed::Conversion::kRecord;
  }

  const webfeed::CcDetector& detector() const { return detector_; }

 private:
  void CountForFloods() {
    webfeed::Ip16 address;
    // The order matters: the null test spares all the work when the detector is off, and ParseIp
    // must have filled `address` before the exempt prefixes are asked about it. A client whose
    // text is not an IP address is not counted.
    if (cc_sink_ == nullptr || request_.addresses.trusted_client ||
        !webfeed::ParseIp(request_.addresses.client, &address) || exempt_.Contains(address)) {
      return;
    }
    // The line's own time is preferred, so a replayed log is judged by when its requests came and
    // not by how fast they are read. Only a negative time_ms falls back to the system clock; 0 is
    // taken as a time.
    const int64_t now_ms = request_.time_ms >= 0
                               ? request_.time_ms
                               : std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    uint32_t requests = 0;
    // False ends the matter for this request. On true, `requests` holds the number that both the
    // log message and the record show.
    if (!detector_.Count(address, now_ms, &requests)) return;
    // Every flood of a replay (--once) is a line of its output; following,
    // a crowd of flooding sources must not flood the journal: the events
    // hold them all.
    const char* mode = monitor_ ? " (monitor: reported only)" : "";
    if (once_) {
      service::Log(LogLevel::kNotice, "request flood from %s: %u requests in %u s%s",
                   request_.addresses.client.c_str(), requests, detector_.settings().window_seconds,
                   mode);
    } else {
      g_reports.Log(
          LogLevel::kNotice, "access log:flood", "request flood from %s: %u requests in %u s%s",
          request_.addresses.client.c_str(), requests, detector_.settings().window_seconds, mode);
    }
    // A stop while the web queue is full loses this report only.
    cc_sink_->Write(
        webfeed::CcRecordOf(request_, requests, detector_.settings(), monitor_, now_ms));
  }

  webfeed::AccessFormat format_;
  webfeed::AddressPrefixes trusted_, exempt_;
  webfeed::HostNames hosts_;
  webfeed::CcDetector detector_;
  bool monitor_;
  bool once_;
  // Borrowed from main, and null when --cc-rate is 0.
  feeds::RecordSink* cc_sink_;
  webfeed::AccessRequest request_;  // of the line in hand
};

}  // namespace

// Sets up in a fixed order: options, log, signal handlers, state directory, queues, and threads
// last, so each failure can still return without a thread to stop. Returns 2 when no log is named,
// 1 when the state directory, a log needed by --once or a queue fails, and 0 after the threads
// have ended.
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
  // Applies to converted records, not lines: with 10, the 1st, 11th and 21st records are written.
  // Lines without a target make no record and do not move this count.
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
  // Checked while the command line is parsed, so a malformed prefix ends the program before a
  // queue or the state directory is touched. PrefixesOf relies on this when it ignores the result
  // of Add.
  app.add_option("--trusted-proxy", options.trusted_proxy,
                 "a proxy (address or CIDR, repeatable) whose X-Forwarded-For names the client: "
                 "the client is the right-most hop no trusted proxy holds; from anyone else the "
                 "header is shown, never believed (default: none)")
      ->type_name("CIDR")
      ->check(Cidr());
  app.add_option("--server-name", options.server_name,
                 "a host name the site serves (repeatable; \"*.example.com\" for the names "
                 "below): requests for any other Host share the baselines of the server's name. "
                 "Default: the names nginx logs as $server_name")
      ->type_name("NAME");
  app.add_option("--max-hosts", options.max_hosts,
                 "distinct host names the access log may bring at most; further ones share one "
                 "baseline, reported once")
      ->check(CLI::Range(size_t{1}, size_t{1} << 20))
      ->capture_default_str();
  // CLI11 puts a transform ahead of the checks, so "/s" is already gone when Range reads the
  // number.
  app.add_option("--cc-rate", options.cc_rate,
                 "CC detector: a source address with more than N requests per second, sustained "
                 "over --cc-window, is reported as a CC attack, once per window (0: off)")
      ->type_name("N/s")
      ->transform(PerSecond())
      ->check(CLI::Range(0u, 1000000u))
      ->capture_default_str();
  app.add_option("--cc-window", options.cc_window, "CC detector: the sliding window, in seconds")
      ->check(CLI::Range(1u, 3600u))
      ->capture_default_str();
  app.add_option("--cc-table", options.cc_table,
                 "CC detector: source addresses tracked at most (the least recently seen "
                 "dropped first)")
      ->check(CLI::Range(size_t{8}, size_t{1} << 24))
      ->capture_default_str();
  app.add_option("--cc-ipv6-prefix", options.cc_ipv6_prefix,
                 "CC detector: IPv6 sources count per prefix of this length (128: per address), "
                 "since one host may send each request from another address of its /64")
      ->check(CLI::Range(1u, 128u))
      ->capture_default_str();
  app.add_option("--cc-exempt", options.cc_exempt,
                 "CC detector: never report this address or CIDR (repeatable; trusted proxies "
                 "are never reported)")
      ->type_name("CIDR")
      ->check(Cidr());
  app.add_flag("--monitor", options.monitor,
               "report request floods as let through (web type 20, result 1), never as a CC "
               "attack (type 0) that the host may ban");
  app.add_option("--log-level", options.log_level, "error, warning, notice, info or debug")
      ->check(CLI::IsMember({"error", "warning", "notice", "info", "debug"}))
      ->capture_default_str();
  service::AddStandardOptions(app, service::ProgramSpec{"web-feed", {"web_feed"}});
  // A value here is an exit status and ends the program; an empty optional means carry on.
  if (const std::optional<int> status = service::ParseCommandLine(app, argc, argv)) return *status;

  LogLevel level = LogLevel::kNotice;
  // The result can be ignored: IsMember has already limited the names, and `level` holds a usable
  // value beforehand. The same goes for the access format below.
  service::ParseLogLevel(options.log_level, &level);
  service::InitLog("web-feed", level);
  webfeed::AccessFormat format = webfeed::AccessFormat::kJson;
  webfeed::ParseAccessFormat(options.access_format, &format);
  if (options.modsec_log.empty() && options.access_log.empty()) {
    service::Log(LogLevel::kError, "neither --modsec-log nor --access-log names a log");
    return 2;
  }

  // Zero-initialised, so sa_flags lacks SA_RESTART and a blocking call that a signal interrupts
  // can fail with EINTR instead of being resumed.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  // Installed before the queues are opened and the threads start: a signal during set-up then only
  // sets the flag, and Run finds it true and returns without a Step.
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  // Used only to prepare the directory; each Feed makes an object of its own on the same path for
  // its thread.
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
  // Both paths are looked at before either queue is opened, so --once fails on an unreadable
  // second log before a record of the first is written. Without --once a missing file is no error,
  // since nginx may create it later.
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
  // Declared outside the block below because the audit converter holds it by reference and runs on
  // a thread that outlives that block.
  const webfeed::AddressPrefixes trusted = PrefixesOf(options.trusted_proxy);
  SharedQueue web_queue, collection_queue;
  const transport::QueueDescription& web = *transport::FindQueue(transport::kWebQueueName);
  if (!options.modsec_log.empty()) {
    auto feed = std::make_unique<Feed>(options.state_dir);
    const int min_severity = options.min_severity;
    // A match below the level becomes kNone, so it counts as a line but neither as a record nor as
    // a bad line. kBad leaves the switch for the return at the end, which also covers a value
    // outside the three cases.
    webfeed::Converter converter = [min_severity, &trusted](const std::string& line,
                                                            std::string* record) {
      switch (webfeed::ConvertAuditDocument(line, min_severity, record, trusted)) {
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
    if (!OpenQueue(feed.get(), &web_queue, web, "audit log", 1, start_at_end, 1 << 20, converter,
                   options.modsec_log)) {
      return 1;
    }
    feeds.push_back(std::move(feed));
  }
  // The CC detector's reports, from the access log's thread.
  feeds::StopFlagPause cc_pause(&g_stop);
  // Kept in main's scope, since AccessConverter holds only a plain pointer and uses it until the
  // access log's thread is joined.
  std::unique_ptr<feeds::RecordSink> cc_sink;
  // std::function copies its callable, so the lambda below captures this shared pointer: all
  // copies then use one detector and one set of host names, and main can still read the detector's
  // counters at the end.
  std::shared_ptr<AccessConverter> access;
  if (!options.access_log.empty()) {
    if (options.cc_rate > 0) {
      // Needed when the audit log is off, as nothing else has opened the web queue then; otherwise
      // it returns at once.
      if (!web_queue.Open(web)) return 1;
      cc_sink = std::make_unique<feeds::RecordSink>(&web_queue, &cc_pause, ReporterFor("CC"));
    }
    auto feed = std::make_unique<Feed>(options.state_dir);
    access = std::make_shared<AccessConverter>(options, format, cc_sink.get());
    webfeed::Converter converter = [access](const std::string& line, std::string* record) {
      return (*access)(line, record);
    };
    // A line may carry a request body of up to kMaxParamTextBytes, escaped.
    if (!OpenQueue(feed.get(), &collection_queue,
                   *transport::FindQueue(transport::kCollectionQueueName), "access log",
                   options.sample, start_at_end, 512 * 1024, converter, options.access_log)) {
      return 1;
    }
    feeds.push_back(std::move(feed));
  }

  std::vector<std::thread> threads;
  // The vector no longer grows, and the Feed objects and `options` live until after the joins, so
  // the pointers and the reference given to the threads stay valid.
  for (auto& feed : feeds) threads.emplace_back(Run, feed.get(), std::cref(options));
  // All threads are joined before the first summary, because the counters are plain integers that
  // the threads change without a lock.
  for (std::thread& thread : threads) thread.join();
  for (const auto& feed : feeds) Summarise(*feed);
  // Both are tested because `access` also exists with the detector off, when its counters would
  // say nothing.
  if (access != nullptr && cc_sink != nullptr) {
    const webfeed::CcDetector::Counters& c = access->detector().counters();
    service::Log(LogLevel::kInfo,
                 "CC detector: %llu requests counted, %llu floods reported, %llu sources dropped "
                 "from a full table",
                 static_cast<unsigned long long>(c.requests),
                 static_cast<unsigned long long>(c.reports),
                 static_cast<unsigned long long>(c.evicted));
  }
  return 0;
}
