/*
 * Delivers one record to a queue by repeating the append until it succeeds, the record proves too
 * large, or the feed stops. RecordSink::Write tries the queue first and, after a failure that may
 * pass, signals the reader and waits before the next try. CQueueWriterTarget hands the calls on to
 * a CQueueWriter, and StopFlagPause supplies a wait that a shared flag can cut short.
 */
#include "feeds/common/record_sink.h"

#include <algorithm>
#include <thread>

namespace feeds {

using transport::AppendResult;

bool CQueueWriterTarget::Open(const std::string& name, uint64_t block_size,
                              const std::string& lock_directory, std::string* error) {
  return writer_.Open(name, block_size, lock_directory, error);
}

AppendResult CQueueWriterTarget::Append(const std::string& record) {
  return writer_.Append(record);
}

void CQueueWriterTarget::Signal() { writer_.Signal(); }

bool StopFlagPause::Pause(std::chrono::milliseconds duration) {
  // The flag is read before each slice, so a stop is noticed after about 50 ms; a pause of 120 ms
  // is slept as 50, 50 and 20.
  constexpr std::chrono::milliseconds kSlice{50};
  while (duration.count() > 0) {
    if (stop_ != nullptr && stop_->load()) return false;
    std::chrono::milliseconds step = std::min(duration, kSlice);
    std::this_thread::sleep_for(step);
    duration -= step;
  }
  // Read once more, so that a flag set during the last slice still counts.
  return stop_ == nullptr || !stop_->load();
}

constexpr std::chrono::milliseconds RecordSink::kFirstPause;
constexpr std::chrono::milliseconds RecordSink::kLongestPause;

RecordSink::RecordSink(IRecordQueue* queue, IPause* pause, Reporter reporter)
    : queue_(queue), pause_(pause), reporter_(std::move(reporter)) {}

RecordSink::Outcome RecordSink::Write(const std::string& record) {
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    AppendResult result = queue_->Append(record);
    if (result == AppendResult::kOk) {
      queue_->Signal();
      ++counters_.written;
      return Outcome::kWritten;
    }
    if (result == AppendResult::kTooLarge) {
      ++counters_.skipped;
      reporter_("too-large", "a record of " + std::to_string(record.size()) +
                                 " bytes can never fit in the queue; skipped (" +
                                 std::to_string(counters_.skipped) + " so far)");
      return Outcome::kSkipped;
    }
    ++counters_.retries;
    if (result != AppendResult::kFull) {
      reporter_(transport::AppendResultText(result), std::string("cannot write to the queue: ") +
                                                         transport::AppendResultText(result) +
                                                         "; the record is kept and written again");
    } else if (pause == kLongestPause) {
      // Full for a second already: the reader is not draining it.
      reporter_("full",
                "the queue stays full (is its reader running?); the record is kept and "
                "written once there is room");
    }
    // Wake the reader: a full queue drains only when it runs.
    queue_->Signal();
    if (!pause_->Pause(pause)) return Outcome::kStopped;
    // The pauses run 5, 10, 20, 40, 80, 160, 320 and then 500 ms, so a queue that stays full is
    // first reported at the eighth failed append.
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace feeds
