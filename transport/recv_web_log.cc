/*
 * Passes the web queue's block size and run-log lock directory to CEventLogReceiver, whose
 * receiving behaviour it inherits unchanged.
 */
#include "transport/recv_web_log.h"

#include <utility>

namespace rpc {

CRecvWebLog::CRecvWebLog(std::string queue_name, platform::NamedEventOpener event_opener)
    : CEventLogReceiver(std::move(queue_name), transport::kWebQueueBlockSize,
                        transport::LockDirectoryKind::kRunLog, std::move(event_opener)) {}

CRecvWebLog::~CRecvWebLog() = default;

}  // namespace rpc
