// The receiver loop's passes over batches: what a stop in the middle of a
// pass hands over and what it leaves in the queue.
#include "transport/queue_receiver.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/named_event.h"
#include "tests/support/fake_framework.h"
#include "tests/support/queue_test_env.h"
#include "transport/queue_catalogue.h"
#include "transport/recv_collection_log.h"
#include "transport/recv_web_log.h"

using namespace transport_test;
using testing_support::FakeFramework;

namespace {

// The queue's real event, telling when this process signals it: only stop
// does (the writers signal from their own processes), so a signal means the
// stop flag is set.
class WatchedEvent : public platform::INamedEvent {
 public:
  WatchedEvent(std::unique_ptr<platform::INamedEvent> real, std::atomic<bool>* signalled)
      : real_(std::move(real)), signalled_(signalled) {}
  void Signal() override {
    signalled_->store(true);
    real_->Signal();
  }
  void Wait() override { real_->Wait(); }

 private:
  std::unique_ptr<platform::INamedEvent> real_;
  std::atomic<bool>* signalled_;
};

platform::NamedEventOpener WatchingOpener(std::atomic<bool>* signalled) {
  return [signalled](const std::string& name) -> std::unique_ptr<platform::INamedEvent> {
    auto real = platform::OpenNamedEvent(name);
    if (real == nullptr) return nullptr;
    return std::make_unique<WatchedEvent>(std::move(real), signalled);
  };
}

// What the task handed over, in order; any thread.
class Handed {
 public:
  // Returns the number of records handed over before this one.
  size_t Add(const std::string& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
    return records_.size() - 1;
  }
  std::vector<std::string> records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> records_;
};

class CollectionInto : public ICollectionRecordProcessor {
 public:
  explicit CollectionInto(std::function<void(const std::string&)> handle)
      : handle_(std::move(handle)) {}
  bool Init(const std::string&, fwbase::ICloudCenter*) override { return true; }
  void Process(const std::string& text) override { handle_(text); }

 private:
  std::function<void(const std::string&)> handle_;
};

std::vector<std::string> Numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Records wait before the task starts; while it handles the first, more are
// written and the task is stopped. A web pass hands over every record that
// waited when it began (here over three batches: 16, 16, 8), and none
// written later; a collection pass one. What was not handed over is still
// in the queue, in order: nothing taken is dropped at the stop.
TEST(QueueReceiver, StopInThePassHandsOverWhatThePassBeganWithAndLeavesTheRest) {
  struct Case {
    const char* name;
    bool web;
    int waiting;
    int handed_over;
  };
  const Case cases[] = {
      {"web, three batches", true,
       2 * static_cast<int>(transport::CQueueReceiver::kBatchRecords) + 8,
       2 * static_cast<int>(transport::CQueueReceiver::kBatchRecords) + 8},
      {"collection, one per pass", false, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFramework framework;
    auto context = framework.context();
    ScopedQueueName name("passstop");
    const uint64_t block =
        c.web ? transport::kWebQueueBlockSize : transport::kCollectionQueueBlockSize;
    const std::vector<std::string> early = Numbered("early", c.waiting);
    const std::vector<std::string> late = Numbered("late", 10);
    ASSERT_EQ(WriteInChild(name, block, RunLogDir(), early), c.waiting);

    std::atomic<bool> signalled{false};
    std::unique_ptr<transport::CQueueReceiver> receiver;
    std::thread stopper;
    std::atomic<bool> stopper_started{false};
    Handed handed;
    const auto handle = [&](const std::string& record) {
      if (handed.Add(record) != 0) return;
      // The first record: more arrive, and the task is told to stop.
      EXPECT_EQ(WriteInChild(name, block, RunLogDir(), late), 10);
      stopper = std::thread([&] { receiver->stop(); });
      stopper_started.store(true);
      EXPECT_TRUE(WaitFor([&] { return signalled.load(); }, 60)) << "stop did not set its flag";
    };
    CollectionInto collection_processor(handle);
    // Held in `receiver` before its thread starts: the stopper uses it.
    if (c.web) {
      auto web = std::make_unique<rpc::CRecvWebLog>(name.name(), WatchingOpener(&signalled));
      rpc::CRecvWebLog* task = web.get();
      receiver = std::move(web);
      task->set_processor([&](rpc::IEventContext&, fwbase::ICloudCenter*, const char* bytes,
                              size_t length) { handle(std::string(bytes, length)); });
      ASSERT_EQ(task->open(&context), 0);
    } else {
      auto collection =
          std::make_unique<CRecvCollectionLog>(name.name(), WatchingOpener(&signalled));
      CRecvCollectionLog* task = collection.get();
      receiver = std::move(collection);
      task->set_processor(&collection_processor);
      ASSERT_EQ(task->open(), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return stopper_started.load(); }, 60)) << "nothing handed over";
    stopper.join();
    EXPECT_EQ(receiver->thr_count(), 0u);
    EXPECT_EQ(handed.records(),
              std::vector<std::string>(early.begin(), early.begin() + c.handed_over));

    // The task has ended: this process may read its queue now.
    std::vector<std::string> expected_rest(early.begin() + c.handed_over, early.end());
    expected_rest.insert(expected_rest.end(), late.begin(), late.end());
    message_queue_smart rest;
    ASSERT_TRUE(rest.open(name, block, RunLogDir()));
    std::vector<std::string> left;
    std::string record;
    while (rest.take(&record)) left.push_back(record);
    EXPECT_EQ(left, expected_rest);
  }
}

}  // namespace
