// `agent-host events --from nats://...`: the fleet's rows as the stream holds
// them, read through a durable consumer (the server keeps its position, so
// a second call goes on where the first stopped) and printed as `events`
// prints local rows, each line led by the host id; with `json`, the message
// bodies as they are.
//
// What comes from the stream is taken as hostile: the host id is the one of
// the subject (which the server's permissions vouch for), a body naming
// another host is flagged, every text goes through the terminal-safe
// printer (terminal_text.h), and a message that is not a recorded row (not
// JSON, nested too deep, an unknown table) is terminated on the consumer
// and reported on `err`, never printed, never fatal.
//
// Thread safety: one call at a time per consumer name (two readers of one
// durable consumer share its messages between them).
#pragma once

#include <cstdio>
#include <string>

#include "host/forwarding/forward_settings.h"

namespace host {
namespace forwarding {

struct FleetViewOptions {
  ForwardSettings connection;  // servers, credentials, TLS
  std::string host_id;         // empty: every host
  std::string durable;         // empty: "agent-host-events" (+ "-<host id>")
  bool follow = false;         // keep waiting for new messages
  bool json = false;
};

// Prints to `out` until the consumer has nothing more (or, with `follow`,
// until `*stop` becomes true). Returns the exit status: 0, or 1 when the
// stream cannot be reached (message on `err`).
int RunFleetView(const FleetViewOptions& options, FILE* out, FILE* err, const volatile bool* stop);

// The durable consumer's name for `options`.
std::string DurableName(const FleetViewOptions& options);

}  // namespace forwarding
}  // namespace host
