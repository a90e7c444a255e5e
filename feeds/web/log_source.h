// One followed log file turned into records of one queue: the follower hands
// out new lines, a converter makes zero or one record of each, every
// `sample`-th record is written through the sink (which waits while the queue
// is full, keeping the record), and the file position is saved once every
// record of a batch is written.
//
// Lines that the converter refuses, and lines the follower skips as too long,
// are counted and reported (rate-limited by the reporter); they never stop
// the source. When the sink reports the feed stopping, the rest of the batch
// is dropped and the position is not saved: the next start reads those lines
// again (a record written just before the stop may then be written twice).
//
// Thread safety: one object per thread; the sink, the state directory and
// the reporter are borrowed and used on that thread only.
#pragma once

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "feeds/common/file_follower.h"
#include "feeds/common/record_sink.h"
#include "feeds/common/state_directory.h"

namespace webfeed {

enum class Conversion {
  kRecord,  // *record holds the record to write
  kNone,    // a valid line that makes no record
  kBad,     // not a line of this log
};

using Converter = std::function<Conversion(const std::string& line, std::string* record)>;

class LogSource {
 public:
  struct Settings {
    std::string label;  // names the log in messages: "audit log", "access log"
    std::string path;
    size_t max_line_bytes = 64 * 1024;
    size_t max_batch_bytes = 1 << 20;  // read by one Step at most
    uint64_t sample = 1;               // write one record in `sample` (1: all)
    bool start_at_end = false;         // without a saved position, new lines only
  };
  struct Counters {
    uint64_t lines = 0;     // handed out by the follower
    uint64_t records = 0;   // converted (before sampling)
    uint64_t bad = 0;       // refused by the converter or too long
    uint64_t overlong = 0;  // of those, too long
    uint64_t written = 0;   // accepted by the queue
  };

  // Borrows `sink`, `state` and `reporter`'s targets; they outlive the source.
  LogSource(Settings settings, Converter converter, feeds::RecordSink* sink,
            feeds::StateDirectory* state, feeds::Reporter reporter);

  // Continues from the saved position, if there is one.
  void Restore();

  // Handles what was appended since the last call, at most max_batch_bytes.
  // Returns 0 when nothing new was read; otherwise the number of lines handed
  // out, at least 1 (a batch spent inside a line too long to hand out counts
  // as one, so that a caller reading to the end goes on past it). `*stopped`
  // becomes true when the sink reported the feed stopping, false otherwise.
  size_t Step(bool* stopped);
  // Waits up to `longest` until the log may hold something new; `fallback`
  // bounds it where inotify is not available (feeds::FileFollower::Wait).
  void Wait(std::chrono::milliseconds longest, std::chrono::milliseconds fallback) {
    follower_.Wait(longest, fallback);
  }

  const Counters& counters() const { return counters_; }
  const Settings& settings() const { return settings_; }

 private:
  void Handle(std::string_view line, bool* stopped);
  void SavePosition();

  Settings settings_;
  Converter converter_;
  feeds::RecordSink* sink_;
  feeds::StateDirectory* state_;
  feeds::Reporter reporter_;
  feeds::FileFollower follower_;
  Counters counters_;
  uint64_t overlong_seen_ = 0;
  uint64_t bytes_seen_ = 0;
  std::string state_name_;
};

}  // namespace webfeed
