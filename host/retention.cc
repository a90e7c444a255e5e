/*
 * Deletes the oldest rows of the recorder's tables in bounded batches, by age and by row count.
 * Prepare builds two DELETE statements per table, and Step binds the current limits and runs them.
 * One index stands for the same table in `by_age_`, `by_count_` and the caller's `rows`, so `rows`
 * needs an entry for each table in AllTables order.
 */
#include "host/retention.h"

#include <sqlite3.h>

#include <algorithm>

#include "host/forwarding/outbox.h"

namespace host {

CRetention::~CRetention() {
  for (sqlite3_stmt* stmt : by_age_) sqlite3_finalize(stmt);
  for (sqlite3_stmt* stmt : by_count_) sqlite3_finalize(stmt);
}

bool CRetention::Prepare(sqlite3* db, const RetentionPolicy& policy, std::string* error) {
  db_ = db;
  policy_ = policy;
  if (policy.keep_unforwarded && !forwarding::CreateForwardState(db, error)) return false;
  // Appended to both statements, so a row not yet acknowledged outlives either limit.
  const std::string forwarded =
      policy.keep_unforwarded ? std::string(" AND seq <= ") + forwarding::AcknowledgedSeqSql() : "";
  for (Table t : AllTables()) {
    const std::string table = std::string("\"") + SchemaOf(t).name + "\"";
    const std::string oldest = "SELECT seq FROM " + table + " ORDER BY seq LIMIT ";
    // The age test stands outside the subselect: it filters the ?2 oldest rows instead of
    // searching the table for old ones. A NULL time makes the comparison NULL, which keeps the
    // row.
    const std::string age = "DELETE FROM " + table + " WHERE seq IN (" + oldest + "?2) AND " +
                            kRecordedAtColumn + " < ?1" + forwarded;
    const std::string count =
        "DELETE FROM " + table + " WHERE seq IN (" + oldest + "?1)" + forwarded;
    sqlite3_stmt* a = nullptr;
    sqlite3_stmt* c = nullptr;
    if (sqlite3_prepare_v2(db, age.c_str(), -1, &a, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, count.c_str(), -1, &c, nullptr) != SQLITE_OK) {
      *error = sqlite3_errmsg(db);
      // Finalizing a null statement does nothing, so this holds whichever of the two failed.
      sqlite3_finalize(a);
      sqlite3_finalize(c);
      return false;
    }
    by_age_.push_back(a);
    by_count_.push_back(c);
  }
  return true;
}

int64_t CRetention::Step(int64_t now_ms, std::vector<int64_t>* rows, std::string* error) {
  int64_t removed = 0;
  auto run = [&](sqlite3_stmt* stmt, size_t t) {
    const int rc = sqlite3_step(stmt);
    // Reset before the result is checked, so that a failed statement also lets go of its locks and
    // can be bound again in the next step.
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) {
      *error = sqlite3_errmsg(db_);
      return false;
    }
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
    // Uses the count already lowered by the age pass. With keep_rows 10000 and 10500 rows, of
    // which the age pass removed 200, the limit bound is min(1000, 300) = 300.
    if (policy_.keep_rows > 0 && (*rows)[t] > policy_.keep_rows) {
      sqlite3_bind_int64(by_count_[t], 1, std::min(kBatchRows, (*rows)[t] - policy_.keep_rows));
      if (!run(by_count_[t], t)) return -1;
    }
  }
  return removed;
}

}  // namespace host
