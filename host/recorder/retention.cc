/*
 * Builds DELETE and lookup statements for every recorder table once, then reuses them to trim old
 * rows in small steps. Prepare must succeed before Step, which applies the age, row-count and
 * budget limits in that order and ends in Look, where the remaining rows are inspected for status
 * and logging. Statement vectors and the caller's row counts share one index, the position in
 * AllTables. The connection is borrowed, while the statements belong to the object.
 */
#include "host/recorder/retention.h"

#include <sqlite3.h>

#include <algorithm>

#include "host/recorder/forward_state.h"
#include "host/sqlite/sqlite_helpers.h"

namespace host {

namespace {

using sqlite::QueryInteger;

double Mib(int64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

CRetention::~CRetention() {
  // The statements must go before the caller closes the connection, since sqlite3_close refuses
  // while any remain. A null acked_ is harmless to finalize.
  for (sqlite3_stmt* stmt : by_age_) sqlite3_finalize(stmt);
  for (sqlite3_stmt* stmt : by_count_) sqlite3_finalize(stmt);
  for (sqlite3_stmt* stmt : oldest_) sqlite3_finalize(stmt);
  sqlite3_finalize(acked_);
}

bool CRetention::Prepare(sqlite3* db, const RetentionPolicy& policy, std::string* error) {
  db_ = db;
  policy_ = policy;
  state_ = RetentionState();
  state_.budget_bytes = policy.max_db_bytes;
  // Comes before the prepares because SQLite resolves table names while compiling, and the
  // acknowledged-seq expression is part of that SQL.
  if (policy.keep_unforwarded && !CreateForwardState(db, error)) return false;
  // Embedded as an expression rather than a bound value, so each run evaluates it again and
  // follows new acknowledgements without rebinding.
  const std::string forwarded =
      policy.keep_unforwarded ? std::string(" AND seq <= ") + AcknowledgedSeqSql() : "";
  auto prepare = [&](const std::string& sql, std::vector<sqlite3_stmt*>* into) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      *error = sqlite3_errmsg(db);
      sqlite3_finalize(stmt);
      return false;
    }
    into->push_back(stmt);
    return true;
  };
  for (Table t : AllTables()) {
    const std::string table = std::string("\"") + SchemaOf(t).name + "\"";
    const std::string oldest = "SELECT seq FROM " + table + " ORDER BY seq LIMIT ";
    // LIMIT picks the oldest rows first and the other conditions filter that batch, so a run may
    // delete fewer rows than its limit, or none.
    const std::string age = "DELETE FROM " + table + " WHERE seq IN (" + oldest + "?2) AND " +
                            kRecordedAtColumn + " < ?1" + forwarded;
    const std::string count =
        "DELETE FROM " + table + " WHERE seq IN (" + oldest + "?1)" + forwarded;
    const std::string first = "SELECT seq, " + std::string(kRecordedAtColumn) + " FROM " + table +
                              " ORDER BY seq LIMIT 1";
    if (!prepare(age, &by_age_) || !prepare(count, &by_count_) || !prepare(first, &oldest_))
      return false;
  }
  if (policy.keep_unforwarded) {
    const std::string sql = std::string("SELECT ") + AcknowledgedSeqSql();
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &acked_, nullptr) != SQLITE_OK) {
      *error = sqlite3_errmsg(db);
      return false;
    }
  }
  return true;
}

int64_t CRetention::UsedBytes() {
  const int64_t pages = QueryInteger(db_, "PRAGMA page_count");
  const int64_t free_pages = QueryInteger(db_, "PRAGMA freelist_count");
  const int64_t page_size = QueryInteger(db_, "PRAGMA page_size");
  // A negative result from any query counts as failure, before it can distort the product.
  if (pages < 0 || free_pages < 0 || page_size < 0) return -1;
  // With 1000 pages, 200 of them free, and 4096-byte pages this gives 3276800. Deletions lower it
  // by freeing pages even though the file keeps its size.
  return (pages - free_pages) * page_size;
}

bool CRetention::Oldest(size_t t, int64_t* seq, int64_t* recorded_at) {
  sqlite3_stmt* stmt = oldest_[t];
  const bool found = sqlite3_step(stmt) == SQLITE_ROW;
  if (found) {
    *seq = sqlite3_column_int64(stmt, 0);
    // Rows of an older host have no time: never due by age.
    *recorded_at =
        sqlite3_column_type(stmt, 1) == SQLITE_INTEGER ? sqlite3_column_int64(stmt, 1) : INT64_MAX;
  }
  // Without the reset the statement would keep its read open, and the next call would continue
  // past the row instead of finding the oldest again.
  sqlite3_reset(stmt);
  return found;
}

int64_t CRetention::Step(int64_t now_ms, std::vector<int64_t>* rows, std::string* error) {
  int64_t removed = 0;
  auto run = [&](sqlite3_stmt* stmt, size_t t) {
    const int rc = sqlite3_step(stmt);
    // Reset even after a failure, because SQLite rejects new bindings on a statement still in
    // progress.
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) {
      *error = sqlite3_errmsg(db_);
      return false;
    }
    // The count is clamped at zero because it later serves as a LIMIT, and SQLite reads a negative
    // LIMIT as unlimited.
    const int64_t n = sqlite3_changes(db_);
    (*rows)[t] = std::max<int64_t>(0, (*rows)[t] - n);
    removed += n;
    return true;
  };
  for (size_t t = 0; t < by_age_.size(); ++t) {
    if (policy_.keep_days > 0) {
      sqlite3_bind_int64(by_age_[t], 1, now_ms - policy_.keep_days * 86400000);
      sqlite3_bind_int64(by_age_[t], 2, kBatchRows);
      if (!run(by_age_[t], t)) return -1;
    }
    // Uses the count already lowered by the age pass. With keep_rows 5000, 5300 rows give a limit
    // of 300 and 9000 rows give 1000.
    if (policy_.keep_rows > 0 && (*rows)[t] > policy_.keep_rows) {
      sqlite3_bind_int64(by_count_[t], 1, std::min(kBatchRows, (*rows)[t] - policy_.keep_rows));
      if (!run(by_count_[t], t)) return -1;
    }
  }
  // Measured after the deletions above, so their freed pages count. A failed measurement is -1,
  // which never exceeds a positive budget, so trimming is skipped.
  const int64_t used = policy_.max_db_bytes > 0 ? UsedBytes() : -1;
  if (used > policy_.max_db_bytes && policy_.max_db_bytes > 0) {
    // The oldest row of all goes first, whichever table holds it.
    size_t pick = by_count_.size();
    int64_t pick_seq = INT64_MAX;
    for (size_t t = 0; t < oldest_.size(); ++t) {
      int64_t seq = 0, at = 0;
      if (Oldest(t, &seq, &at) && seq < pick_seq) {
        pick = t;
        pick_seq = seq;
      }
    }
    // pick still equals the vector size when no table yielded a row, and nothing is trimmed then.
    if (pick < by_count_.size()) {
      // As many rows as take the excess at the average row size, and one
      // more: the next step measures again.
      int64_t total = 0;
      for (int64_t n : *rows) total += n;
      // For 128 MiB used, a 96 MiB budget and 2000 rows, the excess is 0.25 and want is 501,
      // before the caps below.
      const double excess = static_cast<double>(used - policy_.max_db_bytes) / used;
      const int64_t want = static_cast<int64_t>(excess * static_cast<double>(total)) + 1;
      sqlite3_bind_int64(by_count_[pick], 1, std::min({kBatchRows, (*rows)[pick], want}));
      if (!run(by_count_[pick], pick)) return -1;
    }
  }
  // Reached only when no deletion failed; after an error state_ still describes the previous
  // completed step.
  Look(now_ms, *rows);
  return removed;
}

void CRetention::Look(int64_t now_ms, const std::vector<int64_t>& rows) {
  ++state_.steps;
  state_.used_bytes = UsedBytes();
  state_.held.clear();
  state_.near_budget = false;
  if (!policy_.keep_unforwarded) return;
  int64_t acked = -1;
  if (sqlite3_step(acked_) == SQLITE_ROW) acked = sqlite3_column_int64(acked_, 0);
  sqlite3_reset(acked_);
  // Without an acknowledged seq there is nothing to compare against, so held stays empty and no
  // warning follows.
  if (acked < 0) return;
  const bool over_budget = policy_.max_db_bytes > 0 && state_.used_bytes > policy_.max_db_bytes;
  for (size_t t = 0; t < oldest_.size(); ++t) {
    int64_t seq = 0, at = 0;
    // Checking the oldest row is enough: if it is acknowledged, removal in this table can still
    // advance.
    if (!Oldest(t, &seq, &at) || seq <= acked) continue;
    const bool due = (policy_.keep_days > 0 && at < now_ms - policy_.keep_days * 86400000) ||
                     (policy_.keep_rows > 0 && rows[t] > policy_.keep_rows) || over_budget;
    if (due) state_.held.push_back(SchemaOf(AllTables()[t]).name);
  }
  // With a 1000 MiB budget this turns true from 900 MiB, so the warning can precede the budget
  // being exceeded.
  state_.near_budget =
      !state_.held.empty() && policy_.max_db_bytes > 0 &&
      state_.used_bytes >= static_cast<int64_t>(kNearBudget * policy_.max_db_bytes);
  if (!state_.near_budget) return;
  std::string tables;
  for (const std::string& name : state_.held) tables += (tables.empty() ? "" : ", ") + name;
  report_.Log(service::LogLevel::kWarning, "budget",
              "retention: the rows take %.1f MiB of the database's %.1f MiB budget, and the "
              "rows due for removal in %s are kept because the fleet's stream has not "
              "acknowledged them: the disk fills while forwarding lags",
              Mib(state_.used_bytes), Mib(policy_.max_db_bytes), tables.c_str());
}

}  // namespace host
