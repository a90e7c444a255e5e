// One recorded row as one JetStream message: the subject
// halvex.<host-id>.<table>, the message id <host-id>:<seq> that lets the
// stream drop a message sent twice, and the body, the row's JSON line as
// `agent-host events --json` prints it with the host id added (event_json.h).
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/recorder/event_row.h"

namespace Json {
class Value;
}

namespace host {
namespace forwarding {

// How deep the JSON of a message may nest.
constexpr int kMaxJsonDepth = 16;

// False when `text` nests objects or arrays deeper than `limit` (a scan, no
// parse).
bool JsonDepthWithin(const std::string& text, int limit);

// Parses `text` as one JSON object no deeper than kMaxJsonDepth into
// `*root`; false otherwise, never an exception.
bool ParseJsonObject(const std::string& text, Json::Value* root);

// The tables whose rows leave the machine: what the framework objects
// received, without the host's own diagnostics (run log, configuration
// queries).
const std::vector<Table>& ForwardedTables();

std::string SubjectOf(const std::string& host_id, Table table);
std::string MessageIdOf(const std::string& host_id, int64_t seq);

// The seq of a message id made by MessageIdOf; false when `id` is not one.
bool SeqOfMessageId(const std::string& id, int64_t* seq);

// A message body (EventJsonLine with a host id) read back: the host id, the
// table, and the values as FormatRow takes them (seq first, then the data
// columns in schema order) with the bytes the host recorded: texts named in
// "gbk" converted back to GBK, those in "raw" decoded from base64. False
// when the body is not a JSON object naming a known table and a seq.
//
// Bounded: a body nested deeper than kMaxJsonDepth is refused before it is
// parsed; no body makes it throw.
bool ParseMessageBody(const std::string& body, std::string* host_id, Table* table,
                      std::vector<Value>* values);

}  // namespace forwarding
}  // namespace host
