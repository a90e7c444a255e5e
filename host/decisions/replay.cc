/*
 * Merges the web_events and cloud_events rows of a recorded database into one stream of decision
 * events, ordered by seq. Each table has a cursor that holds its current row; the loop hands out
 * the row with the smaller seq and steps only that cursor, so neither table is loaded whole. The
 * caller's callback runs on the calling thread, inside the read transaction.
 */
#include "host/decisions/replay.h"

#include <sqlite3.h>

#include "host/decisions/event_source.h"

namespace host {
namespace decisions {

namespace {

struct Statement {
  // Finalizing a null statement does nothing, so a cursor whose prepare failed is destroyed
  // without a special case.
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close(db); }
};

std::string Bytes(sqlite3_stmt* stmt, int i) {
  // SQLite returns a null pointer for NULL and for a zero-length blob, so both become an empty
  // string. The explicit length keeps embedded zero bytes.
  const void* blob = sqlite3_column_blob(stmt, i);
  return blob != nullptr
             ? std::string(static_cast<const char*>(blob), sqlite3_column_bytes(stmt, i))
             : std::string();
}

// One table's cursor: Next steps it, `row` says whether it holds a row.
struct Cursor {
  Statement statement;
  bool row = false;
  int64_t seq = 0;
  bool Next(sqlite3* db, std::string* error) {
    const int rc = sqlite3_step(statement.stmt);
    row = rc == SQLITE_ROW;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      *error = sqlite3_errmsg(db);
      return false;
    }
    if (row) seq = sqlite3_column_int64(statement.stmt, 0);
    return true;
  }
};

}  // namespace

bool ReplayRecordedEvents(const std::string& path,
                          const std::function<void(const DecisionEvent&)>& each,
                          ReplayCounts* counts, std::string* error) {
  // Declared before the cursors, so destroyed after them: sqlite3_close refuses a connection that
  // still has unfinalized statements.
  Connection c;
  if (sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (c.db != nullptr ? sqlite3_errmsg(c.db) : "no memory");
    return false;
  }
  sqlite3_busy_timeout(c.db, 5000);
  Cursor web, cloud;
  if (sqlite3_prepare_v2(c.db,
                         "SELECT seq, recorded_at, type, result, ip, proxy_ip, userAgent, url,"
                         " queryString, regexMatch, ruleDesc FROM web_events ORDER BY seq",
                         -1, &web.statement.stmt, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(c.db, "SELECT seq, recorded_at, text FROM cloud_events ORDER BY seq", -1,
                         &cloud.statement.stmt, nullptr) != SQLITE_OK) {
    *error = "cannot read the events of " + path + ": " + sqlite3_errmsg(c.db);
    return false;
  }
  // One transaction: both cursors read the same state of a live database.
  sqlite3_exec(c.db, "BEGIN", nullptr, nullptr, nullptr);
  if (!web.Next(c.db, error) || !cloud.Next(c.db, error)) return false;
  while (web.row || cloud.row) {
    // With web rows 3 and 7 and cloud row 5 the order is web 3, cloud 5, web 7. On equal seq the
    // cloud row goes first.
    const bool take_web = web.row && (!cloud.row || web.seq < cloud.seq);
    Cursor& from = take_web ? web : cloud;
    sqlite3_stmt* s = from.statement.stmt;
    if (sqlite3_column_type(s, 1) == SQLITE_NULL) {
      ++counts->skipped;
    } else if (take_web) {
      WebColumns w;
      w.type = sqlite3_column_int64(s, 2);
      w.result = sqlite3_column_int64(s, 3);
      w.ip = Bytes(s, 4);
      w.proxy_ip = Bytes(s, 5);
      w.user_agent = Bytes(s, 6);
      w.url = Bytes(s, 7);
      w.query = Bytes(s, 8);
      w.matched = Bytes(s, 9);
      w.rule = Bytes(s, 10);
      ++counts->web_events;
      each(WebEventOf(from.seq, sqlite3_column_int64(s, 1), w));
    } else {
      DecisionEvent event;
      // A cloud row that yields no event is passed over without touching any counter, `skipped`
      // included.
      if (FindingEventOf(from.seq, sqlite3_column_int64(s, 1), Bytes(s, 2), &event)) {
        ++counts->findings;
        each(event);
      }
    }
    if (!from.Next(c.db, error)) return false;
  }
  sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr);
  return true;
}

}  // namespace decisions
}  // namespace host
