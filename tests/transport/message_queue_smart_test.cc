// The reader's side of a queue against records written by another process.
#include "transport/message_queue_smart.h"

#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/interprocess/sync/file_lock.hpp>

#include "frame/framework/fwbase.h"
#include "frame/result_code.h"
#include "platform/named_event.h"
#include "tests/support/fake_framework.h"
#include "tests/support/queue_test_env.h"
#include "transport/queue_writer.h"

using namespace transport_test;

namespace {

// One page: an access past the block's end faults instead of going unseen.
constexpr uint64_t kSmallBlock = 4096;
constexpr uint32_t kDataWords = (kSmallBlock - 32) / 4;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> TakeAll(message_queue_smart& queue) {
  std::vector<std::string> out;
  std::string record;
  while (queue.take(&record)) out.push_back(record);
  return out;
}

TEST(MessageQueueSmart, FreshBlockHasHeaderAndModes) {
  ScopedQueueName name("fresh");
  mode_t old_mask = umask(022);  // the modes must not depend on the umask
  message_queue_smart queue;
  int64_t before = std::time(nullptr);
  ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
  int64_t after = std::time(nullptr);
  umask(old_mask);

  RawBlock raw(name);
  EXPECT_EQ(raw.size(), kSmallBlock);
  EXPECT_EQ(0, std::memcmp(raw.bytes(), "msgque\0\0", 8));
  EXPECT_EQ(raw.word(8), kDataWords);
  EXPECT_EQ(raw.count(), 0u);
  EXPECT_EQ(raw.word(16), 0u);
  EXPECT_EQ(raw.read_pos(), 0u);
  EXPECT_GE(raw.created(), before);
  EXPECT_LE(raw.created(), after);
  EXPECT_EQ(queue.count(), 0u);
  EXPECT_EQ(queue.lock_path(), RunLogDir() + "/" + name.name());

  EXPECT_EQ(ModeOf("/dev/shm/" + name.name()), 0660u);
  EXPECT_EQ(ModeOf(RunLogDir() + "/" + name.name()), 0660u);
  EXPECT_TRUE(queue.has_event());
  EXPECT_EQ(ModeOf("/dev/shm/sem.Global_" + name.name()), 0660u);

  queue.close();
  // The block and the lock file stay for the other processes.
  EXPECT_EQ(ModeOf("/dev/shm/" + name.name()), 0660u);
  EXPECT_EQ(ModeOf(RunLogDir() + "/" + name.name()), 0660u);
  EXPECT_EQ(queue.count(), 0u);
  std::string record;
  EXPECT_FALSE(queue.take(&record));
}

// Lengths written in order into an empty queue, and read_pos after each take.
TEST(MessageQueueSmart, RecordLengthsAdvanceReadPosByWords) {
  struct Case {
    std::vector<size_t> lengths;
    std::vector<uint32_t> read_pos_after;
  };
  const Case cases[] = {
      {{0}, {1}},        {{4}, {2}},
      {{5}, {3}},        {{0, 4, 5}, {1, 3, 6}},
      {{10, 3}, {4, 6}}, {{1, 2, 3, 7, 8}, {2, 4, 6, 9, 12}},
  };
  for (const Case& c : cases) {
    ScopedQueueName name("lengths");
    std::vector<std::string> records;
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      records.push_back(std::string(c.lengths[i], static_cast<char>('a' + i)));
    }
    ASSERT_EQ(WriteInChild(name, kSmallBlock, RunLogDir(), records),
              static_cast<int>(records.size()));
    message_queue_smart queue;
    ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
    EXPECT_EQ(queue.count(), records.size());
    RawBlock raw(name);
    for (size_t i = 0; i < records.size(); ++i) {
      std::string record;
      ASSERT_TRUE(queue.take(&record)) << "record " << i;
      EXPECT_EQ(record, records[i]);
      EXPECT_EQ(raw.read_pos(), c.read_pos_after[i]) << "after record " << i;
      EXPECT_EQ(raw.count(), records.size() - i - 1);
    }
    std::string none;
    EXPECT_FALSE(queue.take(&none));
    EXPECT_EQ(raw.read_pos(), c.read_pos_after.back());
  }
}

TEST(MessageQueueSmart, ExistingBlockKeepsItsRecordsAcrossOpen) {
  ScopedQueueName name("existing");
  const std::vector<std::string> records = {"first", "second record", "3"};
  ASSERT_EQ(WriteInChild(name, kSmallBlock, RunLogDir(), records), 3);
  const int64_t created = RawBlock(name).created();
  {
    message_queue_smart queue;
    ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
    std::string record;
    ASSERT_TRUE(queue.take(&record));
    EXPECT_EQ(record, "first");
  }
  // Opened again (the size asked for differs: the block keeps its own).
  message_queue_smart queue;
  ASSERT_TRUE(queue.open(name, 2 * kSmallBlock, RunLogDir()));
  RawBlock raw(name);
  EXPECT_EQ(raw.created(), created);
  EXPECT_EQ(raw.size(), kSmallBlock);
  EXPECT_EQ(queue.count(), 2u);
  EXPECT_EQ(TakeAll(queue), (std::vector<std::string>{"second record", "3"}));
}

TEST(MessageQueueSmart, BlockWithoutMagicGetsFreshHeaderAndKeepsData) {
  ScopedQueueName name("nomagic");
  ASSERT_EQ(WriteInChild(name, kSmallBlock, RunLogDir(), {"old"}), 1);
  {
    RawBlock raw(name);
    raw.bytes()[0] = 'X';
    raw.set_word(12, 7);
    raw.set_word(20, 9);
  }
  message_queue_smart queue;
  ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
  RawBlock raw(name);
  EXPECT_EQ(0, std::memcmp(raw.bytes(), "msgque\0\0", 8));
  EXPECT_EQ(raw.count(), 0u);
  EXPECT_EQ(raw.read_pos(), 0u);
  EXPECT_EQ(raw.word(32), 3u);  // the old record's length word is untouched
  EXPECT_EQ(queue.count(), 0u);
}

TEST(MessageQueueSmart, OpenFailures) {
  // A block smaller than its header.
  {
    ScopedQueueName name("tiny");
    {
      boost::interprocess::shared_memory_object object(
          boost::interprocess::create_only, name.name().c_str(), boost::interprocess::read_write,
          boost::interprocess::permissions(0660));
      object.truncate(16);
    }
    message_queue_smart queue;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(queue.open(name, kSmallBlock, RunLogDir()));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("construct message_queue_smart error[", 0), 0u) << out;
    EXPECT_FALSE(queue.has_event());
    EXPECT_EQ(queue.count(), 0u);
    std::string record;
    EXPECT_FALSE(queue.take(&record));
  }
  // A missing lock directory: silent.
  {
    ScopedQueueName name("nodir");
    message_queue_smart queue;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(queue.open(name, kSmallBlock, TempRoot() + "/missing"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(queue.has_event());
  }
  // A lock file that is a symbolic link is not followed.
  {
    ScopedQueueName name("symlink");
    const std::string target = TempRoot() + "/symlink_target_" + name.name();
    ASSERT_EQ(::symlink(target.c_str(), (RunLogDir() + "/" + name.name()).c_str()), 0);
    message_queue_smart queue;
    EXPECT_FALSE(queue.open(name, kSmallBlock, RunLogDir()));
    EXPECT_NE(::access(target.c_str(), F_OK), 0);  // nothing created through the link
  }
}

// Damage done to a block holding the records "one", "two", "three" (at words
// 0, 2, 4), and how many of them are still delivered before the damage is met.
struct Damage {
  const char* what;
  void (*apply)(RawBlock&);
  size_t delivered_before;
};

const Damage kDamages[] = {
    {"read_pos past the data area", [](RawBlock& b) { b.set_word(20, kDataWords + 1); }, 0},
    {"read_pos at its maximum", [](RawBlock& b) { b.set_word(20, 0xFFFFFFFFu); }, 0},
    {"read_pos on the last word, count 1",
     [](RawBlock& b) {
       b.set_word(20, kDataWords - 1);
       b.set_word(12, 1);
       b.set_word(32 + (kDataWords - 1) * 4, 8);
     },
     0},
    {"count at its maximum", [](RawBlock& b) { b.set_word(12, 0xFFFFFFFFu); }, 0},
    {"count larger than the words left", [](RawBlock& b) { b.set_word(12, kDataWords + 1); }, 0},
    {"length past the data area", [](RawBlock& b) { b.set_word(32, kDataWords * 4 - 3); }, 0},
    {"length whose L + 4 wraps in 32 bits", [](RawBlock& b) { b.set_word(32, 0xFFFFFFFEu); }, 0},
    {"third length at its maximum", [](RawBlock& b) { b.set_word(32 + 4 * 4, 0xFFFFFFFFu); }, 2},
};

TEST(MessageQueueSmart, DamagedHeaderIsRecoveredAndReportedOnce) {
  const uint32_t saved_mask = fwbase::IRunLog::ms_type_sign;
  fwbase::IRunLog::ms_type_sign |= kRunLogError;
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.what);
    ScopedQueueName name("damage");
    ASSERT_EQ(WriteInChild(name, kSmallBlock, RunLogDir(), {"one", "two", "three"}), 3);
    {
      RawBlock raw(name);
      damage.apply(raw);
    }
    testing_support::RecordingRunLog log;
    message_queue_smart queue;
    ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
    // The reader's loop: count, then take that many.
    std::vector<std::string> delivered;
    for (int pass = 0; pass < 3; ++pass) {
      uint32_t n = queue.count();
      EXPECT_LE(n, kDataWords);
      for (uint32_t i = 0; i < n; ++i) {
        std::string record;
        if (!queue.take(&record)) break;
        delivered.push_back(record);
      }
    }
    const std::vector<std::string> all = {"one", "two", "three"};
    EXPECT_EQ(delivered,
              std::vector<std::string>(all.begin(), all.begin() + damage.delivered_before));
    RawBlock raw(name);
    EXPECT_EQ(raw.count(), 0u);
    EXPECT_EQ(raw.read_pos(), 0u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, kRunLogError);
    EXPECT_NE(log.lines()[0].message.find(name.name()), std::string::npos)
        << log.lines()[0].message;

    // Records written afterwards are delivered; no further report.
    ASSERT_EQ(WriteInChild(name, kSmallBlock, RunLogDir(), {"after"}), 1);
    EXPECT_EQ(queue.count(), 1u);
    EXPECT_EQ(TakeAll(queue), std::vector<std::string>{"after"});
    EXPECT_EQ(log.lines().size(), 1u);
  }
  fwbase::IRunLog::ms_type_sign = saved_mask;
}

// Reads one byte from `fd` (the child's "I hold the lock").
bool AwaitByte(int fd) {
  char byte;
  return ::read(fd, &byte, 1) == 1;
}

TEST(MessageQueueSmart, WriterKilledWhileHoldingTheLockDoesNotBlock) {
  ScopedQueueName name("killed");
  ASSERT_EQ(WriteInChild(name, kSmallBlock, RunLogDir(), {"before"}), 1);
  message_queue_smart queue;
  ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
  const std::string lock_path = queue.lock_path();

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    boost::interprocess::file_lock lock(lock_path.c_str());
    lock.lock();
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(AwaitByte(ready[0]));
  // The lock is really held: another process cannot take it.
  EXPECT_EQ(RunInChild([&] {
              boost::interprocess::file_lock lock(lock_path.c_str());
              return lock.try_lock() ? 0 : 1;
            }),
            1);
  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ::close(ready[0]);
  ::close(ready[1]);

  ASSERT_EQ(WriteInChild(name, kSmallBlock, RunLogDir(), {"after"}), 1);
  EXPECT_EQ(queue.count(), 2u);
  EXPECT_EQ(TakeAll(queue), (std::vector<std::string>{"before", "after"}));
}

TEST(MessageQueueSmart, WithoutEventWaitSleepsAndWakeIsHarmless) {
  ScopedQueueName name("noevent");
  message_queue_smart queue([](const std::string&) { return nullptr; });
  ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
  EXPECT_FALSE(queue.has_event());
  queue.wake();
  ASSERT_EQ(WriteInChild(name, kSmallBlock, RunLogDir(), {"polled"}), 1);
  EXPECT_EQ(TakeAll(queue), std::vector<std::string>{"polled"});
}

TEST(MessageQueueSmart, WaitReturnsWhenAnotherProcessSignals) {
  ScopedQueueName name("signalled");
  message_queue_smart queue;
  ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
  ASSERT_TRUE(queue.has_event());
  ASSERT_EQ(WriteInChild(name, kSmallBlock, RunLogDir(), {"a", "b", "c"}), 3);
  // Three signals count as one: wait returns once with all three records.
  EXPECT_TRUE(queue.wait());
  EXPECT_EQ(TakeAll(queue), (std::vector<std::string>{"a", "b", "c"}));
  sem_t* sem = sem_open(platform::NamedEventSemaphoreName(name).c_str(), 0);
  ASSERT_NE(sem, SEM_FAILED);
  int value = -1;
  sem_getvalue(sem, &value);
  EXPECT_EQ(value, 0);
  sem_close(sem);
}

}  // namespace

namespace {

// Objects another local user puts under a queue's names before the agent
// starts (anyone may create names in /dev/shm), and what they would let that
// user do. After the reader's open every one is the agent's own (mode 0660,
// this process's user), the user can no longer open it, nothing planted is
// delivered, and records still flow.
struct Planted {
  const char* what;
  // Runs as the unprivileged user; 0 when the object was planted.
  int (*plant)(const std::string& block_path, const std::string& sem_path);
};

int WriteForgedBlock(const std::string& block_path) {
  const int fd = ::open(block_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  if (fd < 0 || ::fchmod(fd, 0666) != 0 || ::ftruncate(fd, kSmallBlock) != 0) return 1;
  // A valid header with one waiting record: "forged".
  unsigned char header[32 + 12] = {'m', 's', 'g', 'q', 'u', 'e'};
  const uint32_t count = 1, length = 6;
  std::memcpy(header + 12, &count, 4);
  std::memcpy(header + 32, &length, 4);
  std::memcpy(header + 36, "forged", 6);
  return ::pwrite(fd, header, sizeof header, 0) == sizeof header ? 0 : 1;
}

const Planted kPlanted[] = {
    {"block 0666 with a forged record",
     [](const std::string& block, const std::string&) { return WriteForgedBlock(block); }},
    {"semaphore 0666 (steal or suppress the wake-ups)",
     [](const std::string&, const std::string& sem) {
       const std::string name = "/" + sem.substr(sem.find("sem.") + 4);
       sem_t* s = sem_open(name.c_str(), O_CREAT | O_EXCL, 0666, 0u);
       return s != SEM_FAILED && ::chmod(sem.c_str(), 0666) == 0 ? 0 : 1;
     }},
    {"empty semaphore file (SIGBUS at the first wait)",
     [](const std::string&, const std::string& sem) {
       const int fd = ::open(sem.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
       return fd >= 0 ? 0 : 1;
     }},
    {"FIFO as the block",
     [](const std::string& block, const std::string&) { return ::mkfifo(block.c_str(), 0666); }},
    {"FIFO as the semaphore",
     [](const std::string&, const std::string& sem) { return ::mkfifo(sem.c_str(), 0666); }},
    {"symbolic links to the user's own files",
     [](const std::string& block, const std::string& sem) {
       const std::string target = block + "_target";
       if (WriteForgedBlock(target) != 0) return 1;
       return ::symlink(target.c_str(), block.c_str()) == 0 &&
                      ::symlink(target.c_str(), sem.c_str()) == 0
                  ? 0
                  : 1;
     }},
};

TEST(MessageQueueSmartAttack, ObjectsPlantedByAnotherUserAreReplaced) {
  for (const Planted& planted : kPlanted) {
    SCOPED_TRACE(planted.what);
    ScopedQueueName name("planted");
    const std::string block_path = "/dev/shm/" + name.name();
    const std::string sem_path =
        "/dev/shm/sem." + platform::NamedEventSemaphoreName(name).substr(1);
    const int planted_rc = RunAsUnprivileged([&] { return planted.plant(block_path, sem_path); });
    ASSERT_NE(planted_rc, kNotRoot) << "these tests plant objects as user 65534: run them as root";
    ASSERT_EQ(planted_rc, 0);

    message_queue_smart queue;
    ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
    ASSERT_TRUE(queue.has_event());
    for (const std::string& path : {block_path, sem_path}) {
      struct stat st;
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
      EXPECT_EQ(st.st_uid, ::geteuid()) << path;
      EXPECT_EQ(st.st_mode & 07777, 0660u) << path;
    }
    // The user can neither forge records nor take the wake-ups any more.
    EXPECT_EQ(RunAsUnprivileged([&] {
                const int fd = ::open(block_path.c_str(), O_RDWR);
                sem_t* sem = sem_open(platform::NamedEventSemaphoreName(name).c_str(), 0);
                return fd < 0 && sem == SEM_FAILED ? 0 : 1;
              }),
              0);
    EXPECT_EQ(queue.count(), 0u);  // nothing planted is delivered
    ASSERT_EQ(WriteInChild(name, kSmallBlock, RunLogDir(), {"real"}), 1);
    EXPECT_TRUE(queue.wait());
    EXPECT_EQ(TakeAll(queue), std::vector<std::string>{"real"});
    ::unlink((block_path + "_target").c_str());
  }
}

}  // namespace

namespace {

// Lock files that are not the agent's own are refused, without hanging on a
// FIFO and without following a link (the existing test covers links).
TEST(MessageQueueSmartAttack, LockFileNotTheAgentsOwnIsRefused) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
    const char* failure;
  };
  const Case cases[] = {
      {"another user's file",
       [](const std::string& path) {
         ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0660)), 0);
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << "run the tests as root";
       },
       "owned by user 65534"},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0660), 0); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedQueueName name("lockfile");
    const std::string path = RunLogDir() + "/" + name.name();
    c.make(path);
    message_queue_smart queue;
    EXPECT_FALSE(queue.open(name, kSmallBlock, RunLogDir()));
    EXPECT_NE(queue.failure().find(c.failure), std::string::npos) << queue.failure();
    transport::CQueueWriter writer;
    std::string error;
    EXPECT_FALSE(writer.Open(name, kSmallBlock, RunLogDir(), &error));
    EXPECT_NE(error.find(c.failure), std::string::npos) << error;
    ::unlink(path.c_str());
  }
}

// A writer (any process that may write the block) shortens it under the
// reader: the reader reports and closes the block instead of dying of
// SIGBUS, opens it again, and records flow; a writer gets "damaged".
TEST(MessageQueueSmartAttack, ShortenedBlockIsDamageNotSigbus) {
  const uint32_t saved_mask = fwbase::IRunLog::ms_type_sign;
  fwbase::IRunLog::ms_type_sign |= kRunLogError;
  testing_support::RecordingRunLog log;
  ScopedQueueName name("shrunk");
  message_queue_smart queue;
  ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
  ASSERT_EQ(WriteInChild(name, kSmallBlock, RunLogDir(), {"one", "two"}), 2);
  EXPECT_EQ(RunInChild([&] {
              transport::CQueueWriter writer;
              std::string error;
              if (!writer.Open(name, kSmallBlock, RunLogDir(), &error)) return 1;
              const int fd = ::open(("/dev/shm/" + name.name()).c_str(), O_RDWR);
              if (fd < 0 || ::ftruncate(fd, 0) != 0) return 2;
              return writer.Append("three") == transport::AppendResult::kDamaged ? 0 : 3;
            }),
            0);
  EXPECT_EQ(queue.count(), 0u);
  EXPECT_FALSE(queue.is_open());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].message.find("shortened"), std::string::npos);
  ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
  ASSERT_EQ(WriteInChild(name, kSmallBlock, RunLogDir(), {"after"}), 1);
  EXPECT_EQ(TakeAll(queue), std::vector<std::string>{"after"});
  fwbase::IRunLog::ms_type_sign = saved_mask;
}

// A writer stopped (SIGSTOP) while it holds the queue's lock: open, count
// and take give up after the bounded wait instead of blocking for ever, and
// everything works again once the writer is gone.
TEST(MessageQueueSmartAttack, LockHeldByAStoppedWriterIsWaitedForBoundedly) {
  ScopedQueueName name("stopped");
  ASSERT_EQ(WriteInChild(name, kSmallBlock, RunLogDir(), {"waiting"}), 1);
  message_queue_smart queue;
  ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    boost::interprocess::file_lock lock(queue.lock_path().c_str());
    lock.lock();
    (void)!::write(ready[1], "x", 1);
    ::raise(SIGSTOP);
    _exit(0);
  }
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(AwaitByte(ready[0]));
  EXPECT_EQ(queue.count(), 0u);
  std::string record;
  EXPECT_FALSE(queue.take(&record));
  message_queue_smart second;
  EXPECT_FALSE(second.open(name, kSmallBlock, RunLogDir()));
  EXPECT_NE(second.failure().find("not free"), std::string::npos) << second.failure();
  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_TRUE(second.open(name, kSmallBlock, RunLogDir()));
  EXPECT_EQ(TakeAll(queue), std::vector<std::string>{"waiting"});
}

// Leaves this process room for small allocations only (4 MiB above what it
// maps now).
bool CapAddressSpace() {
  struct rlimit limit;
  ::getrlimit(RLIMIT_AS, &limit);
  unsigned long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  limit.rlim_cur = pages * 4096 + (4 << 20);
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

bool OneCopyFailureReported(const testing_support::RecordingRunLog& log) {
  return log.lines().size() == 1 &&
         log.lines()[0].message.find("could not be copied") != std::string::npos;
}

// A record whose copy cannot be allocated is dropped with a report, and the
// next record is delivered (the reader runs in a child whose address space
// is capped after the block is mapped).
TEST(MessageQueueSmartAttack, RecordThatCannotBeCopiedIsDroppedAndReported) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Their allocators end the process on a failed allocation rather than
  // throwing, and need more address space than the cap leaves.
  GTEST_SKIP() << "a failed allocation cannot be provoked under this sanitizer";
#endif
  constexpr uint64_t kBlock = 16 << 20;
  ScopedQueueName name("nomemory");
  ASSERT_EQ(WriteInChild(name, kBlock, RunLogDir(), {std::string(9 << 20, 'h'), "next"}), 2);
  EXPECT_EQ(RunInChild([&] {
              const uint32_t saved_mask = fwbase::IRunLog::ms_type_sign;
              fwbase::IRunLog::ms_type_sign |= kRunLogError;
              testing_support::RecordingRunLog log;
              message_queue_smart queue;
              if (!queue.open(name, kBlock, RunLogDir())) return 1;
              // Room for small allocations only: the 9 MiB copy fails.
              std::string probe;
              if (!CapAddressSpace()) return 2;
              if (queue.take(&probe)) return 3;
              if (queue.count() != 1 || !queue.take(&probe) || probe != "next") return 4;
              fwbase::IRunLog::ms_type_sign = saved_mask;
              return OneCopyFailureReported(log) ? 0 : 5;
            }),
            0);
}

// Batches: what take_batch gives and leaves, against take over the same
// records. Each case writes the records into two queues: one drained with
// take, the other with take_batch(limit); the texts, their order, the batch
// sizes and the header after each batch must be what the same number of
// takes give and leave.
TEST(MessageQueueSmartBatch, BatchesGiveWhatTakesGiveWithinTheLimitAndBytes) {
  constexpr uint64_t kBlock = 1 << 20;
  constexpr size_t kBig = message_queue_smart::kBatchBytes / 2 + 1;  // two never share a batch
  struct Case {
    const char* name;
    std::vector<size_t> lengths;
    uint32_t limit;
    std::vector<size_t> batch_sizes;
  };
  const Case cases[] = {
      {"fewer than the limit", {0, 4, 5, 10}, 16, {4}},
      {"exactly the limit", {1, 2, 3}, 3, {3}},
      {"more than the limit", {1, 2, 3, 4, 5, 6, 7}, 3, {3, 3, 1}},
      {"limit one", {7, 0, 7}, 1, {1, 1, 1}},
      {"bytes: a big record alone", {kBig, kBig, 10, kBig}, 16, {1, 2, 1}},
      {"bytes: larger than a batch, first", {2 * message_queue_smart::kBatchBytes, 3}, 16, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedQueueName by_take("bytake"), by_batch("bybatch");
    std::vector<std::string> records;
    for (size_t i = 0; i < c.lengths.size(); ++i)
      records.push_back(std::string(c.lengths[i], static_cast<char>('a' + i)));
    const int n = static_cast<int>(records.size());
    ASSERT_EQ(WriteInChild(by_take, kBlock, RunLogDir(), records), n);
    ASSERT_EQ(WriteInChild(by_batch, kBlock, RunLogDir(), records), n);
    message_queue_smart taker, batcher;
    ASSERT_TRUE(taker.open(by_take, kBlock, RunLogDir()));
    ASSERT_TRUE(batcher.open(by_batch, kBlock, RunLogDir()));
    RawBlock taken_raw(by_take), batch_raw(by_batch);
    // The two queues were made at different moments: each one's own
    // creation time is what draining must leave.
    char created[8];
    std::memcpy(created, batch_raw.bytes() + 24, sizeof created);
    const uint32_t word16 = batch_raw.word(16);
    QueueBatch batch;
    std::vector<size_t> sizes;
    size_t next = 0;
    for (;;) {
      uint32_t waiting = 99;
      const uint32_t got = batcher.take_batch(c.limit, &batch, &waiting);
      EXPECT_EQ(got, batch.size());
      EXPECT_EQ(waiting, records.size() - next);
      if (got == 0) break;
      sizes.push_back(got);
      for (size_t i = 0; i < batch.size(); ++i) {
        std::string record;
        ASSERT_TRUE(taker.take(&record));
        EXPECT_EQ(batch[i], record) << "record " << next + i;
        EXPECT_EQ(batch[i], records[next + i]) << "record " << next + i;
      }
      next += got;
      EXPECT_EQ(batch_raw.count(), taken_raw.count()) << "after " << next;
      EXPECT_EQ(batch_raw.read_pos(), taken_raw.read_pos()) << "after " << next;
      ASSERT_LE(sizes.size(), records.size());
    }
    EXPECT_EQ(sizes, c.batch_sizes);
    EXPECT_EQ(batch_raw.count(), 0u);
    EXPECT_EQ(batch_raw.read_pos(), taken_raw.read_pos());
    // The fields around the pair are kept.
    EXPECT_EQ(batch_raw.word(16), word16);
    EXPECT_EQ(batch_raw.word(16), taken_raw.word(16));
    EXPECT_EQ(0, std::memcmp(batch_raw.bytes() + 24, created, sizeof created)) << "created";
  }
}

// A damaged record in the middle of a batch: the records before it are in
// the batch, the queue is recovered (count 0, read_pos 0) with one report,
// and records written afterwards come in the next batch.
TEST(MessageQueueSmartBatch, DamagedRecordInTheMiddleEndsTheBatchAfterItsPredecessors) {
  const uint32_t saved_mask = fwbase::IRunLog::ms_type_sign;
  fwbase::IRunLog::ms_type_sign |= kRunLogError;
  // The records lie at words 0, 2, 4 and 6; the damage meets the third.
  struct Case {
    const char* name;
    uint32_t offset;  // of the word set
    uint32_t value;
    uint32_t waiting;
  };
  const Case cases[] = {
      {"third length past the data area", 32 + 4 * 4, kDataWords * 4, 4},
      {"third length at its maximum", 32 + 4 * 4, 0xFFFFFFFFu, 4},
      {"third length whose L + 4 wraps in 32 bits", 32 + 4 * 4, 0xFFFFFFFDu, 4},
      // Fits after read_pos 0 and after the first record, not after the
      // second: a take of the third alone would find it damaged too.
      {"count that no longer fits at the third", 12, kDataWords - 1, kDataWords - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RecordingRunLog log;
    ScopedQueueName name("batchdamage");
    ASSERT_EQ(WriteInChild(name, kSmallBlock, RunLogDir(), {"one", "two", "three", "four"}), 4);
    RawBlock(name).set_word(c.offset, c.value);
    message_queue_smart queue;
    ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
    QueueBatch batch;
    uint32_t waiting = 0;
    ASSERT_EQ(queue.take_batch(16, &batch, &waiting), 2u);
    EXPECT_EQ(waiting, c.waiting);
    EXPECT_EQ(batch[0], "one");
    EXPECT_EQ(batch[1], "two");
    RawBlock raw(name);
    EXPECT_EQ(raw.count(), 0u);
    EXPECT_EQ(raw.read_pos(), 0u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].message.find("damaged"), std::string::npos) << log.lines()[0].message;
    EXPECT_EQ(queue.take_batch(16, &batch, &waiting), 0u);
    EXPECT_EQ(waiting, 0u);
    ASSERT_EQ(WriteInChild(name, kSmallBlock, RunLogDir(), {"after", "again"}), 2);
    ASSERT_EQ(queue.take_batch(16, &batch, &waiting), 2u);
    EXPECT_EQ(batch[0], "after");
    EXPECT_EQ(batch[1], "again");
    EXPECT_EQ(log.lines().size(), 1u);
  }
  fwbase::IRunLog::ms_type_sign = saved_mask;
}

// A record that cannot be copied in the middle: the batch before it is
// delivered, the record is dropped with one report, and the one after it
// comes in the next batch (the reader runs in a child whose address space
// is capped after the block is mapped).
TEST(MessageQueueSmartBatch, RecordThatCannotBeCopiedIsDroppedBetweenItsNeighbours) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Their allocators end the process on a failed allocation rather than
  // throwing, and need more address space than the cap leaves.
  GTEST_SKIP() << "a failed allocation cannot be provoked under this sanitizer";
#endif
  constexpr uint64_t kBlock = 16 << 20;
  ScopedQueueName name("batchnomemory");
  ASSERT_EQ(WriteInChild(name, kBlock, RunLogDir(), {"before", std::string(9 << 20, 'h'), "next"}),
            3);
  EXPECT_EQ(RunInChild([&] {
              const uint32_t saved_mask = fwbase::IRunLog::ms_type_sign;
              fwbase::IRunLog::ms_type_sign |= kRunLogError;
              testing_support::RecordingRunLog log;
              message_queue_smart queue;
              if (!queue.open(name, kBlock, RunLogDir())) return 1;
              QueueBatch batch;
              uint32_t waiting = 0;
              // The batch's texts exist before the cap; only the 9 MiB copy fails.
              if (queue.take_batch(16, &batch, &waiting) != 1 || batch[0] != "before") return 2;
              if (!CapAddressSpace()) return 3;
              if (queue.take_batch(16, &batch, &waiting) != 0 || waiting != 2) return 4;
              if (queue.take_batch(16, &batch, &waiting) != 1 || batch[0] != "next") return 5;
              if (queue.count() != 0) return 6;
              fwbase::IRunLog::ms_type_sign = saved_mask;
              return OneCopyFailureReported(log) ? 0 : 7;
            }),
            0);
}

// The block shortened by another process between two batches: the second
// finds it before reading anything (no SIGBUS), reports it once and closes
// the block; opened again, records flow.
TEST(MessageQueueSmartBatch, BlockShortenedBetweenBatchesIsFoundBeforeTheNext) {
  const uint32_t saved_mask = fwbase::IRunLog::ms_type_sign;
  fwbase::IRunLog::ms_type_sign |= kRunLogError;
  constexpr uint64_t kBlock = 4 * kSmallBlock;
  for (const uint64_t shortened_to : {uint64_t{0}, kSmallBlock, kBlock - 4096}) {
    SCOPED_TRACE(shortened_to);
    testing_support::RecordingRunLog log;
    ScopedQueueName name("batchshrunk");
    std::vector<std::string> records;
    for (int i = 0; i < 20; ++i) records.push_back(std::string(100, static_cast<char>('a' + i)));
    ASSERT_EQ(WriteInChild(name, kBlock, RunLogDir(), records), 20);
    message_queue_smart queue;
    ASSERT_TRUE(queue.open(name, kBlock, RunLogDir()));
    QueueBatch batch;
    uint32_t waiting = 0;
    ASSERT_EQ(queue.take_batch(16, &batch, &waiting), 16u);
    EXPECT_EQ(waiting, 20u);
    EXPECT_EQ(RunInChild([&] {
                const int fd = ::open(("/dev/shm/" + name.name()).c_str(), O_RDWR);
                return fd >= 0 && ::ftruncate(fd, static_cast<off_t>(shortened_to)) == 0 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(queue.take_batch(16, &batch, &waiting), 0u);
    EXPECT_EQ(waiting, 0u);
    EXPECT_TRUE(batch.empty());
    EXPECT_FALSE(queue.is_open());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].message.find("shortened"), std::string::npos);
    // The block as it is now (a shortened one is not made larger again).
    if (shortened_to == 0) {
      ASSERT_TRUE(queue.open(name, kBlock, RunLogDir()));
      ASSERT_EQ(WriteInChild(name, kBlock, RunLogDir(), {"after"}), 1);
      ASSERT_EQ(queue.take_batch(16, &batch, &waiting), 1u);
      EXPECT_EQ(batch[0], "after");
    }
  }
  fwbase::IRunLog::ms_type_sign = saved_mask;
}

// Kills and reaps a child that a failed assertion left running.
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// A reader killed with SIGKILL mid-run, mid-batch among the kills, while a
// writer keeps appending (and moving the waiting records to the start of a
// small block): the header is never left half-updated. The killed reader
// reports each record on a pipe after taking its batch; the parent kills it
// right after a report chosen at random, while the writer still holds back
// the records after kGate until the parent lets it go on, so every kill
// lands before the end of the run. A new reader then drains what is left.
// What it gets must go on exactly where the killed one's reports ended, or
// at most one batch later (the batch the killed reader held and had not
// fully reported), with every record whole, in order and once.
TEST(MessageQueueSmartBatch, ReaderKilledMidBatchLosesAtMostTheBatchItHeld) {
  constexpr int kRounds = 30;
  constexpr int kRecords = 3000;
  constexpr int kGate = 2000;  // the writer waits for the parent before this record
  constexpr uint32_t kLimit = 16;
  constexpr uint64_t kBlock = 64 * 1024;
  const auto body = [](int number) {
    char head[16];
    std::snprintf(head, sizeof head, "%06d:", number);
    return std::string(head) +
           std::string(200 + number % 300, static_cast<char>('a' + number % 26));
  };
  const unsigned seed = static_cast<unsigned>(::getpid());
  std::srand(seed);
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    ScopedQueueName name("batchkill");
    {
      message_queue_smart creator;  // the block exists before both children start
      ASSERT_TRUE(creator.open(name, kBlock, RunLogDir()));
    }
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t writer = fork();
    if (writer == 0) {
      ::close(gate[1]);
      transport::CQueueWriter out;
      std::string error;
      if (!out.Open(name, kBlock, RunLogDir(), &error)) _exit(1);
      bool gate_open = false;
      for (int i = 0; i < kRecords;) {
        if (i == kGate && !gate_open) {
          char go = 0;
          if (::read(gate[0], &go, 1) != 1) _exit(4);
          gate_open = true;
        }
        const transport::AppendResult result = out.Append(body(i));
        if (result == transport::AppendResult::kOk) {
          ++i;
        } else if (result == transport::AppendResult::kFull) {
          ::usleep(50);
        } else {
          _exit(2);
        }
      }
      _exit(0);
    }
    ::close(gate[0]);
    ASSERT_GT(writer, 0);
    ChildGuard writer_guard{writer};
    int reports[2];
    ASSERT_EQ(::pipe(reports), 0);
    const pid_t reader = fork();
    if (reader == 0) {
      ::close(gate[1]);
      ::close(reports[0]);
      message_queue_smart in;
      if (!in.open(name, kBlock, RunLogDir())) _exit(1);
      QueueBatch batch;
      for (;;) {
        uint32_t waiting = 0;
        in.take_batch(kLimit, &batch, &waiting);
        for (size_t i = 0; i < batch.size(); ++i) {
          const int number = std::atoi(batch[i].c_str());
          if (batch[i] != body(number)) _exit(3);
          (void)!::write(reports[1], &number, sizeof number);
        }
      }
    }
    ASSERT_GT(reader, 0);
    ChildGuard reader_guard{reader};
    ::close(reports[1]);
    // The reader can report every record before the gate; it is killed
    // right after one of those reports.
    const int kill_after = 1 + std::rand() % kGate;
    std::vector<int> reported;
    int number = 0;
    while (static_cast<int>(reported.size()) < kill_after) {
      pollfd ready = {reports[0], POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 60 * 1000), 1)
          << "no report from the reader after " << reported.size() << " records";
      ASSERT_EQ(::read(reports[0], &number, sizeof number), static_cast<ssize_t>(sizeof number))
          << "the reader ended after " << reported.size() << " records";
      reported.push_back(number);
    }
    ::kill(reader, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    reader_guard.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status)) << "the reader ended by itself: " << status;
    while (::read(reports[0], &number, sizeof number) == sizeof number) reported.push_back(number);
    ::close(reports[0]);
    for (size_t i = 0; i < reported.size(); ++i) ASSERT_EQ(reported[i], static_cast<int>(i));
    // The writer goes on past the gate only now.
    ASSERT_EQ(::write(gate[1], "g", 1), 1);
    ::close(gate[1]);

    // The rest, drained while the writer finishes (it waits while the block
    // is full).
    testing_support::RecordingRunLog log;
    message_queue_smart rest;
    ASSERT_TRUE(rest.open(name, kBlock, RunLogDir()));
    QueueBatch batch;
    std::vector<std::string> left;
    bool writer_done = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      uint32_t waiting = 0;
      const bool done_before = writer_done;
      if (rest.take_batch(kLimit, &batch, &waiting) == 0) {
        if (done_before) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer does not finish";
        ::usleep(100);
      }
      for (size_t i = 0; i < batch.size(); ++i) left.push_back(batch[i]);
      if (!writer_done && ::waitpid(writer, &status, WNOHANG) == writer) {
        writer_guard.pid = -1;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        writer_done = true;
      }
    }
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0].message;
    ASSERT_FALSE(left.empty());
    const int first = std::atoi(left[0].c_str());
    // Nothing past the gate existed while the killed reader ran.
    EXPECT_LE(first, kGate);
    const int lost = first - static_cast<int>(reported.size());
    EXPECT_GE(lost, 0) << "records delivered twice";
    EXPECT_LE(lost, static_cast<int>(kLimit));
    ASSERT_EQ(left.size(), static_cast<size_t>(kRecords - first));
    for (size_t i = 0; i < left.size(); ++i)
      ASSERT_EQ(left[i], body(first + static_cast<int>(i))) << "record " << first + i;
  }
}

}  // namespace
