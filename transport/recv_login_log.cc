/*
 * Configures the common event-log receiver with the login queue's block size and lock directory,
 * adding no record handling of its own.
 */
#include "transport/recv_login_log.h"

#include <utility>

namespace rpc {

CRecvLoginLog::CRecvLoginLog(std::string queue_name, platform::NamedEventOpener event_opener)
    : CEventLogReceiver(std::move(queue_name), transport::kLoginQueueBlockSize,
                        transport::LockDirectoryKind::kWindowsTemp, std::move(event_opener)) {}

CRecvLoginLog::~CRecvLoginLog() = default;

}  // namespace rpc
