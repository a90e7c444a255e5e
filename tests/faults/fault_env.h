// Helpers of the fault and flood tests: one temporary agent directory per
// test process (HALVEX_APPPATH and HALVEX_WINDIR point into it, read once per
// process), queue names unique to the process, and forked writer processes
// that fill a queue to capacity.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace faults_test {

// Created on first use together with the environment variables.
const std::string& TempRoot();
std::string AppPath();      // TempRoot() + "/app"; its "runlog" exists
std::string RunLogDir();    // AppPath() + "/runlog"
std::string WindowsTemp();  // TempRoot() + "/win/Temp"

// "<tag>_<pid>_<n>"; removes the queue's shared memory, its semaphore and its
// lock files (both lock directories) when destroyed.
class ScopedQueueName {
 public:
  explicit ScopedQueueName(const std::string& tag);
  ~ScopedQueueName();
  ScopedQueueName(const ScopedQueueName&) = delete;
  ScopedQueueName& operator=(const ScopedQueueName&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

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
