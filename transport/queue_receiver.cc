#include "transport/queue_receiver.h"

#include <algorithm>
#include <utility>

#include "frame/framework/receiver_observer.h"
#include "frame/result_code.h"

namespace transport {

CQueueReceiver::CQueueReceiver(std::string queue_name, uint64_t block_size,
                               LockDirectoryKind lock_directory,
                               platform::NamedEventOpener event_opener, Pass pass)
    : queue_(std::move(event_opener)),
      queue_name_(std::move(queue_name)),
      block_size_(block_size),
      lock_directory_(lock_directory),
      pass_(pass) {}

CQueueReceiver::~CQueueReceiver() { stop(); }

bool CQueueReceiver::TryOpen() {
  if (queue_.open(queue_name_, block_size_, LockDirectory(lock_directory_))) {
    if (failed_opens_ > 0) {
      ReportToRunLog(kRunLogError, this, __FUNCTION__, __FILE__, __LINE__,
                     "queue %s opened after %u failed attempts", queue_name_.c_str(),
                     failed_opens_);
    }
    failed_opens_ = 0;
    return true;
  }
  ++failed_opens_;
  unsigned left_out = 0;
  if (open_reports_.Allow(&left_out)) {
    ReportToRunLog(kRunLogError, this, __FUNCTION__, __FILE__, __LINE__,
                   "queue %s not opened (%s); tried again every %lld seconds (%u attempts so "
                   "far); nothing is received from it until it opens",
                   queue_name_.c_str(), queue_.failure().c_str(),
                   static_cast<long long>(kOpenRetry.count()), failed_opens_);
  }
  return false;
}

void CQueueReceiver::OpenQueue() { TryOpen(); }

void CQueueReceiver::LookUpCloud() { fwbase::LookupObject(fwbase::kObjCloudCenter, &cloud_); }

int CQueueReceiver::Start() {
  stop_flag_.store(false);
  // Marked before the thread starts, so that everything the thread does
  // happens after it.
  running_ = true;
  if (activate(0, 1, 0, 0, -1) != 0) {
    running_ = false;
    return -1;
  }
  return 0;
}

void CQueueReceiver::PauseBeforeRetry() {
  platform::MutexLock lock(&pause_mutex_);
  const auto deadline = std::chrono::steady_clock::now() + kOpenRetry;
  while (!stop_flag_.load()) {
    if (!pause_.WaitUntil(&pause_mutex_, deadline)) break;
  }
}

void CQueueReceiver::Observe(fwbase::IReceiverObserver* observer,
                             std::chrono::steady_clock::time_point started, bool failed) {
  const auto spent = std::chrono::steady_clock::now() - started;
  observer->OnRecord(
      queue_name_.c_str(),
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()),
      failed);
  if (failed) observer->OnDropped(queue_name_.c_str(), "processing_failed");
}

uint32_t CQueueReceiver::TakeBatch(uint32_t limit, QueueBatch* batch, uint32_t* waiting) {
  try {
    return queue_.take_batch(limit, batch, waiting);
  } catch (...) {
    // Nothing was taken: the header is stored only after the last copy.
    *waiting = 0;
    return 0;
  }
}

void CQueueReceiver::HandleBatch(const QueueBatch& batch) {
  for (size_t i = 0; i < batch.size(); ++i) {
    // The host's status and metrics, when it watches (nothing else).
    fwbase::IReceiverObserver* observer = fwbase::ReceiverObserver();
    const auto started = observer != nullptr ? std::chrono::steady_clock::now()
                                             : std::chrono::steady_clock::time_point();
    bool failed = false;
    try {
      Handle(batch[i]);
    } catch (...) {
      // A failing record does not stop the loop.
      failed = true;
    }
    if (observer != nullptr) Observe(observer, started, failed);
  }
}

int CQueueReceiver::svc() {
  // Kept across passes: its texts keep their storage.
  QueueBatch batch;
  const uint32_t limit = pass_ == Pass::kOne ? 1 : kBatchRecords;
  while (!stop_flag_.load()) {
    if (!queue_.is_open()) {
      if (!TryOpen()) PauseBeforeRetry();
      continue;  // the stop flag is looked at before the first wait
    }
    // The first batch also tells how many records wait: the pass hands over
    // all of them (or one), before the stop flag is looked at again.
    uint32_t waiting = 0;
    uint32_t asked = limit;
    uint32_t taken = TakeBatch(asked, &batch, &waiting);
    if (waiting == 0) {
      // A block closed for damage is opened again at once.
      if (queue_.is_open()) queue_.wait();
      continue;
    }
    uint32_t left = pass_ == Pass::kOne ? 1 : waiting;
    for (;;) {
      HandleBatch(batch);
      left -= taken;
      // Fewer than asked: nothing more to take (the queue was recovered
      // from damage, a record was dropped, the lock was not free, the block
      // was closed); begin the next pass rather than asking again.
      if (left == 0 || taken < asked) break;
      asked = std::min(left, limit);
      uint32_t ignored = 0;
      taken = TakeBatch(asked, &batch, &ignored);
    }
  }
  return 0;
}

void CQueueReceiver::stop() {
  {
    platform::MutexLock lock(&pause_mutex_);
    stop_flag_.store(true);
  }
  pause_.NotifyAll();
  queue_.wake();  // a thread blocked in wait returns
  if (running_) {
    msg_queue()->deactivate();
    wait();
    running_ = false;
  }
  queue_.close();
  if (cloud_ != nullptr) {
    cloud_->release();
    cloud_ = nullptr;
  }
}

}  // namespace transport
