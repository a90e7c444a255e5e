// Floods: three writer processes keep the web, login and collection queues
// full while the three receivers are started and stopped again and again.
// Every record must arrive exactly once and in order, every stop must return
// (a stop that hangs is a deadlock; the bound below is only a hang detector:
// a web or login task finishes the records its pass announced before it
// looks at the stop flag, which takes seconds under ThreadSanitizer), and the
// writers must be able to finish.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/faults/fault_env.h"
#include "tests/support/fake_framework.h"
#include "transport/queue_catalogue.h"
#include "transport/recv_collection_log.h"
#include "transport/recv_login_log.h"
#include "transport/recv_web_log.h"

using namespace faults_test;

namespace {

// Sequence numbers a receiver handed over, in arrival order; any thread.
class SeqLog {
 public:
  // Takes a little time per record, as a real processor does, so that the
  // writers keep the queues at capacity through the start/stop cycles.
  void Add(const std::string& record) {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    std::lock_guard<std::mutex> lock(mutex_);
    seqs_.push_back(SeqOf(record));
  }
  std::vector<long> seqs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seqs_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seqs_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<long> seqs_;
};

class CollectionInto : public ICollectionRecordProcessor {
 public:
  explicit CollectionInto(SeqLog* log) : log_(log) {}
  bool Init(const std::string&, fwbase::ICloudCenter*) override { return true; }
  void Process(const std::string& text) override { log_->Add(text); }

 private:
  SeqLog* log_;
};

// 0, 1, ..., n-1 exactly: nothing lost, nothing twice, nothing out of order.
::testing::AssertionResult ExactlyInOrder(const std::vector<long>& seqs, long n) {
  for (size_t i = 0; i < seqs.size(); ++i) {
    if (seqs[i] != static_cast<long>(i))
      return ::testing::AssertionFailure() << "record " << i << " is seq " << seqs[i];
  }
  if (static_cast<long>(seqs.size()) != n)
    return ::testing::AssertionFailure() << seqs.size() << " of " << n << " records arrived";
  return ::testing::AssertionSuccess();
}

// The three receivers on the test's queues, started on construction.
class Receivers {
 public:
  Receivers(const std::string& web_name, const std::string& login_name,
            const std::string& collection_name, rpc::IEventContext* owner, SeqLog* web_log,
            SeqLog* login_log, ICollectionRecordProcessor* collection_processor)
      : web_(web_name), login_(login_name), collection_(collection_name) {
    web_.set_processor([web_log](rpc::IEventContext&, fwbase::ICloudCenter*, const char* b,
                                 size_t n) { web_log->Add(std::string(b, n)); });
    login_.set_processor([login_log](rpc::IEventContext&, fwbase::ICloudCenter*, const char* b,
                                     size_t n) { login_log->Add(std::string(b, n)); });
    collection_.set_processor(collection_processor);
    started_ = web_.open(owner) == 0 && login_.open(owner) == 0 && collection_.open() == 0;
  }
  bool started() const { return started_; }
  // Stops all three in the module's order; the seconds it took.
  double Stop() {
    const auto start = std::chrono::steady_clock::now();
    web_.stop();
    login_.stop();
    collection_.stop();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  bool ThreadsEnded() {
    return web_.thr_count() == 0 && login_.thr_count() == 0 && collection_.thr_count() == 0;
  }

 private:
  rpc::CRecvWebLog web_;
  rpc::CRecvLoginLog login_;
  CRecvCollectionLog collection_;
  bool started_ = false;
};

TEST(Flood, ThreeFullQueuesWhileTheReceiversStartAndStopFiftyTimes) {
  constexpr int kCycles = 50;
  // 100 MB per queue: about 10 times the web and collection blocks, 95 times
  // the login block. While a queue is full, every record the reader takes
  // lets the writer move all waiting records to the start of the block (the
  // placement rules), so each take costs up to a block-sized move under the
  // lock: that, not the count, is what the flood costs.
  constexpr int kRecords = 4000;
  testing_support::FakeFramework framework;  // the collection task needs a cloud centre
  testing_support::FakeEventContext owner = framework.context();

  ScopedQueueName web_name("FloodWeb"), login_name("FloodLogin"), collection_name("FloodColl");
  FloodWriter web_writer(web_name.name(), transport::kWebQueueBlockSize, RunLogDir(), kRecords);
  FloodWriter login_writer(login_name.name(), transport::kLoginQueueBlockSize, WindowsTemp(),
                           kRecords);
  FloodWriter collection_writer(collection_name.name(), transport::kCollectionQueueBlockSize,
                                RunLogDir(), kRecords);
  // Every queue is at capacity before the first start.
  ASSERT_TRUE(web_writer.WaitUntilFull());
  ASSERT_TRUE(login_writer.WaitUntilFull());
  ASSERT_TRUE(collection_writer.WaitUntilFull());

  SeqLog web_log, login_log, collection_log;
  CollectionInto collection_processor(&collection_log);
  double slowest_stop = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    Receivers receivers(web_name.name(), login_name.name(), collection_name.name(), &owner,
                        &web_log, &login_log, &collection_processor);
    ASSERT_TRUE(receivers.started());
    // Stops right after the start, mid-pass and after longer runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(cycle % 5 == 0 ? 0 : cycle % 7 * 3));
    slowest_stop = std::max(slowest_stop, receivers.Stop());
    ASSERT_TRUE(receivers.ThreadsEnded());
    ASSERT_LT(slowest_stop, 120.0) << "a stop hung in cycle " << cycle;
  }
  const size_t after_cycles[] = {web_log.size(), login_log.size(), collection_log.size()};

  // A last run drains what the writers still have to give.
  long web_fulls = 0, login_fulls = 0, collection_fulls = 0;
  {
    Receivers receivers(web_name.name(), login_name.name(), collection_name.name(), &owner,
                        &web_log, &login_log, &collection_processor);
    ASSERT_TRUE(receivers.started());
    EXPECT_TRUE(web_writer.Finish(120, &web_fulls));
    EXPECT_TRUE(login_writer.Finish(120, &login_fulls));
    EXPECT_TRUE(collection_writer.Finish(120, &collection_fulls));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((web_log.size() < kRecords || login_log.size() < kRecords ||
            collection_log.size() < kRecords) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    receivers.Stop();
  }

  EXPECT_TRUE(ExactlyInOrder(web_log.seqs(), kRecords));
  EXPECT_TRUE(ExactlyInOrder(login_log.seqs(), kRecords));
  EXPECT_TRUE(ExactlyInOrder(collection_log.seqs(), kRecords));
  // The writers really met full queues again and again.
  EXPECT_GT(web_fulls, 0);
  EXPECT_GT(login_fulls, 0);
  EXPECT_GT(collection_fulls, 0);
  std::printf(
      "flood: %d records per queue, %d start/stop cycles; during the cycles %zu web, "
      "%zu login, %zu collection records taken; appends refused as full: web %ld, "
      "login %ld, collection %ld; slowest stop of three receivers %.3f s\n",
      kRecords, kCycles, after_cycles[0], after_cycles[1], after_cycles[2], web_fulls, login_fulls,
      collection_fulls, slowest_stop);
}

}  // namespace
