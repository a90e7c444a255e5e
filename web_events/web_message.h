// The Chinese sentence of a web event, its warning window and its hand-over
// to the event log output.
#pragma once

#include "frame/event_context.h"
#include "frame/framework/events.h"
#include "frame/result_code.h"

// Completes `event` in place and writes it to the event log output:
//  - asks the global configuration for the warning mask (0 when the object is
//    missing or does not fill it);
//  - when `message` is empty, builds the sentence from the event and the
//    locations that context.LookupIpLocation gives, then appends `reserve1`
//    (a `message` already set is kept as it is); for the web types without a
//    sentence of their own this also removes every "HIGH_RISK_OPERATION:0"
//    from `queryString`;
//  - shows a warning window (title: the type's display name) when the mask
//    bit of the type is set and the window object exists;
//  - cuts `host` at its first ":" and hands the event to WriteWebEvent.
// Returns WriteWebEvent's result, or kModuleOk when there is no event log
// output. Runs on the web receiver's thread; holds no lock; lets through only
// what the framework objects themselves throw.
ResultCode ComposeWebEvent(rpc::IEventContext& context, WebEvent& event);
