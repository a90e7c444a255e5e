// Web interception records taken from "WebLogMessageQueue_V2".
#pragma once

#include <cstddef>

#include "frame/event_context.h"
#include "frame/framework/objects.h"

// Reads one record (JSON, GBK texts) into a WebEvent, composes and logs it and
// forwards the record to `cloud` (may be null: nothing is forwarded). Never
// throws; a bad record is dropped. Runs on the web receiver's thread.
void ProcessWebRecord(rpc::IEventContext& context, fwbase::ICloudCenter* cloud,
                      const char* bytes, size_t length);
