// The receiver task of the login queue "LoginLogQueue".
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include <ace/Synch_Traits.h>
#include <ace/Task_T.h>

#include "frame/event_context.h"
#include "frame/framework/objects.h"
#include "transport/message_queue_smart.h"
#include "transport/queue_catalogue.h"

namespace rpc {

// One thread that drains the login queue: per pass it takes every record that
// `count` announced and hands each to the processor, in queue order. The
// queue's lock file lies in the Windows directory + "/Temp".
//
// Lifecycle: construct → set_processor → open(owner) → stop → destroy.
// open and stop run on the framework's thread; svc and the processor on the
// task's own thread. The destructor stops a task that is still running.
class CRecvLoginLog : public ACE_Task<ACE_MT_SYNCH> {
 public:
  // Handles one record: the owner, the cloud centre held by the task (null
  // when its lookup failed) and the record's bytes, valid only during the
  // call. Runs on the task's thread. An exception it throws is caught and the
  // record dropped. The central object plugs in ProcessLoginRecord.
  using Processor = std::function<void(IEventContext& owner, fwbase::ICloudCenter* cloud,
                                       const char* bytes, size_t length)>;

  // `queue_name` is the real queue's unless a test gives its own (the lock
  // file is named after it too). `event_opener` as for message_queue_smart.
  explicit CRecvLoginLog(std::string queue_name = transport::kLoginQueueName,
                       platform::NamedEventOpener event_opener = nullptr);
  ~CRecvLoginLog() override;

  // Must be called before open. Without a processor the records are still
  // taken, and dropped.
  void set_processor(Processor processor);

  // 0 when the thread started; -1 without an owner (no thread) or when the
  // thread did not start. A queue that fails to open still yields a running,
  // idle thread. `owner` is borrowed and must outlive stop.
  int open(IEventContext* owner);

  // Sets the stop flag, wakes the queue, waits for the thread, closes the
  // queue and gives back the cloud centre. Prompt when the thread waits on the
  // event; without an event the thread notices within 3000 ms. Safe to call
  // more than once, and without open.
  void stop();

  // The task's loop; 0 when it ends. Never lets an exception out.
  int svc() override;

  // The queue, for tests (inspect after stop, or before open).
  message_queue_smart& queue() { return queue_; }

 private:
  std::atomic<bool> stop_flag_{false};
  IEventContext* owner_ = nullptr;
  message_queue_smart queue_;
  fwbase::ICloudCenter* cloud_ = nullptr;

  std::string queue_name_;
  Processor processor_;
  bool running_ = false;  // a thread was started and not yet waited for
};

}  // namespace rpc
