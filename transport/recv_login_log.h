// The receiver task of the login queue "LoginLogQueue" (block 0x100000 bytes,
// lock file in the Windows directory + "/Temp").
#pragma once

#include <string>

#include "transport/event_log_receiver.h"

namespace rpc {

// See CEventLogReceiver for the lifecycle, threads and the processor. The
// central object plugs in ProcessLoginRecord.
class CRecvLoginLog : public CEventLogReceiver {
 public:
  // `queue_name` is the real queue's unless a test gives its own (the lock
  // file is named after it too). `event_opener` as for message_queue_smart.
  explicit CRecvLoginLog(std::string queue_name = transport::kLoginQueueName,
                         platform::NamedEventOpener event_opener = nullptr);
  ~CRecvLoginLog() override;
};

}  // namespace rpc
