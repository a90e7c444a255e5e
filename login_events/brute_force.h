// Blocking the source of a remote-desktop or SSH brute-force attack through
// the IP blacklist manager, and the address-range test that exempts the
// loopback address.
#pragma once

#include <string>

#include "frame/event_context.h"
#include "frame/framework/events.h"
#include "frame/result_code.h"

// Describes the attack ("…，已拦截。"), asks the IP blacklist manager to block
// `event.ip` for the configured time-out (unless it is 127.0.0.1 and the
// context does not allow blocking the loopback address), then shows the
// window when bit 21 of the warning mask is set, then writes the event.
//
// A request that fails (no RPC facility, packing, buffer, transport, reply,
// or the manager's own answer) leaves the sentence, the window and the
// written event as they are, and is reported to the run log at level 8 with
// its code, so that an administrator can find a block that did not happen.
// The request waits at most the transport's time-out (5000 ms).
//
// Without an address nothing is sent, shown or written and kModuleOk is
// returned. Result: WriteLoginEvent's result, or kModuleOk when there is no
// event log output. Thread: the login receiver's thread.
ResultCode BlockBruteForce(rpc::IEventContext& context, LoginEvent& event);

// Whether `address` lies in `range` (one dotted address, or two joined by a
// hyphen), both ends included. An address text is read left to right: digits
// extend the current number (unsigned 32-bit, wrapping), "." appends it as the
// next octet (its low eight bits), a hyphen ends the address, anything else is
// skipped; at most four octets are kept, missing ones are zero, and a last
// number that is not zero fills the next octet ("10.1" is 10.1.0.0). A range
// whose last address reads as 0 holds its first address only.
bool AddressInRange(const std::string& range, const std::string& address);

// True only for an address that reads as 127.0.0.1 (not the rest of 127/8).
bool IsLoopbackAddress(const std::string& address);
