// Login records taken from "LoginLogQueue": one JSON document per record,
// written by the agent's login monitor, texts in GBK.
#pragma once

#include <cstddef>

#include "frame/event_context.h"
#include "frame/framework/objects.h"

// Reads one record into a LoginEvent, dispatches it by event id to its
// handler and forwards the record byte for byte to `cloud` (may be null: then
// nothing is forwarded).
//
//   "eventId"               further test                       handler
//   0                       none                               ReportLogin
//   0x100005 or 0x100006    "special_crack" present            ReportSuspectedBruteForce
//                           (whatever its value)
//   0x100005 or 0x100006    no "special_crack", "result" 1     ReportMonitoredBruteForce
//   0x100005 or 0x100006    no "special_crack", "result" != 1  BlockBruteForce
//   any other               none                               none (only forwarded)
//
// A record that does not parse (bad syntax, nesting beyond the reader's
// limit) is dropped without a trace. In a record that parses, a missing
// member or one of the wrong JSON type reads as 0 or as the empty text (a
// number only from a JSON number in range, a text only from a JSON string; a
// root or "login" that is not an object has no members), so such a record is
// handled like one without the member and still forwarded. Every record that
// parses is forwarded, whatever the handler did, an exception included.
//
// Never throws. Runs on the login receiver's thread, one record at a time;
// holds no lock (the handlers take the IP location lock inside the lookup).
void ProcessLoginRecord(rpc::IEventContext& context, fwbase::ICloudCenter* cloud, const char* bytes,
                        size_t length);
