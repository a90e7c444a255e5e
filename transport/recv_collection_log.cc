#include "transport/recv_collection_log.h"

#include <utility>

#include "frame/config_values.h"

CRecvCollectionLog::CRecvCollectionLog(std::string queue_name,
                                       platform::NamedEventOpener event_opener)
    : CQueueReceiver(std::move(queue_name), transport::kCollectionQueueBlockSize,
                     transport::LockDirectoryKind::kRunLog, std::move(event_opener), Pass::kOne) {}

CRecvCollectionLog::~CRecvCollectionLog() { stop(); }

void CRecvCollectionLog::set_processor(ICollectionRecordProcessor* processor) {
  processor_ = processor;
}

int CRecvCollectionLog::open() {
  const std::string install_path = ReadInstallPath();
  // On failure the task holds no cloud centre and every record is dropped.
  LookUpCloud();
  if (processor_ != nullptr) {
    try {
      processor_->Init(install_path, cloud());
    } catch (...) {
      // The result of the initialisation is not used; neither is a failure.
    }
  }
  OpenQueue();
  return Start();
}

void CRecvCollectionLog::Handle(const std::string& record) {
  // Without a cloud centre, or without a processor (none was set), records
  // are taken and dropped here.
  if (cloud() == nullptr || processor_ == nullptr) return;
  processor_->Process(record);
}
