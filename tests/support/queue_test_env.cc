/*
 * Gives queue tests a private directory tree, unique queue names, forked processes to act as the
 * other side, and a raw view of a block. One function-local static builds the tree and sets the
 * environment variables, and every path helper reaches it through TempRoot(). Children inherit
 * both through fork and hand back only an exit status, which is how WriteInChild reports its
 * count.
 */
#include "tests/support/queue_test_env.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/named_event.h"
#include "platform/registry.h"
#include "transport/queue_writer.h"

namespace bip = boost::interprocess;

namespace transport_test {
namespace {

// Removes the temporary directory when the test process ends normally (a
// forked child leaves through _exit and removes nothing).
struct TempTree {
  std::string root;
  pid_t owner = 0;
  TempTree() {
    char pattern[] = "/tmp/transport_test_XXXXXX";
    root = mkdtemp(pattern);
    owner = getpid();
    platform::EnsureDirectory(root + "/app/runlog", 0770);
    platform::EnsureDirectory(root + "/win/Temp", 0770);
    setenv("HALVEX_APPPATH", (root + "/app").c_str(), 1);
    setenv("HALVEX_WINDIR", (root + "/win").c_str(), 1);
  }
  ~TempTree() {
    // A child that ended through exit() would run this on its copy of the static; the pid check
    // keeps the parent's tree.
    if (getpid() != owner) return;
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

TempTree& Tree() {
  static TempTree tree;
  return tree;
}

}  // namespace

const std::string& TempRoot() { return Tree().root; }
std::string AppPath() { return TempRoot() + "/app"; }
std::string RunLogDir() { return AppPath() + "/runlog"; }
std::string WindowsTemp() { return TempRoot() + "/win/Temp"; }

ScopedQueueName::ScopedQueueName(const std::string& tag) {
  static std::atomic<int> serial{0};
  // Makes the tree and sets the environment before a queue of this name is opened.
  TempRoot();
  // Tag "fresh" in process 4242 gives tq_fresh_4242_0 first; the serial separates later uses of
  // the same tag.
  name_ = "tq_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
}

ScopedQueueName::~ScopedQueueName() {
  bip::shared_memory_object::remove(name_.c_str());
  platform::RemoveNamedEvent(name_);
  ::unlink((RunLogDir() + "/" + name_).c_str());
  ::unlink((WindowsTemp() + "/" + name_).c_str());
}

int RunInChild(const std::function<int()>& body) {
  // Unflushed output would be copied into the child and could be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 255;
    try {
      rc = body();
    } catch (...) {
      rc = 255;
    }
    // Skips exit handlers and static destructors. Only the low eight bits reach the parent, so
    // body should return 0 to 255.
    _exit(rc);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunAsUnprivileged(const std::function<int()>& body) {
  return RunInChild([&] {
    constexpr uid_t kNobody = 65534;
    // Groups go first: after setuid the child no longer has the right to change them.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return kNotRoot;
    return body();
  });
}

int WriteInChild(const std::string& name, uint64_t block_size, const std::string& lock_dir,
                 const std::vector<std::string>& records) {
  int rc = RunInChild([&] {
    transport::CQueueWriter writer;
    std::string error;
    // 254 is reserved for a failed open, so a batch must stay below 254 records.
    if (!writer.Open(name, block_size, lock_dir, &error)) return 254;
    int written = 0;
    for (const std::string& record : records) {
      // Stopping at the first refusal makes the count the length of the prefix that was appended.
      if (writer.Append(record) != transport::AppendResult::kOk) break;
      writer.Signal();
      ++written;
    }
    return written;
  });
  return rc == 254 ? -1 : rc;
}

// Throws when the block does not exist. The members initialise in declaration order, each needing
// the one before.
RawBlock::RawBlock(const std::string& name)
    : object_(bip::open_only, name.c_str(), bip::read_write),
      region_(object_, bip::read_write),
      base_(static_cast<unsigned char*>(region_.get_address())) {}

uint32_t RawBlock::word(size_t offset) const {
  uint32_t value;
  std::memcpy(&value, base_ + offset, sizeof value);
  return value;
}

void RawBlock::set_word(size_t offset, uint32_t value) {
  std::memcpy(base_ + offset, &value, sizeof value);
}

int64_t RawBlock::created() const {
  int64_t value;
  std::memcpy(&value, base_ + 24, sizeof value);
  return value;
}

// Tests the condition before the clock, so even zero seconds gives one check.
bool WaitFor(const std::function<bool()>& done, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace transport_test
