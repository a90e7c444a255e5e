// Helpers of the fault and flood tests: forked writer processes that fill a
// queue to capacity, over the shared queue test environment.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tests/support/queue_test_env.h"

namespace faults_test {

// The temporary agent directory and the unique queue names are the shared
// queue test environment's.
using transport_test::AppPath;
using transport_test::RunLogDir;
using transport_test::ScopedQueueName;
using transport_test::TempRoot;
using transport_test::WindowsTemp;

// Record `seq` of a flood: "<seq>:" followed by filler, its length cycling
// through six sizes between 1,000 and 60,000 bytes (25 KB on average). SeqOf reads the number
// back (-1 when the record is not one of ours).
std::string FloodRecord(int seq);
long SeqOf(const std::string& record);

// A forked process that writes FloodRecord(0 .. count-1) into a queue with
// CQueueWriter, in order, signalling after each; when the queue is full it
// retries every 200 us. It tells the parent once when it first found the
// queue full, and at the end how many appends were refused as full.
class FloodWriter {
 public:
  FloodWriter(const std::string& name, uint64_t block_size, const std::string& lock_dir, int count);
  ~FloodWriter();  // kills a writer that still runs
  FloodWriter(const FloodWriter&) = delete;
  FloodWriter& operator=(const FloodWriter&) = delete;

  // Blocks until the writer reports its first full queue; false when it
  // ended without (or did not start).
  bool WaitUntilFull();
  // Waits (up to `seconds`) for the writer to end; true when it exited 0
  // having written everything. *fulls receives the refused appends.
  bool Finish(double seconds, long* fulls);

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

}  // namespace faults_test
