// The common body of the web and login receiver tasks: one thread that drains
// one queue, per pass taking every record that `count` announced and handing
// each to the processor, in queue order (see transport/queue_receiver.h for
// the thread, the stop and a queue that does not open).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "frame/event_context.h"
#include "frame/framework/objects.h"
#include "transport/queue_receiver.h"

namespace rpc {

// Lifecycle: construct → set_processor → open(owner) → stop → destroy.
// open and stop run on the framework's thread; svc and the processor on the
// task's own thread. The destructor stops a task that is still running.
class CEventLogReceiver : public transport::CQueueReceiver {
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
  // thread did not start. A queue that fails to open still yields a running
  // thread, which tries to open it again. `owner` is borrowed and must
  // outlive stop.
  int open(IEventContext* owner);
  // A null owner, spelled nullptr: as open(IEventContext*) with no owner.
  // Keeps that call unambiguous beside the override below.
  int open(std::nullptr_t) { return open(static_cast<IEventContext*>(nullptr)); }
  // ACE_Task's own open, kept as the base class has it (returns 0, starts
  // nothing) rather than hidden by the overloads above; the receiver is only
  // ever started through open(IEventContext*).
  int open(void* args) override { return ACE_Task<ACE_MT_SYNCH>::open(args); }

 protected:
  CEventLogReceiver(std::string queue_name, uint64_t block_size,
                    transport::LockDirectoryKind lock_directory,
                    platform::NamedEventOpener event_opener);

 private:
  void Handle(const std::string& record) override;

  IEventContext* owner_ = nullptr;
  Processor processor_;
};

}  // namespace rpc
