// The few SQLite calls the host's stores share: running a statement that
// returns no rows, reading one integer, quoting a name.
//
// Thread safety: each call uses the connection it is given, on the caller's
// thread (a connection belongs to one thread at a time). Failure: the
// calls say so in their result; the error text is SQLite's own.
#pragma once

#include <cstdint>
#include <string>

struct sqlite3;

namespace host {
namespace sqlite {

// Runs `sql` (one or more statements, no rows wanted). False with SQLite's
// message in `*error` (when not null) on failure.
bool Exec(sqlite3* db, const char* sql, std::string* error);
inline bool Exec(sqlite3* db, const std::string& sql, std::string* error) {
  return Exec(db, sql.c_str(), error);
}

// The first column of the first row of `sql`, with `bind` bound to its one
// parameter if it has one. False with `*error` on any failure ("no row"
// when the query returned none); `*value` is then unchanged.
bool QueryInteger(sqlite3* db, const std::string& sql, int64_t bind, int64_t* value,
                  std::string* error);

// The first column of a one-row pragma or query without parameters; -1 on
// an error.
int64_t QueryInteger(sqlite3* db, const char* sql);

// `name` in double quotes, for a table or column name in a statement (the
// names are the host's own, never a caller's text).
std::string Quoted(const char* name);

}  // namespace sqlite
}  // namespace host
