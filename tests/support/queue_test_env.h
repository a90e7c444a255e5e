// Helpers of the tests that cross the queue boundary: one temporary agent
// directory per test process (HALVEX_APPPATH and HALVEX_WINDIR point into
// it), unique queue names, forked writer processes and raw access to a
// block's header.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

namespace transport_test {

// The process's temporary directories, created on first use together with
// the environment variables (the install path is read once per process).
const std::string& TempRoot();
std::string AppPath();      // TempRoot() + "/app"; its "runlog" exists
std::string RunLogDir();    // AppPath() + "/runlog"
std::string WindowsTemp();  // TempRoot() + "/win/Temp"

// A queue name unique to this process and call; removes its shared memory,
// semaphore and lock files (both directories) when destroyed.
class ScopedQueueName {
 public:
  explicit ScopedQueueName(const std::string& tag);
  ~ScopedQueueName();
  const std::string& name() const { return name_; }
  operator const std::string&() const { return name_; }

 private:
  std::string name_;
};

// Runs `body` in a forked child; the child's exit status is body's result
// (255 when it throws). Returns the exit status, or -1 when the child died
// of a signal.
int RunInChild(const std::function<int()>& body);

// As RunInChild, but the child first becomes the unprivileged user and group
// 65534 ("nobody"), as a hostile local user would be. Needs root: without it
// the child exits 253 (callers fail with a message saying so).
int RunAsUnprivileged(const std::function<int()>& body);
constexpr int kNotRoot = 253;

// Forks a child writer that opens the queue with CQueueWriter and appends the
// records in order, signalling after each. Returns the number appended (or
// -1 when the queue did not open).
int WriteInChild(const std::string& name, uint64_t block_size, const std::string& lock_dir,
                 const std::vector<std::string>& records);

// Direct mapping of an existing block, without its lock: for inspecting and
// damaging headers while no other process uses the queue.
class RawBlock {
 public:
  explicit RawBlock(const std::string& name);
  uint32_t word(size_t offset) const;
  void set_word(size_t offset, uint32_t value);
  int64_t created() const;
  unsigned char* bytes() { return base_; }
  uint64_t size() const { return region_.get_size(); }
  uint32_t count() const { return word(12); }
  uint32_t read_pos() const { return word(20); }

 private:
  boost::interprocess::shared_memory_object object_;
  boost::interprocess::mapped_region region_;
  unsigned char* base_;
};

// Polls `done` every 10 ms for up to `seconds`; true when it held.
bool WaitFor(const std::function<bool()>& done, double seconds);

}  // namespace transport_test
