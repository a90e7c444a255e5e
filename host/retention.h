// Retention of the recorder's tables: rows older than a number of days, and
// the oldest rows of a table beyond a number of rows, are removed a small
// batch at a time, so that removing a large backlog never holds the writer
// (and through it the receivers) for longer than one batch.
//
// Age is `recorded_at`; rows without it (written before the column existed)
// are removed only by the row limit. Only the oldest rows of a table (by seq)
// are looked at, so one step costs the same however large the table is.
// Space freed is reused by later rows; the file is never vacuumed here.
//
// Thread safety: one object, used on the recorder's writer thread only, with
// the writer's connection and outside its transactions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/event_recorder.h"

struct sqlite3;
struct sqlite3_stmt;

namespace host {

class CRetention {
 public:
  // Rows removed from one table in one statement.
  static constexpr int64_t kBatchRows = 1000;

  CRetention() = default;
  ~CRetention();
  CRetention(const CRetention&) = delete;
  CRetention& operator=(const CRetention&) = delete;

  // Prepares the statements. False with `*error` on failure.
  bool Prepare(sqlite3* db, const RetentionPolicy& policy, std::string* error);

  // One step: at most kBatchRows removed per table. `rows` holds the
  // tables' row counts (AllTables order) and is lowered by what was removed.
  // Returns the rows removed; -1 on an error (`*error`), the counts then
  // left as they were for the tables not reached.
  int64_t Step(int64_t now_ms, std::vector<int64_t>* rows, std::string* error);

  bool enabled() const { return policy_.keep_days > 0 || policy_.keep_rows > 0; }

 private:
  sqlite3* db_ = nullptr;
  RetentionPolicy policy_;
  std::vector<sqlite3_stmt*> by_age_;    // per table: ?1 cutoff, ?2 limit
  std::vector<sqlite3_stmt*> by_count_;  // per table: ?1 limit
};

}  // namespace host
