// A limit on how often one kind of run-log line is written: a fault that
// recurs on every record (a damaged queue, a full disk) must leave a line a
// person can act on, not thousands per second. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include "platform/mutex.h"

class CReportLimit {
 public:
  static constexpr std::chrono::seconds kDefaultInterval{10};

  explicit CReportLimit(std::chrono::steady_clock::duration interval = kDefaultInterval)
      : interval_(interval) {}

  // True when a line may be written now (the first time, and then once per
  // interval); `*suppressed` is how many were refused since the last line
  // allowed, for the text of the line. False counts one refused line.
  bool Allow(unsigned* suppressed);

 private:
  platform::Mutex mutex_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point last_ GUARDED_BY(mutex_){};
  bool written_ GUARDED_BY(mutex_) = false;
  unsigned suppressed_ GUARDED_BY(mutex_) = 0;
};
