// The NATS pieces the forwarder and the central view share: a connection with
// the host's credentials and TLS settings that reconnects by itself, and the
// event stream, made when it is missing.
//
// Thread safety: the functions may run on any thread; the objects they hand
// out belong to the caller (natsConnection_Destroy, jsCtx_Destroy).
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <set>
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

// The seqs above `after` of the messages the stream holds from `host_id`
// (its message ids), read with an ordered consumer from `since_ms` (Unix
// ms) on, at most `limit` messages and `wait_ms` in all. False with
// `*error` when the stream cannot be read or the bounds were reached
// (`*seqs` then holds what was read).
bool SeqsInStream(jsCtx* js, const std::string& host_id, int64_t after, int64_t since_ms,
                  size_t limit, int64_t wait_ms, std::set<int64_t>* seqs, std::string* error);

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

// "<text> (<status text>)" for error messages, a password in a URL
// masked.
std::string StatusText(natsStatus status);

// The server list for a log line, passwords masked (user:***@).
std::string ServersText(const ForwardSettings& settings);

}  // namespace forwarding
}  // namespace host
