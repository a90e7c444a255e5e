// Login records taken from "LoginLogQueue".
#pragma once

#include <cstddef>

#include "frame/event_context.h"
#include "frame/framework/objects.h"

// Reads one record into a LoginEvent, dispatches it by event id to its handler
// and forwards the record byte for byte to `cloud` (may be null). Never
// throws; a bad record is dropped. Runs on the login receiver's thread.
void ProcessLoginRecord(rpc::IEventContext& context, fwbase::ICloudCenter* cloud,
                        const char* bytes, size_t length);
