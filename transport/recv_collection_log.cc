#include "transport/recv_collection_log.h"

#include <utility>

#include "frame/config_values.h"
#include "transport/receiver_steps.h"

CRecvCollectionLog::CRecvCollectionLog(std::string queue_name,
                                       platform::NamedEventOpener event_opener)
    : queue_(std::move(event_opener)), queue_name_(std::move(queue_name)) {}

CRecvCollectionLog::~CRecvCollectionLog() { stop(); }

void CRecvCollectionLog::set_processor(ICollectionRecordProcessor* processor) {
  processor_ = processor;
}

int CRecvCollectionLog::open() {
  const std::string install_path = ReadInstallPath();
  // On failure cloud_ stays null and every record is dropped.
  fwbase::LookupObject(fwbase::kObjCloudCenter, &cloud_);
  if (processor_ != nullptr) {
    try {
      processor_->Init(install_path, cloud_);
    } catch (...) {
      // The result of the initialisation is not used; neither is a failure.
    }
  }
  queue_.open(queue_name_, transport::kCollectionQueueBlockSize,
              transport::LockDirectory(transport::LockDirectoryKind::kRunLog));
  return transport::StartReceiver(*this, stop_flag_, &running_);
}

int CRecvCollectionLog::svc() {
  while (!stop_flag_.load()) {
    if (transport::CountWaiting(queue_) == 0) {
      queue_.wait();
      continue;
    }
    // One record per pass.
    std::string record;
    const bool taken = transport::TakeNext(queue_, &record);
    // Without a cloud centre, or without a processor (none was set), records
    // are taken and dropped here.
    if (!taken || cloud_ == nullptr || processor_ == nullptr) continue;
    try {
      processor_->Process(record);
    } catch (...) {
      // A failing record does not stop the loop.
    }
  }
  return 0;
}

void CRecvCollectionLog::stop() {
  transport::StopReceiver(*this, *msg_queue(), stop_flag_, &running_, queue_, &cloud_);
}
