#include "transport/event_log_receiver.h"

#include "transport/receiver_steps.h"

#include <exception>
#include <utility>

namespace rpc {

CEventLogReceiver::CEventLogReceiver(std::string queue_name, uint64_t block_size,
                                     transport::LockDirectoryKind lock_directory,
                                     platform::NamedEventOpener event_opener)
    : queue_(std::move(event_opener)),
      queue_name_(std::move(queue_name)),
      block_size_(block_size),
      lock_directory_(lock_directory) {}

CEventLogReceiver::~CEventLogReceiver() {
  // A task still running at destruction (a failed module start, unload) is
  // stopped first: its thread uses this object.
  stop();
}

void CEventLogReceiver::set_processor(Processor processor) { processor_ = std::move(processor); }

int CEventLogReceiver::open(IEventContext* owner) {
  if (owner == nullptr) return -1;
  owner_ = owner;
  // A queue that does not open leaves an idle thread (count 0, wait polls).
  queue_.open(queue_name_, block_size_, transport::LockDirectory(lock_directory_));
  // On failure cloud_ stays null: records are still processed, and the
  // processor forwards nothing.
  fwbase::LookupObject(fwbase::kObjCloudCenter, &cloud_);
  return transport::StartReceiver(*this, stop_flag_, &running_);
}

int CEventLogReceiver::svc() {
  while (!stop_flag_.load()) {
    const uint32_t n = transport::CountWaiting(queue_);
    if (n == 0) {
      queue_.wait();
      continue;
    }
    // Every record that count announced, before the stop flag is looked at
    // again.
    for (uint32_t i = 0; i < n; ++i) {
      std::string record;
      // Nothing more to take (the queue was recovered from damage, or the
      // lock failed): begin the next pass rather than asking n more times.
      if (!transport::TakeNext(queue_, &record)) break;
      // Without a processor (none was set), records are taken and dropped
      // here.
      if (!processor_) continue;
      try {
        processor_(*owner_, cloud_, record.data(), record.size());
      } catch (...) {
        // A failing record does not stop the loop.
      }
    }
  }
  return 0;
}

void CEventLogReceiver::stop() {
  transport::StopReceiver(*this, *msg_queue(), stop_flag_, &running_, queue_, &cloud_);
}

}  // namespace rpc
