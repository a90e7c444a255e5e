// Web interception records taken from "WebLogMessageQueue_V2".
#pragma once

#include <cstddef>

#include "frame/event_context.h"
#include "frame/framework/objects.h"

// Reads one record (JSON, GBK texts) into a WebEvent, composes and logs it and
// forwards the record to `cloud` (may be null: nothing is forwarded). Never
// throws; a record that is not JSON is dropped, and a member of the wrong JSON
// type reads as empty text or 0 (see web_record.cc). The forwarded text is the
// record byte for byte unless "regexMatch", "ruleDesc" or "reserve1" had to
// be re-encoded to UTF-8; then it is the compact, sorted rewrite. Runs on the
// web receiver's thread.
void ProcessWebRecord(rpc::IEventContext& context, fwbase::ICloudCenter* cloud, const char* bytes,
                      size_t length);
