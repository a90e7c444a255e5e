// The recorder's database seen as the forwarder's outbox: rows are read in seq
// order after the last seq that JetStream acknowledged, and that seq is kept
// in the database (table forward_state, recorder/forward_state.h) so that a
// restarted host resumes where the stream's acknowledgements ended. Rows stay in their tables; the
// outbox never deletes anything. Retention asks AcknowledgedSeq before it
// deletes, so that no row leaves the machine's disk before it left the
// machine.
//
// Thread safety: one COutbox per thread (it owns its own SQLite connection,
// separate from the recorder's writer; WAL lets both run at once). The free
// functions take a connection the caller owns and uses on one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/recorder/event_reader.h"
#include "host/recorder/forward_state.h"

struct sqlite3;

namespace host {
namespace forwarding {

// The rows of `tables` with a seq above `seq`: the forwarder's lag when `seq`
// is the acknowledged seq. -1 on a read error.
int64_t RowsAfter(sqlite3* db, const std::vector<Table>& tables, int64_t seq);

// When the oldest row of `tables` with a seq above `seq` was recorded (its
// recorded_at, Unix ms): how long the oldest row not yet acknowledged has
// waited. 0 when there is none (or it has no time); -1 on a read error. One
// indexed look per table.
int64_t OldestRecordedAfter(sqlite3* db, const std::vector<Table>& tables, int64_t seq);

class COutbox {
 public:
  COutbox() = default;
  ~COutbox();
  COutbox(const COutbox&) = delete;
  COutbox& operator=(const COutbox&) = delete;

  // Opens the database at `path` (which the recorder has created) and the
  // forward_state table (created when missing, acknowledged seq 0). `tables`
  // are the tables whose rows leave the machine. False with `*error`.
  bool Open(const std::string& path, const std::vector<Table>& tables, std::string* error);
  void Close();

  // The acknowledged seq stored in the database.
  bool LoadAcknowledged(int64_t* seq, std::string* error);
  bool SaveAcknowledged(int64_t seq, std::string* error);

  // Replaces `*rows` with, in seq order, the rows of the outbox's tables
  // among the first `limit` rows (of any table) after `after`, read as one
  // moment of the database (event_reader.h); the rows it held lend their
  // storage to the new ones. `*covered` is the highest seq the read accounts
  // for: every row up to it is in `*rows`, was read before or is not
  // forwarded; `after` when nothing was read. False with `*error` (and
  // `*rows` empty).
  bool Read(int64_t after, int64_t limit, std::vector<RecordedRow>* rows, int64_t* covered,
            std::string* error);

  // Rows of the outbox's tables after `seq`; -1 on a read error.
  int64_t RowsAfter(int64_t seq);
  // OldestRecordedAfter on the outbox's tables.
  int64_t OldestRecordedAfter(int64_t seq);

 private:
  sqlite3* db_ = nullptr;                 // the forward state (read-write)
  std::unique_ptr<CEventReader> reader_;  // the rows (read-only); null when closed
  std::vector<Table> tables_;
  std::vector<bool> forwarded_;  // per table, AllTables order
};

}  // namespace forwarding
}  // namespace host
