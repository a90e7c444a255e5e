// What the running host has seen, for `agent-host status` and the metrics:
// per queue the records the module's receivers took, the time each took to
// process (a histogram), the records dropped by reason and the records
// waiting; the recorder's own counters.
//
// The receivers report through the framework layer's receiver observer
// (frame/framework/receiver_observer.h), which the host sets for the run;
// the waiting counts come from the queue headers (queue_watch.h) by the main
// loop.
//
// Thread safety: OnRecord and OnDropped run on the receiver threads, at once,
// lock-free but for a drop; SetWaiting on the main loop; Take on any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "platform/mutex.h"

#include "frame/framework/receiver_observer.h"
#include "host/recorder/event_recorder.h"

namespace host {

// Upper bounds of the processing-time buckets, in seconds (+Inf after them).
constexpr std::array<double, 12> kProcessingBuckets = {5e-6, 1e-5, 2.5e-5, 5e-5, 1e-4, 2.5e-4,
                                                       5e-4, 1e-3, 2.5e-3, 1e-2, 1e-1, 1.0};

struct QueueFigures {
  std::string name;
  uint64_t taken = 0;                       // records taken and handled
  uint64_t failed = 0;                      // of those, processing threw
  std::map<std::string, uint64_t> dropped;  // by reason
  uint32_t waiting = 0;                     // in the queue at the last look
  // Per bucket of kProcessingBuckets and one more (+Inf): not cumulative.
  std::array<uint64_t, kProcessingBuckets.size() + 1> buckets{};
  double seconds = 0;  // sum of processing times
};

// The forwarder's progress (forwarding/forwarder.h), when forwarding is on.
struct ForwardingFigures {
  bool on = false;
  bool connected = false;
  std::string last_error;         // empty when none since the last success
  int64_t acked_seq = 0;          // every row up to it is in the stream
  int64_t lag_rows = 0;           // rows not yet acknowledged
  int64_t oldest_unacked_ms = 0;  // when the oldest of them was recorded (Unix ms); 0: none
  uint64_t published = 0;         // messages handed to the library (resends included)
  uint64_t acked = 0;             // acknowledgements (duplicates included)
  uint64_t duplicates = 0;        // acknowledgements of messages the stream already had
  uint64_t failures = 0;          // times it went back to the acknowledged seq
};

// Fleet blocks (forwarding/fleet_blocks.h), when they are on.
struct FleetBlockFigures {
  bool on = false;
  bool connected = false;
  uint64_t published = 0;                   // this host's blocks and unblocks sent
  uint64_t received = 0;                    // messages of other hosts read
  uint64_t applied = 0;                     // blocks of other hosts applied here
  uint64_t lifted = 0;                      // unblocks of other hosts carried out here
  std::map<std::string, uint64_t> ignored;  // the rest, by reason ("rate", ...)
};

// Whether the host drops blocked addresses, and in which table.
struct EnforcementFigures {
  std::string backend;  // "nftables" or "none"; empty: not known (an older host)
  std::string table;    // inet <table>
};

// Rows per table of the last minute and hour (recent_rows.h), by table name.
struct RecentRowFigures {
  int64_t covered_s = -1;  // -1: not known (an older host)
  std::vector<std::string> tables;
  std::vector<uint64_t> last_minute, last_hour;
};

struct HostFigures {
  int64_t pid = 0;
  int64_t started_ms = 0;  // Unix milliseconds
  std::vector<QueueFigures> queues;
  RecorderStats recorder;
  int64_t active_blocks = -1;  // -1: not known (no blocks table)
  int64_t failed_blocks = -1;  // refused by the kernel, waiting for a retry; -1: enforcement off
  ForwardingFigures forwarding;
  FleetBlockFigures fleet_blocks;
  EnforcementFigures enforcement;  // set by the status publisher
  RecentRowFigures recent;         // set by the status publisher
};

class CHostMonitor final : public fwbase::IReceiverObserver {
 public:
  // `queue_names`: the receivers' queue names, in the order shown.
  // `recorder` must outlive the monitor (read by Take).
  CHostMonitor(std::vector<std::string> queue_names, const CEventRecorder* recorder);

  void OnRecord(const char* queue, uint64_t nanoseconds, bool failed) override;
  void OnDropped(const char* queue, const char* reason) override;

  // The queues' waiting counts, in the order of the names.
  void SetWaiting(const std::vector<uint32_t>& waiting);

  // A number that changes whenever a receiver takes, fails or drops a record
  // or a waiting count changes (a hash of those counters; cheap, any thread).
  uint64_t Activity() const;

  // Where Take finds the number of active blocks (called on Take's thread;
  // -1 when not known). Set before the figures are first read.
  void SetActiveBlocks(std::function<int64_t()> count) { active_blocks_ = std::move(count); }
  // Where Take finds the number of blocks the kernel refused (-1: off).
  void SetFailedBlocks(std::function<int64_t()> count) { failed_blocks_ = std::move(count); }

  // Where Take finds the forwarder's progress (called on Take's thread).
  // Not set: forwarding is off. Set before the figures are first read.
  void SetForwarding(std::function<ForwardingFigures()> figures) {
    forwarding_ = std::move(figures);
  }

  // Where Take finds the fleet blocks' counters; not set: they are off.
  void SetFleetBlocks(std::function<FleetBlockFigures()> figures) {
    fleet_blocks_ = std::move(figures);
  }

  HostFigures Take() const;

 private:
  struct Queue {
    std::string name;
    std::atomic<uint64_t> taken{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint32_t> waiting{0};
    std::atomic<uint64_t> nanoseconds{0};
    std::array<std::atomic<uint64_t>, kProcessingBuckets.size() + 1> buckets{};
  };
  size_t Find(const char* name) const;  // queues_.size() when unknown

  std::vector<std::unique_ptr<Queue>> queues_;
  const CEventRecorder* recorder_;
  std::function<int64_t()> active_blocks_;
  std::function<int64_t()> failed_blocks_;
  std::function<ForwardingFigures()> forwarding_;
  std::function<FleetBlockFigures()> fleet_blocks_;
  const int64_t started_ms_;
  mutable platform::Mutex drops_mutex_;
  std::map<std::pair<size_t, std::string>, uint64_t> drops_
      GUARDED_BY(drops_mutex_);  // (queue, reason)
};

}  // namespace host
