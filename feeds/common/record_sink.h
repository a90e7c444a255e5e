// The step every feed ends with: one record into one of the module's queues.
//
// A record that does not fit now (the reader is behind) is kept and written
// again after a pause, for as long as it takes: a feed never drops a record
// because the agent is slow. A record that can never fit in the queue's block
// is skipped, counted and reported. A queue that cannot be locked, or whose
// header is damaged, is retried the same way as a full one (the reader
// recovers a damaged header) and reported.
//
// Thread safety: one object per feed thread. The queue's own lock is taken by
// the queue for each append (transport::CQueueWriter).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "transport/queue_writer.h"

namespace feeds {

// What the sink needs from a queue; CQueueWriterTarget is the real one.
class IRecordQueue {
 public:
  virtual ~IRecordQueue() = default;
  virtual transport::AppendResult Append(const std::string& record) = 0;
  virtual void Signal() = 0;
};

// The module's queue through transport::CQueueWriter.
class CQueueWriterTarget : public IRecordQueue {
 public:
  // Opens the queue (see CQueueWriter::Open); false with `*error` on failure.
  bool Open(const std::string& name, uint64_t block_size, const std::string& lock_directory,
            std::string* error);
  transport::AppendResult Append(const std::string& record) override;
  void Signal() override;
  transport::CQueueWriter& writer() { return writer_; }

 private:
  transport::CQueueWriter writer_;
};

// Waiting between attempts. Pause returns false when the feed is stopping,
// and the sink then gives up on the record (it stays unsaved in the source's
// position, so the next start writes it).
class IPause {
 public:
  virtual ~IPause() = default;
  virtual bool Pause(std::chrono::milliseconds duration) = 0;
};

// Sleeps in short slices until `stop` is set. Pause returns false once it is.
class StopFlagPause : public IPause {
 public:
  explicit StopFlagPause(const std::atomic<bool>* stop) : stop_(stop) {}
  bool Pause(std::chrono::milliseconds duration) override;

 private:
  const std::atomic<bool>* stop_;
};

// key: the kind of trouble, for rate limiting; text: one line for a person.
using Reporter = std::function<void(const std::string& key, const std::string& text)>;

class RecordSink {
 public:
  enum class Outcome { kWritten, kSkipped, kStopped };
  struct Counters {
    uint64_t written = 0;
    uint64_t skipped = 0;  // could never fit
    uint64_t retries = 0;  // attempts that found the queue full, locked or damaged
  };

  // Borrows `queue` and `pause`; both outlive the sink.
  RecordSink(IRecordQueue* queue, IPause* pause, Reporter reporter);

  // Writes one record and signals the queue's reader, waiting as described
  // above. kStopped: the pause reported the feed stopping before the record
  // was written.
  Outcome Write(const std::string& record);

  const Counters& counters() const { return counters_; }

  static constexpr std::chrono::milliseconds kFirstPause{5};
  static constexpr std::chrono::milliseconds kLongestPause{500};

 private:
  IRecordQueue* queue_;
  IPause* pause_;
  Reporter reporter_;
  Counters counters_;
};

}  // namespace feeds
