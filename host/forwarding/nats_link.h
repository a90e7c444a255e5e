// The NATS pieces the forwarder and the central view share: a connection with
// the host's credentials and TLS settings that reconnects by itself, and the
// event stream, made when it is missing.
//
// Thread safety: the functions may run on any thread; the objects they hand
// out belong to the caller (natsConnection_Destroy, jsCtx_Destroy).
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>

#include "host/forwarding/forward_settings.h"

namespace host {
namespace forwarding {

// Connects to the first reachable server of `settings.servers` (all of them
// are tried, in order). Once connected the library reconnects without end
// after a loss, to any server of the list or of the cluster. False with
// `*error` when no server answered or the TLS or credential files are bad.
bool Connect(const ForwardSettings& settings, const std::string& name, natsConnection** nc,
             std::string* error);

// The JetStream context of `nc`; requests wait up to `wait_ms`. `on_ack`
// (may be null) receives every asynchronous publish's outcome, with
// `closure`, on a thread of the library.
bool OpenJetStream(natsConnection* nc, int64_t wait_ms, jsPubAckHandler on_ack, void* closure,
                   jsCtx** js, std::string* error);

// Makes sure the stream exists: created with file storage, the replicas,
// duplicate window and limits of `settings` when missing; an existing
// stream is left as its owner configured it. False with `*error` when it
// neither exists nor could be made (no JetStream, no quorum yet, ...).
bool EnsureStream(jsCtx* js, const ForwardSettings& settings, std::string* error);

// Closes `nc` so that no message is still on its way to one of its
// subscriptions when they are freed: the library's read loop looks a
// subscription up and then locks it without holding a reference, so a
// message that arrives while the subscription is destroyed (an
// acknowledgement for the JetStream context's reply subscription, say)
// touches freed memory. The server is told to stop every subscription and
// a round trip makes sure that what it sent before has been handed over
// (the library's drain); then the connection closes. Waits up to
// `timeout_ms` (then the library closes it as it is). Returns at once for a
// closed connection or one without a server, where no message can come.
// The caller destroys `nc` (and any JetStream context of it) afterwards.
void CloseAfterDeliveries(natsConnection* nc, int64_t timeout_ms);

// "<text> (<status text>)" for error messages.
std::string StatusText(natsStatus status);

}  // namespace forwarding
}  // namespace host
