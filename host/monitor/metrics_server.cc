#include "host/monitor/metrics_server.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <vector>

#include "host/monitor/host_monitor.h"

namespace host {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily Family(const char* name, const char* help, MetricType type) {
  MetricFamily family;
  family.name = name;
  family.help = help;
  family.type = type;
  return family;
}

ClientMetric Sample(MetricType type, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  if (type == MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  return metric;
}

}  // namespace

// The forwarder's families; `gauge` and `counter` add one to the output.
template <typename AddGauge, typename AddCounter>
void AddForwarding(const ForwardingFigures& w, AddGauge gauge, AddCounter counter) {
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const double age = w.lag_rows > 0 && w.oldest_unacked_ms > 0
                         ? std::max<int64_t>(0, now_ms - w.oldest_unacked_ms) / 1000.0
                         : 0;
  gauge("halvex_forward_connected", "1 while the forwarder is connected to the NATS servers")
      .metric.push_back(Sample(MetricType::Gauge, w.connected ? 1 : 0));
  gauge("halvex_forward_acknowledged_seq", "Every row up to this seq is in the fleet's stream")
      .metric.push_back(Sample(MetricType::Gauge, static_cast<double>(w.acked_seq)));
  gauge("halvex_forward_lag_rows", "Rows recorded and not yet acknowledged by the stream")
      .metric.push_back(Sample(MetricType::Gauge, static_cast<double>(w.lag_rows)));
  gauge("halvex_forward_oldest_unacknowledged_age_seconds",
        "How long ago the oldest row not yet acknowledged was recorded; 0: none")
      .metric.push_back(Sample(MetricType::Gauge, age));
  counter("halvex_forward_messages_published_total",
          "Messages handed to the NATS library, resends included")
      .metric.push_back(Sample(MetricType::Counter, static_cast<double>(w.published)));
  counter("halvex_forward_messages_acknowledged_total",
          "Acknowledgements from the stream, duplicates included")
      .metric.push_back(Sample(MetricType::Counter, static_cast<double>(w.acked)));
  counter("halvex_forward_duplicates_total",
          "Acknowledgements saying the stream already had the message")
      .metric.push_back(Sample(MetricType::Counter, static_cast<double>(w.duplicates)));
  counter("halvex_forward_failures_total",
          "Times the forwarder went back to the acknowledged seq after a failure")
      .metric.push_back(Sample(MetricType::Counter, static_cast<double>(w.failures)));
}

// The fleet blocks' families.
template <typename AddGauge, typename AddCounter>
void AddFleetBlocks(const FleetBlockFigures& b, AddGauge gauge, AddCounter counter) {
  gauge("halvex_fleet_blocks_connected",
        "1 while the fleet blocks' consumer is connected to the NATS servers")
      .metric.push_back(Sample(MetricType::Gauge, b.connected ? 1 : 0));
  counter("halvex_fleet_blocks_published_total",
          "This host's blocks and unblocks published to the fleet")
      .metric.push_back(Sample(MetricType::Counter, static_cast<double>(b.published)));
  counter("halvex_fleet_blocks_received_total", "Fleet block messages of other hosts read")
      .metric.push_back(Sample(MetricType::Counter, static_cast<double>(b.received)));
  MetricFamily& applied = counter("halvex_fleet_blocks_applied_total",
                                  "Blocks and unblocks of other hosts carried out here");
  applied.metric.push_back(
      Sample(MetricType::Counter, static_cast<double>(b.applied), {{"kind", "block"}}));
  applied.metric.push_back(
      Sample(MetricType::Counter, static_cast<double>(b.lifted), {{"kind", "unblock"}}));
  MetricFamily& ignored = counter("halvex_fleet_blocks_ignored_total",
                                  "Fleet block messages of other hosts not applied, by reason");
  for (const auto& [reason, n] : b.ignored)
    ignored.metric.push_back(
        Sample(MetricType::Counter, static_cast<double>(n), {{"reason", reason}}));
}

class CMetricsCollector {
 public:
  explicit CMetricsCollector(const CHostMonitor* monitor) : monitor_(monitor) {}

  std::vector<MetricFamily> Collect() const {
    const HostFigures f = monitor_->Take();
    std::vector<MetricFamily> out;
    // The families are filled through references into `out`: room for all
    // of them, so that no push_back moves them.
    out.reserve(48);
    auto counter = [&](const char* name, const char* help) -> MetricFamily& {
      out.push_back(Family(name, help, MetricType::Counter));
      return out.back();
    };
    auto gauge = [&](const char* name, const char* help) -> MetricFamily& {
      out.push_back(Family(name, help, MetricType::Gauge));
      return out.back();
    };

    gauge("halvex_host_start_time_seconds", "When the running host started (Unix time)")
        .metric.push_back(Sample(MetricType::Gauge, f.started_ms / 1000.0));

    MetricFamily& taken = counter("halvex_queue_records_taken_total",
                                  "Records the module's receivers took from each queue");
    MetricFamily& failed = counter("halvex_queue_records_failed_total",
                                   "Records whose processing failed (threw), per queue");
    MetricFamily& waiting =
        gauge("halvex_queue_waiting_records", "Records waiting in each queue (its header's count)");
    MetricFamily& dropped = counter("halvex_records_dropped_total",
                                    "Records and rows dropped, per queue or table and reason");
    MetricFamily time =
        Family("halvex_record_processing_seconds",
               "Time the module took per record, per queue (take excluded)", MetricType::Histogram);
    for (const QueueFigures& q : f.queues) {
      const std::vector<ClientMetric::Label> label = {{"queue", q.name}};
      taken.metric.push_back(Sample(MetricType::Counter, q.taken, label));
      failed.metric.push_back(Sample(MetricType::Counter, q.failed, label));
      waiting.metric.push_back(Sample(MetricType::Gauge, q.waiting, label));
      for (const auto& [reason, n] : q.dropped)
        dropped.metric.push_back(
            Sample(MetricType::Counter, n, {{"queue", q.name}, {"reason", reason}}));
      ClientMetric h;
      h.label = label;
      uint64_t cumulative = 0;
      for (size_t b = 0; b < q.buckets.size(); ++b) {
        cumulative += q.buckets[b];
        ClientMetric::Bucket bucket;
        bucket.cumulative_count = cumulative;
        bucket.upper_bound = b < kProcessingBuckets.size()
                                 ? kProcessingBuckets[b]
                                 : std::numeric_limits<double>::infinity();
        h.histogram.bucket.push_back(bucket);
      }
      h.histogram.sample_count = cumulative;
      h.histogram.sample_sum = q.seconds;
      time.metric.push_back(std::move(h));
    }
    out.push_back(std::move(time));
    dropped.metric.push_back(Sample(MetricType::Counter, f.recorder.dropped,
                                    {{"reason", "write_failed"}, {"table", "any"}}));

    const RecorderStats& r = f.recorder;
    MetricFamily& rows = counter("halvex_recorder_rows_total", "Rows written, per table");
    MetricFamily& stored = gauge("halvex_recorder_rows_stored", "Rows in the database, per table");
    for (size_t t = 0; t < AllTables().size(); ++t) {
      const std::vector<ClientMetric::Label> label = {{"table", SchemaOf(AllTables()[t]).name}};
      if (t < r.rows_written.size())
        rows.metric.push_back(Sample(MetricType::Counter, r.rows_written[t], label));
      if (t < r.rows_stored.size())
        stored.metric.push_back(Sample(MetricType::Gauge, r.rows_stored[t], label));
    }
    gauge("halvex_recorder_pending_rows", "Rows waiting for the database writer")
        .metric.push_back(Sample(MetricType::Gauge, r.pending));
    counter("halvex_recorder_full_waits_total",
            "Times a receiver waited because the writer's list was full")
        .metric.push_back(Sample(MetricType::Counter, r.waits));
    gauge("halvex_recorder_write_blocked",
          "1 while the database cannot take rows (disk full, I/O error): the receivers wait and "
          "the queues hold the records")
        .metric.push_back(Sample(MetricType::Gauge, r.write_blocked ? 1 : 0));
    counter("halvex_recorder_write_retries_total",
            "Batches tried again because the database could not take them")
        .metric.push_back(Sample(MetricType::Counter, r.write_retries));
    counter("halvex_recorder_batches_total", "Transactions the writer committed")
        .metric.push_back(Sample(MetricType::Counter, r.batches));
    counter("halvex_recorder_rows_removed_total", "Rows removed by retention")
        .metric.push_back(Sample(MetricType::Counter, r.rows_removed));
    counter("halvex_recorder_checkpoints_total", "Checkpoints of the write-ahead log")
        .metric.push_back(Sample(MetricType::Counter, r.checkpoints));
    if (r.retention.used_bytes >= 0)
      gauge("halvex_recorder_used_bytes", "Space the rows take in the database file")
          .metric.push_back(Sample(MetricType::Gauge, static_cast<double>(r.retention.used_bytes)));
    if (r.retention.budget_bytes > 0)
      gauge("halvex_retention_budget_bytes", "Space the rows may take (max_db_size)")
          .metric.push_back(
              Sample(MetricType::Gauge, static_cast<double>(r.retention.budget_bytes)));
    MetricFamily& held = gauge("halvex_retention_held_back",
                               "1 per table whose rows due for removal are kept because the "
                               "fleet's stream has not acknowledged them");
    for (const std::string& table : r.retention.held)
      held.metric.push_back(Sample(MetricType::Gauge, 1, {{"table", table}}));
    if (f.failed_blocks >= 0)
      gauge("halvex_blocks_failed", "Blocks the kernel refused, waiting for a retry")
          .metric.push_back(Sample(MetricType::Gauge, f.failed_blocks));
    if (f.active_blocks >= 0)
      gauge("halvex_blocks_active", "Addresses blocked now (active rows of the blocks table)")
          .metric.push_back(Sample(MetricType::Gauge, f.active_blocks));
    if (f.forwarding.on) AddForwarding(f.forwarding, gauge, counter);
    if (f.fleet_blocks.on) AddFleetBlocks(f.fleet_blocks, gauge, counter);
    return out;
  }

 private:
  const CHostMonitor* monitor_;
};

CMetricsServer::CMetricsServer() = default;

CMetricsServer::~CMetricsServer() { Stop(); }

bool CMetricsServer::Start(const std::string& listen, const CHostMonitor* monitor,
                           std::string* error) {
  Stop();
  collector_ = std::make_unique<CMetricsCollector>(monitor);
  http_.Route("/metrics", [collector = collector_.get()](const HttpRequest&) {
    HttpResponse answer;
    answer.content_type = "text/plain; version=0.0.4; charset=utf-8";
    answer.body = prometheus::TextSerializer().Serialize(collector->Collect());
    return answer;
  });
  if (!http_.Start(listen, HttpLimits(), error)) {
    *error = "cannot serve metrics: " + *error;
    collector_.reset();
    return false;
  }
  return true;
}

void CMetricsServer::Stop() {
  http_.Stop();  // no handler runs after this
  collector_.reset();
}

int CMetricsServer::port() const { return http_.port(); }

}  // namespace host
