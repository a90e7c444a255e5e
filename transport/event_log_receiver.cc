#include "transport/event_log_receiver.h"

#include <utility>

namespace rpc {

CEventLogReceiver::CEventLogReceiver(std::string queue_name, uint64_t block_size,
                                     transport::LockDirectoryKind lock_directory,
                                     platform::NamedEventOpener event_opener)
    : CQueueReceiver(std::move(queue_name), block_size, lock_directory, std::move(event_opener),
                     Pass::kAllCounted) {}

CEventLogReceiver::~CEventLogReceiver() {
  // A task still running at destruction (a failed module start, unload) is
  // stopped first: its thread uses this object.
  stop();
}

void CEventLogReceiver::set_processor(Processor processor) { processor_ = std::move(processor); }

int CEventLogReceiver::open(IEventContext* owner) {
  if (owner == nullptr) return -1;
  owner_ = owner;
  // A queue that does not open leaves a thread that tries again.
  OpenQueue();
  // On failure the task holds no cloud centre: records are still processed,
  // and the processor forwards nothing.
  LookUpCloud();
  return Start();
}

void CEventLogReceiver::Handle(const std::string& record) {
  // Without a processor (none was set), records are taken and dropped here.
  if (processor_) processor_(*owner_, cloud(), record.data(), record.size());
}

}  // namespace rpc
