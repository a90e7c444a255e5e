// The common body of the web and login receiver tasks: one thread that drains
// one queue, per pass taking every record that `count` announced and handing
// each to the processor, in queue order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <ace/Synch_Traits.h>
#include <ace/Task_T.h>

#include "frame/event_context.h"
#include "frame/framework/objects.h"
#include "transport/message_queue_smart.h"
#include "transport/queue_catalogue.h"

namespace rpc {

// Lifecycle: construct → set_processor → open(owner) → stop → destroy.
// open and stop run on the framework's thread; svc and the processor on the
// task's own thread. The destructor stops a task that is still running.
class CEventLogReceiver : public ACE_Task<ACE_MT_SYNCH> {
 public:
  // Handles one record: the owner, the cloud centre held by the task (null
  // when its lookup failed) and the record's bytes, valid only during the
  // call. Runs on the task's thread. An exception it throws is caught and the
  // record dropped.
  using Processor = std::function<void(IEventContext& owner, fwbase::ICloudCenter* cloud,
                                       const char* bytes, size_t length)>;

  ~CEventLogReceiver() override;

  // Must be called before open. Without a processor the records are still
  // taken, and dropped.
  void set_processor(Processor processor);

  // 0 when the thread started; -1 without an owner (no thread) or when the
  // thread did not start. A queue that fails to open still yields a running,
  // idle thread. `owner` is borrowed and must outlive stop.
  int open(IEventContext* owner);
  // A null owner, spelled nullptr: as open(IEventContext*) with no owner.
  // Keeps that call unambiguous beside the override below.
  int open(std::nullptr_t) { return open(static_cast<IEventContext*>(nullptr)); }
  // ACE_Task's own open, kept as the base class has it (returns 0, starts
  // nothing) rather than hidden by the overloads above; the receiver is only
  // ever started through open(IEventContext*).
  int open(void* args) override { return ACE_Task<ACE_MT_SYNCH>::open(args); }

  // Sets the stop flag, wakes the queue, waits for the thread, closes the
  // queue and gives back the cloud centre. Prompt when the thread waits on the
  // event; without an event the thread notices within 3000 ms. Safe to call
  // more than once, and without open.
  void stop();

  // The task's loop; 0 when it ends. Never lets an exception out.
  int svc() override;

  // The queue, for tests (inspect after stop).
  message_queue_smart& queue() { return queue_; }

 protected:
  CEventLogReceiver(std::string queue_name, uint64_t block_size,
                    transport::LockDirectoryKind lock_directory,
                    platform::NamedEventOpener event_opener);

 private:
  std::atomic<bool> stop_flag_{false};
  IEventContext* owner_ = nullptr;
  message_queue_smart queue_;
  fwbase::ICloudCenter* cloud_ = nullptr;

  std::string queue_name_;
  uint64_t block_size_;
  transport::LockDirectoryKind lock_directory_;
  Processor processor_;
  bool running_ = false;  // a thread was started and not yet waited for
};

}  // namespace rpc
