// The receiver task of the web interception queue "WebLogMessageQueue_V2"
// (block 0xA00000 bytes, lock file in the run-log directory).
#pragma once

#include <string>

#include "transport/event_log_receiver.h"

namespace rpc {

// See CEventLogReceiver for the lifecycle, threads and the processor. The
// central object plugs in ProcessWebRecord.
class CRecvWebLog : public CEventLogReceiver {
 public:
  // `queue_name` is the real queue's unless a test gives its own (the lock
  // file is named after it too). `event_opener` as for message_queue_smart.
  explicit CRecvWebLog(std::string queue_name = transport::kWebQueueName,
                       platform::NamedEventOpener event_opener = nullptr);
  ~CRecvWebLog() override;
};

}  // namespace rpc
