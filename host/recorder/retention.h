// Retention of the recorder's tables: rows older than a number of days, and
// the oldest rows of a table beyond a number of rows, are removed a small
// batch at a time, so that removing a large backlog never holds the writer
// (and through it the receivers) for longer than one batch.
//
// Age is `recorded_at`; rows without it (written before the column existed)
// are removed only by the row limit. Only the oldest rows of a table (by seq)
// are looked at, so one step costs the same however large the table is.
// Space freed is reused by later rows; the file is never vacuumed here.
// The budget (max_db_bytes) is measured as the pages the rows use (the
// file's pages less its free ones); over it, the table holding the oldest
// row loses its oldest batch, one step at a time.
//
// With keep_unforwarded a row is never removed before the fleet's stream
// acknowledged it. When that holds retention back (the oldest rows of a
// table are due but unacknowledged) while the rows take kNearBudget of the
// budget or more, a warning goes to the log, at most every ten minutes:
// the disk fills because forwarding lags. state() says the same for status.
//
// Thread safety: one object, used on the recorder's writer thread only, with
// the writer's connection and outside its transactions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/recorder/event_row.h"
#include "service/log.h"

struct sqlite3;
struct sqlite3_stmt;

namespace host {

// Rows older than keep_days (0: no limit) or beyond keep_rows per table (0:
// no limit) are removed, and the oldest rows while the rows take more than
// max_db_bytes of the file (0: no budget).
// With keep_unforwarded, rows the forwarder has not yet seen acknowledged
// are kept whatever the limits (forward_state.h).
struct RetentionPolicy {
  int64_t keep_days = 30;
  int64_t keep_rows = 0;
  int64_t max_db_bytes = 0;
  bool keep_unforwarded = false;
};

// What retention saw at its last step (retention.h).
struct RetentionState {
  int64_t used_bytes = -1;   // the space the rows take in the file; -1: not measured
  int64_t budget_bytes = 0;  // max_db_bytes; 0: no budget
  // Tables whose oldest rows are due for removal but not yet acknowledged
  // by the fleet's stream, so kept.
  std::vector<std::string> held;
  // Rows are held and the rows take kNearBudget of the budget or more.
  bool near_budget = false;
  uint64_t steps = 0;  // retention steps taken since Open (this state is the last one's)
};

class CRetention {
 public:
  // Rows removed from one table in one statement.
  static constexpr int64_t kBatchRows = 1000;
  // The share of the budget from which held-back rows are reported.
  static constexpr double kNearBudget = 0.9;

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

  bool enabled() const {
    return policy_.keep_days > 0 || policy_.keep_rows > 0 || policy_.max_db_bytes > 0;
  }

  // What the last step saw.
  const RetentionState& state() const { return state_; }

 private:
  // The pages the rows use, in bytes; -1 on an error.
  int64_t UsedBytes();
  // The oldest row of table `t`: false when the table is empty.
  bool Oldest(size_t t, int64_t* seq, int64_t* recorded_at);
  // Over the budget: removes the oldest batch of the table with the oldest
  // row. False with `*error`.
  bool TrimToBudget(std::vector<int64_t>* rows, int64_t* removed, std::string* error);
  // Fills state_ and reports held-back rows near the budget.
  void Look(int64_t now_ms, const std::vector<int64_t>& rows);

  sqlite3* db_ = nullptr;
  RetentionPolicy policy_;
  std::vector<sqlite3_stmt*> by_age_;    // per table: ?1 cutoff, ?2 limit
  std::vector<sqlite3_stmt*> by_count_;  // per table: ?1 limit
  std::vector<sqlite3_stmt*> oldest_;    // per table: seq, recorded_at of the oldest row
  sqlite3_stmt* acked_ = nullptr;        // the acknowledged seq (keep_unforwarded)
  RetentionState state_;
  service::RateLimitedLog report_{std::chrono::minutes(10)};
};

}  // namespace host
