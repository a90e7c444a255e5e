// The receiver tasks against records written by other processes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/interprocess/sync/file_lock.hpp>

#include "frame/framework/objects.h"
#include "frame/result_code.h"
#include "tests/support/fake_framework.h"
#include "tests/support/queue_test_env.h"
#include "transport/queue_catalogue.h"
#include "transport/recv_collection_log.h"
#include "transport/recv_login_log.h"
#include "transport/recv_web_log.h"

using namespace transport_test;
using testing_support::FakeFramework;

namespace {

// What a processor was handed, in order; any thread.
class Recorder {
 public:
  // The record and its cloud pointer are pushed under one lock, so both vectors keep the same
  // length and index i in each belongs to the same call.
  void Add(const std::string& record, fwbase::ICloudCenter* cloud) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
    clouds_.push_back(cloud);
  }
  // Returns a copy made under the lock, so a test can compare or walk it while the task's thread
  // goes on adding.
  std::vector<std::string> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<fwbase::ICloudCenter*> clouds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return clouds_;
  }
  // Each look goes through records() and so takes the lock only briefly; Add can run between
  // looks. True means at least n records, so callers compare the whole list afterwards to catch a
  // surplus.
  bool WaitForCount(size_t n, double seconds = 60) const {
    return WaitFor([&] { return records().size() >= n; }, seconds);
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
  std::vector<fwbase::ICloudCenter*> clouds_;
};

// The returned function keeps the bare pointer, so the recorder must outlive the receiver's
// thread; the tests declare it before the receiver. The string is built from pointer and length,
// which keeps zero bytes and empty records intact.
rpc::CEventLogReceiver::Processor RecordInto(Recorder* recorder) {
  return [recorder](rpc::IEventContext&, fwbase::ICloudCenter* cloud, const char* bytes,
                    size_t length) { recorder->Add(std::string(bytes, length), cloud); };
}

// Runs the action on the calling thread, so the time includes any wait inside it. The steady clock
// is not moved by changes to the system time.
double SecondsOf(const std::function<void()>& action) {
  auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Receivers, WebRecordsFromAnotherProcessArriveInOrderWithTheCloudCentre) {
  FakeFramework framework;
  auto context = framework.context();
  ScopedQueueName name("web");
  Recorder recorder;
  // Taken before the receiver exists: references held by others are part of this baseline, and
  // only what the task adds and fails to return would show at the end.
  const int cloud_refs = framework.cloud.outstanding();
  {
    rpc::CRecvWebLog receiver(name);
    receiver.set_processor(RecordInto(&recorder));
    ASSERT_EQ(receiver.open(&context), 0);
    EXPECT_EQ(receiver.thr_count(), 1u);
    // The lock file of the web queue lies in the run-log directory.
    EXPECT_EQ(receiver.queue().lock_path(), RunLogDir() + "/" + name.name());
    // The empty second record must arrive as a record of length 0 and must not be taken for an
    // empty queue, which would hold back the two after it.
    const std::vector<std::string> records = {"{\"a\":1}", "", "third", std::string(3000, 'x')};
    ASSERT_EQ(WriteInChild(name, transport::kWebQueueBlockSize, RunLogDir(), records), 4);
    ASSERT_TRUE(recorder.WaitForCount(4));
    EXPECT_EQ(recorder.records(), records);
    for (auto* cloud : recorder.clouds()) EXPECT_EQ(cloud, &framework.cloud);
    receiver.stop();
    EXPECT_EQ(receiver.thr_count(), 0u);
    EXPECT_FALSE(receiver.queue().is_open());
  }
  // The task's reference to the cloud centre was given back.
  EXPECT_EQ(framework.cloud.outstanding(), cloud_refs);
}

TEST(Receivers, FiveWaitingRecordsAreHandedOverInOnePass) {
  FakeFramework framework;
  auto context = framework.context();
  ScopedQueueName name("pass");
  const std::vector<std::string> records = {"r1", "r2", "r3", "r4", "r5"};
  // Written before the task starts: the block keeps them.
  ASSERT_EQ(WriteInChild(name, transport::kWebQueueBlockSize, RunLogDir(), records), 5);

  Recorder recorder;
  rpc::CRecvWebLog receiver(name);
  std::thread stopper;
  std::atomic<bool> stopper_started{false};
  std::mutex mutex;
  std::condition_variable stopping;
  bool stop_called = false;
  receiver.set_processor([&](rpc::IEventContext& owner, fwbase::ICloudCenter* cloud,
                             const char* bytes, size_t length) {
    EXPECT_EQ(&owner, &context);
    // Add comes last in this function, so the recorder is empty only during the first call. For
    // "r2" to "r5" the block is skipped, and just one stopper thread is made.
    if (recorder.records().empty()) {
      // Stop while the first record is processed: the flag is set before the
      // other four are taken, and they must be taken all the same.
      stopper = std::thread([&] {
        {
          // Set under the mutex so that the waiting side either sees the flag at its first check
          // or is already asleep when the notification comes.
          std::lock_guard<std::mutex> lock(mutex);
          stop_called = true;
        }
        // Must come before stop(): the task's thread is waiting for this signal, and stop() is
        // expected to leave no thread running. In the other order the two would wait for each
        // other.
        stopping.notify_all();
        receiver.stop();
      });
      // Set only after the stopper variable has been assigned. The test's thread waits for this
      // flag before it joins; without it, it could join an empty thread object or race with the
      // assignment.
      stopper_started = true;
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate covers a notification sent before the wait began as well as a spurious
      // wakeup.
      stopping.wait(lock, [&] { return stop_called; });
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let stop set its flag
    }
    recorder.Add(std::string(bytes, length), cloud);
  });
  ASSERT_EQ(receiver.open(&context), 0);
  ASSERT_TRUE(WaitFor([&] { return stopper_started.load(); }, 60));
  // The stopper ends only after stop() has returned, so the record list is final when it is
  // compared.
  stopper.join();
  EXPECT_EQ(recorder.records(), records);
  EXPECT_EQ(receiver.thr_count(), 0u);
}

TEST(Receivers, LoginQueueUsesTheWindowsTempLockAndSurvivesAThrowingProcessor) {
  FakeFramework framework;
  auto context = framework.context();
  ScopedQueueName name("login");
  Recorder recorder;
  rpc::CRecvLoginLog receiver(name);
  receiver.set_processor(
      [&](rpc::IEventContext&, fwbase::ICloudCenter* cloud, const char* bytes, size_t length) {
        std::string record(bytes, length);
        // Recorded before the throw, so the failing record counts as handed over as well.
        recorder.Add(record, cloud);
        // An exception that left the thread's function would end the whole process through
        // std::terminate. That "next" still arrives shows that the task catches it and goes on.
        if (record == "throws") throw std::runtime_error("bad record");
      });
  ASSERT_EQ(receiver.open(&context), 0);
  EXPECT_EQ(receiver.queue().lock_path(), WindowsTemp() + "/" + name.name());
  // The child has to be given the same lock directory that the receiver uses, here WindowsTemp()
  // and not RunLogDir(); otherwise the two sides would lock different files.
  ASSERT_EQ(WriteInChild(name, transport::kLoginQueueBlockSize, WindowsTemp(), {"throws", "next"}),
            2);
  ASSERT_TRUE(recorder.WaitForCount(2));
  EXPECT_EQ(recorder.records(), (std::vector<std::string>{"throws", "next"}));
  receiver.stop();
  EXPECT_EQ(receiver.thr_count(), 0u);
}

TEST(Receivers, OpenWithoutOwnerStartsNoThread) {
  ScopedQueueName name("noowner");
  rpc::CRecvWebLog web(name);
  // A null owner is refused before anything is acquired: neither a thread nor an open queue is
  // left behind, so the caller has nothing to undo.
  EXPECT_EQ(web.open(nullptr), -1);
  EXPECT_EQ(web.thr_count(), 0u);
  EXPECT_FALSE(web.queue().is_open());
  rpc::CRecvLoginLog login(name);
  EXPECT_EQ(login.open(nullptr), -1);
  EXPECT_EQ(login.thr_count(), 0u);
  web.stop();  // harmless without open
}

TEST(Receivers, StopWakesATaskBlockedInWait) {
  FakeFramework framework;
  auto context = framework.context();
  ScopedQueueName web_name("stopweb");
  ScopedQueueName collection_name("stopcoll");
  rpc::CRecvWebLog web(web_name);
  CRecvCollectionLog collection(collection_name);
  ASSERT_EQ(web.open(&context), 0);
  ASSERT_EQ(collection.open(), 0);
  // A precondition for the timing below: without an event the tasks would notice the stop only at
  // their next poll.
  ASSERT_TRUE(web.queue().has_event());
  ASSERT_TRUE(collection.queue().has_event());
  // Kept short on purpose: a task that sat out its poll would still need about 3000 - 200 = 2800
  // ms, more than the 2.5 s allowed, so a missing wakeup fails the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // both now wait on the event
  // Well under the 3000 ms poll: the event woke them.
  EXPECT_LT(SecondsOf([&] { web.stop(); }), 2.5);
  EXPECT_LT(SecondsOf([&] { collection.stop(); }), 2.5);
  EXPECT_EQ(web.thr_count(), 0u);
  EXPECT_EQ(collection.thr_count(), 0u);
}

// The two slow paths together (each costs up to a 3000 ms poll): a queue
// without an event still delivers, and a queue that cannot be opened leaves
// its task idle without affecting the other.
TEST(Receivers, WithoutAnEventThePollStillDeliversAndAFailedQueueStaysIdle) {
  FakeFramework framework;
  auto context = framework.context();
  ScopedQueueName name("poll");
  Recorder recorder;
  Recorder idle_recorder;
  // The second argument supplies the event; returning null leaves the queue without one, so "late"
  // can be found only by the poll.
  rpc::CRecvWebLog receiver(name, [](const std::string&) { return nullptr; });
  receiver.set_processor(RecordInto(&recorder));
  // Its lock file would lie in a directory that does not exist.
  rpc::CRecvLoginLog idle("tq_missing/dir_" + std::to_string(::getpid()));
  idle.set_processor(RecordInto(&idle_recorder));
  ASSERT_EQ(receiver.open(&context), 0);
  // A queue that cannot be opened is not an error of open(): it returns 0 with one thread running
  // and the queue closed.
  ASSERT_EQ(idle.open(&context), 0);  // the thread runs all the same
  ASSERT_FALSE(receiver.queue().has_event());
  EXPECT_FALSE(idle.queue().is_open());
  EXPECT_EQ(idle.thr_count(), 1u);
  ASSERT_EQ(WriteInChild(name, transport::kWebQueueBlockSize, RunLogDir(), {"late"}), 1);
  ASSERT_TRUE(recorder.WaitForCount(1));
  EXPECT_EQ(recorder.records(), std::vector<std::string>{"late"});
  // Both notice the stop flag after at most one more poll.
  std::thread stop_idle([&] { idle.stop(); });
  // Runs beside the other stop, so the two polls overlap: about 3 s at worst and not 6 s.
  receiver.stop();
  stop_idle.join();
  EXPECT_EQ(receiver.thr_count(), 0u);
  EXPECT_EQ(idle.thr_count(), 0u);
  EXPECT_TRUE(idle_recorder.records().empty());
}

TEST(Receivers, DamagedQueueDoesNotStopTheTask) {
  // The mask is static and shared by the tests in this process, so its old value is put back at
  // the end.
  const uint32_t saved_mask = fwbase::IRunLog::ms_type_sign;
  fwbase::IRunLog::ms_type_sign |= kRunLogError;
  testing_support::RecordingRunLog log;
  FakeFramework framework;
  auto context = framework.context();
  ScopedQueueName name("damaged");
  ASSERT_EQ(WriteInChild(name, transport::kWebQueueBlockSize, RunLogDir(), {"lost"}), 1);
  // Overwritten while no receiver runs, so the task meets a count of 0xFFFFFFFF, where one record
  // was written, as soon as it reads the block.
  RawBlock(name).set_word(12, 0xFFFFFFFFu);  // count
  Recorder recorder;
  rpc::CRecvWebLog receiver(name);
  receiver.set_processor(RecordInto(&recorder));
  ASSERT_EQ(receiver.open(&context), 0);
  // The log line is the sign that the damage has been dealt with. Writing "after" sooner could
  // lose it together with the damaged contents.
  ASSERT_TRUE(WaitFor([&] { return !log.lines().empty(); }, 60));
  ASSERT_EQ(WriteInChild(name, transport::kWebQueueBlockSize, RunLogDir(), {"after"}), 1);
  ASSERT_TRUE(recorder.WaitForCount(1));
  EXPECT_EQ(recorder.records(), std::vector<std::string>{"after"});
  receiver.stop();
  // Counted after stop(), when the task can add no more: the damage is reported once and not again
  // on later passes.
  EXPECT_EQ(log.lines().size(), 1u);
  fwbase::IRunLog::ms_type_sign = saved_mask;
}

// Records what the collection task hands over.
class RecordingCollectionProcessor : public ICollectionRecordProcessor {
 public:
  // These fields have no lock. The test reads them as soon as open() returns and so relies on Init
  // being called before that.
  bool Init(const std::string& install_path, fwbase::ICloudCenter* cloud) override {
    init_calls++;
    init_path = install_path;
    init_cloud = cloud;
    return true;
  }
  void Process(const std::string& text) override {
    // Process is handed no cloud centre, so null takes its place in the recorder.
    recorder.Add(text, nullptr);
    if (text == "throws") throw std::runtime_error("bad record");
  }
  int init_calls = 0;
  std::string init_path;
  fwbase::ICloudCenter* init_cloud = nullptr;
  Recorder recorder;
};

TEST(Receivers, CollectionRecordsReachTheProcessorOnlyWithACloudCentre) {
  struct Case {
    bool with_cloud;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {true, {"c1", "throws", "c3"}},
      {false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with_cloud ? "with cloud centre" : "without cloud centre");
    // The names listed here are the objects the fake framework leaves out; in the second case the
    // lookup of the cloud centre finds nothing and Init gets null.
    FakeFramework framework(c.with_cloud ? std::vector<std::string>{}
                                         : std::vector<std::string>{fwbase::kObjCloudCenter});
    ScopedQueueName name("collection");
    RecordingCollectionProcessor processor;
    CRecvCollectionLog receiver(name);
    receiver.set_processor(&processor);
    ASSERT_EQ(receiver.open(), 0);
    EXPECT_EQ(processor.init_calls, 1);
    EXPECT_EQ(processor.init_path, AppPath());
    EXPECT_EQ(processor.init_cloud, c.with_cloud ? &framework.cloud : nullptr);
    EXPECT_EQ(receiver.queue().lock_path(), RunLogDir() + "/" + name.name());
    ASSERT_EQ(WriteInChild(name, transport::kCollectionQueueBlockSize, RunLogDir(),
                           {"c1", "throws", "c3"}),
              3);
    // Either way the queue is emptied (read without the lock: the task's
    // thread shares this process's fcntl lock).
    ASSERT_TRUE(WaitFor([&] { return RawBlock(name).count() == 0; }, 60));
    // The count can reach 0 when the last record has been taken but not yet processed, so an empty
    // block alone does not prove delivery.
    if (!c.expected.empty()) {
      ASSERT_TRUE(processor.recorder.WaitForCount(c.expected.size()));
    }
    // Stopped before comparing, so that in the case without a cloud centre a late hand-over would
    // still show up.
    receiver.stop();
    EXPECT_EQ(processor.recorder.records(), c.expected);
    EXPECT_EQ(receiver.thr_count(), 0u);
    if (c.with_cloud) {
      EXPECT_EQ(framework.cloud.outstanding(), 1);  // the registry's own
    }
  }
}

}  // namespace

namespace {

// A writer stopped (SIGSTOP) while holding the queue's lock during the
// module's start: open returns after the bounded wait with the thread
// running, stop ends, and a task started while the writer is stopped opens
// its queue once the writer is gone, says so, and delivers.
TEST(Receivers, LockHeldByAStoppedWriterDelaysButNeverBlocksStartOrStop) {
  const uint32_t saved_mask = fwbase::IRunLog::ms_type_sign;
  fwbase::IRunLog::ms_type_sign |= kRunLogError;
  testing_support::RecordingRunLog log;
  FakeFramework framework;
  auto context = framework.context();
  ScopedQueueName name("stoppedwriter");
  // This also creates the lock file, which must exist before the holder can construct its
  // file_lock on it.
  ASSERT_EQ(WriteInChild(name, transport::kWebQueueBlockSize, RunLogDir(), {"early"}), 1);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The holder must be another process: fcntl locks belong to a process, so one taken here would
  // not keep the receiver out.
  const pid_t holder = fork();
  if (holder == 0) {
    const std::string lock_path = RunLogDir() + "/" + name.name();
    boost::interprocess::file_lock lock(lock_path.c_str());
    lock.lock();
    (void)!::write(ready[1], "x", 1);
    ::raise(SIGSTOP);
    _exit(0);
  }
  ASSERT_GT(holder, 0);
  char byte;
  // The byte is sent only after the lock is taken. Without this wait the receiver might get the
  // lock first and open normally.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  {
    rpc::CRecvWebLog stopped_during_start(name);
    ASSERT_EQ(stopped_during_start.open(&context), 0);
    EXPECT_FALSE(stopped_during_start.queue().is_open());
    stopped_during_start.stop();
    EXPECT_EQ(stopped_during_start.thr_count(), 0u);
  }
  Recorder recorder;
  rpc::CRecvWebLog receiver(name);
  receiver.set_processor(RecordInto(&recorder));
  // Opened while the lock is still held, so this task too starts without its queue and has to
  // retry from its own thread.
  ASSERT_EQ(receiver.open(&context), 0);
  ::kill(holder, SIGKILL);
  int status = 0;
  // SIGKILL ends a stopped process as well, and its lock goes with it. From here on the task can
  // open the queue and find "early" still in the block.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(recorder.WaitForCount(1));
  EXPECT_EQ(recorder.records(), std::vector<std::string>{"early"});
  receiver.stop();
  const std::vector<testing_support::RunLogLine> lines = log.lines();
  // Guards front() and back(), which are undefined on an empty vector. Both receivers write to
  // this log, so only the first and last lines are checked: a failed open, then the late success.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines.front().message.find("not opened"), std::string::npos) << lines.front().message;
  EXPECT_NE(lines.back().message.find("opened after"), std::string::npos) << lines.back().message;
  fwbase::IRunLog::ms_type_sign = saved_mask;
}

}  // namespace
