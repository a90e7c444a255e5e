/*
 * Wraps SQLite's C calls so that error texts and statements are released on both the success and
 * the failure path.
 */
#include "host/sqlite/sqlite_helpers.h"

#include <sqlite3.h>

namespace host {
namespace sqlite {

bool Exec(sqlite3* db, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  if (error != nullptr) *error = message != nullptr ? message : sqlite3_errmsg(db);
  // SQLite allocated the message, so it is freed here after the copy; freeing null does nothing.
  sqlite3_free(message);
  return false;
}

bool QueryInteger(sqlite3* db, const std::string& sql, int64_t bind, int64_t* value,
                  std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  // Parameters count from 1; a statement without one ignores `bind`.
  if (sqlite3_bind_parameter_count(stmt) > 0) sqlite3_bind_int64(stmt, 1, bind);
  const int rc = sqlite3_step(stmt);
  const bool ok = rc == SQLITE_ROW;
  if (ok)
    *value = sqlite3_column_int64(stmt, 0);
  else
    *error = rc == SQLITE_DONE ? "no row" : sqlite3_errmsg(db);
  // The value or error text has been copied out by now.
  sqlite3_finalize(stmt);
  return ok;
}

int64_t QueryInteger(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    value = sqlite3_column_int64(stmt, 0);
  // Also reached after a failed prepare, where `stmt` is null and this does nothing. A stored -1
  // looks the same as a failure.
  sqlite3_finalize(stmt);
  return value;
}

std::string Quoted(const char* name) { return std::string("\"") + name + "\""; }

}  // namespace sqlite
}  // namespace host
