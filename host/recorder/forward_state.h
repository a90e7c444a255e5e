// The forwarder's acknowledged seq as the database keeps it (table
// forward_state, one row), so that a restarted host resumes where the
// stream's acknowledgements ended. The recorder's writer stores it
// (CEventRecorder::StoreForwardedSeq), retention never deletes a row above
// it, and the forwarder's outbox (forwarding/outbox.h) reads and writes it.
//
// Thread safety: the functions take a connection the caller owns and uses on
// one thread.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace host {

// The name of the table that holds the acknowledged seq (one row).
constexpr const char kForwardStateTable[] = "forward_state";

// Creates the forward_state table when missing, with acknowledged seq 0.
bool CreateForwardState(sqlite3* db, std::string* error);

// An SQL expression for the acknowledged seq, for statements that must not
// touch rows above it (retention). REQUIRES: CreateForwardState ran on the
// connection's database.
const char* AcknowledgedSeqSql();

// The highest seq such that every row up to it has been acknowledged by the
// stream. False when the database holds no forwarding state (forwarding
// never ran on it): then nothing is waiting to be forwarded either.
// A read error is also false, with `*error` set (else `*error` is cleared):
// a caller deciding what it may delete must treat it as "keep everything".
bool AcknowledgedSeq(sqlite3* db, int64_t* seq, std::string* error);

}  // namespace host
