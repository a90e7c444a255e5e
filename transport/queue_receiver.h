// The part every receiver task shares: one ACE task thread that drains one
// shared-memory queue and hands each record to the task's own handler.
//
// The base owns the stop flag, the queue, the cloud centre reference, the
// start of the thread and the stop. A pass of the thread takes either every
// record that waits when the pass begins (web, login), in batches of up to
// kBatchRecords under one lock hold each, or one record (collection), and
// looks at the stop flag only between passes.
//
// A queue that does not open (missing lock directory, a lock held by a
// stopped writer, an object that is not the agent's own) leaves the thread
// running: it tries again every kOpenRetry, and reports to the run log at
// level 8 why it did not open (rate-limited) and when it finally opened. A
// record the queue could not copy out (no memory) is dropped by the queue
// with a report, and the thread goes on.
//
// Threads: open (in the derived classes) and stop run on the framework's
// thread; svc and Handle on the task's own thread. Derived classes call
// stop() in their destructors, before their own members go: the thread
// calls Handle.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <ace/Synch_Traits.h>
#include <ace/Task_T.h>

#include "frame/framework/objects.h"
#include "frame/framework/receiver_observer.h"
#include "frame/report_limit.h"
#include "platform/cond_var.h"
#include "platform/mutex.h"
#include "transport/message_queue_smart.h"
#include "transport/queue_catalogue.h"

namespace transport {

class CQueueReceiver : public ACE_Task<ACE_MT_SYNCH> {
 public:
  // How often the thread tries again to open a queue that did not open.
  static constexpr std::chrono::seconds kOpenRetry{3};
  // Records taken under one lock hold in an all-counted pass: the lock pair
  // and the block's size check are paid once for them. They are out of the
  // queue from then on, so a host killed before handling them loses up to
  // this many (besides what the recorder holds).
  static constexpr uint32_t kBatchRecords = 16;

  ~CQueueReceiver() override;

  // Sets the stop flag, wakes the queue, and when a thread was started waits
  // for it; then closes the queue and gives back the cloud centre. Prompt
  // when the thread waits on the event or between open attempts; without an
  // event the thread notices within 3000 ms, and a lock wait ends within
  // platform::kQueueLockWait. Safe to call more than once, and without open.
  void stop();

  // The task's loop; 0 when it ends. Never lets an exception out.
  int svc() override;

  // The queue, for tests (inspect after stop).
  message_queue_smart& queue() { return queue_; }

 protected:
  enum class Pass { kAllCounted, kOne };

  CQueueReceiver(std::string queue_name, uint64_t block_size, LockDirectoryKind lock_directory,
                 platform::NamedEventOpener event_opener, Pass pass);

  // Steps of the derived classes' open, on the opening thread.
  // Opens the queue; when it does not open, the failure is reported and the
  // thread tries again.
  void OpenQueue();
  // Looks up the cloud centre; on failure the task holds none.
  void LookUpCloud();
  // Clears the stop flag and starts the thread (flags 0, one thread,
  // priority 0, group -1). 0 when it started, else -1.
  int Start();

  fwbase::ICloudCenter* cloud() const { return cloud_; }

  // One record taken from the queue; task thread only. An exception it
  // throws is caught and the record dropped.
  virtual void Handle(const std::string& record) = 0;

 private:
  // Tells the host's observer of one record handled since `started`.
  void Observe(fwbase::IReceiverObserver* observer, std::chrono::steady_clock::time_point started,
               bool failed);
  // The queue's take_batch; nothing taken when it throws.
  uint32_t TakeBatch(uint32_t limit, QueueBatch* batch, uint32_t* waiting);
  // Hands each record of the batch to Handle, in order, and tells the
  // observer.
  void HandleBatch(const QueueBatch& batch);
  // The queue's open, with the report of a failure or of the first success
  // after failures.
  bool TryOpen();
  // Task thread: waits kOpenRetry or until stop.
  void PauseBeforeRetry();

  std::atomic<bool> stop_flag_{false};
  message_queue_smart queue_;
  fwbase::ICloudCenter* cloud_ = nullptr;

  const std::string queue_name_;
  const uint64_t block_size_;
  const LockDirectoryKind lock_directory_;
  const Pass pass_;
  bool running_ = false;  // a thread was started and not yet waited for
  unsigned failed_opens_ = 0;
  CReportLimit open_reports_{std::chrono::seconds(60)};
  // The stop flag is atomic and read without it; stop sets the flag under
  // it, so that a pause about to begin cannot miss the wake-up.
  platform::Mutex pause_mutex_;
  platform::CondVar pause_;  // the stop flag was set
};

}  // namespace transport
