#include "host/recorder/forward_state.h"

#include <sqlite3.h>

#include "host/sqlite/sqlite_helpers.h"

namespace host {

namespace {

bool TableExists(sqlite3* db, const char* name, bool* exists, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", -1,
                         &stmt, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  *exists = rc == SQLITE_ROW;
  return true;
}

}  // namespace

bool CreateForwardState(sqlite3* db, std::string* error) {
  return sqlite::Exec(db,
                      std::string("CREATE TABLE IF NOT EXISTS ") + kForwardStateTable +
                          " (id INTEGER PRIMARY KEY CHECK (id = 1), acked_seq INTEGER NOT NULL)",
                      error) &&
         sqlite::Exec(db,
                      std::string("INSERT OR IGNORE INTO ") + kForwardStateTable +
                          " (id, acked_seq) VALUES (1, 0)",
                      error);
}

const char* AcknowledgedSeqSql() { return "(SELECT acked_seq FROM forward_state WHERE id = 1)"; }

bool AcknowledgedSeq(sqlite3* db, int64_t* seq, std::string* error) {
  error->clear();
  bool exists = false;
  if (!TableExists(db, kForwardStateTable, &exists, error) || !exists) return false;
  return sqlite::QueryInteger(
      db, std::string("SELECT acked_seq FROM ") + kForwardStateTable + " WHERE id = 1", 0, seq,
      error);
}

}  // namespace host
