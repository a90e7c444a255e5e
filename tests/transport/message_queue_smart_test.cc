// The reader's side of a queue against records written by another process.
#include "transport/message_queue_smart.h"

#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include <boost/interprocess/sync/file_lock.hpp>
#include <gtest/gtest.h>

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
