/*
 * Keeps decisions as rows of one SQLite table and renders a decision as a line of text. Insert and
 * List work on the single connection that Open sets up and Close ends, under one mutex, and each
 * prepares its statement anew. The event list of a decision is stored as one joined string and
 * split again on reading.
 */
#include "host/decisions/decision_store.h"

#include <sqlite3.h>

#include <ctime>

#include "host/format/terminal_text.h"

namespace host {
namespace decisions {

namespace {

// IF NOT EXISTS lets each writable open run this and keep the rows already there. As INTEGER
// PRIMARY KEY, id is SQLite's rowid, which is why Insert can read it back from the connection.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS decisions (id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL,"
    " address TEXT NOT NULL, rule TEXT NOT NULL, score INTEGER NOT NULL, detail TEXT,"
    " events TEXT, action TEXT NOT NULL, until INTEGER NOT NULL)";

// Finalizes on every return path; a null statement, as after a failed prepare, is a no-op. Insert
// and List declare it after the lock, so it is gone before the mutex is released and Close never
// meets an open statement.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// A NULL column becomes an empty string. The text is fetched before its byte count, since the
// fetch may convert the value and change its length.
std::string ColumnText(sqlite3_stmt* stmt, int i) {
  const unsigned char* text = sqlite3_column_text(stmt, i);
  return text != nullptr
             ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, i))
             : std::string();
}

std::string JoinEvents(const std::vector<std::string>& events) {
  std::string out;
  for (const std::string& e : events) out += (out.empty() ? "" : ", ") + e;
  return out;
}

// Reverses JoinEvents. For "web_events 12, cloud_events 15" the first separator is at 13, so the
// next piece starts at 15; no further separator is found, end becomes 30 and start 32 ends the
// loop. Empty text gives an empty list.
std::vector<std::string> SplitEvents(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(", ", start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

}  // namespace

std::string DecisionText(const Decision& d) {
  const time_t t = static_cast<time_t>(d.time_ms / 1000);
  struct tm parts {};
  // The "?" stays in the line when the time cannot be converted.
  char when[32] = "?";
  if (localtime_r(&t, &parts) != nullptr)
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(when) + " " + d.address + " " + d.rule + " (score " + std::to_string(d.score) +
         "): " + DisplayText(d.detail) + " [" + DisplayText(JoinEvents(d.events)) + "]";
}

CDecisionStore::~CDecisionStore() { Close(); }

// The connection reaches db_ only after every step has succeeded, so a failed Open leaves the
// store closed and may be repeated.
bool CDecisionStore::Open(const std::string& path, bool create, std::string* error) {
  platform::MutexLock lock(&mutex_);
  if (db_ != nullptr) {
    *error = "decision store already open";
    return false;
  }
  const int flags = create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  sqlite3* db = nullptr;
  // SQLite usually hands back a handle even when opening fails; it carries the message and must
  // still be closed. It is null only when memory ran out.
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return false;
  }
  // Waits up to five seconds for another connection's lock instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  if (create) {
    char* message = nullptr;
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
      *error = "cannot prepare the decisions table in " + path + ": " +
               (message != nullptr ? message : sqlite3_errmsg(db));
      sqlite3_free(message);
      sqlite3_close(db);
      return false;
    }
  }
  db_ = db;
  read_only_ = !create;
  return true;
}

// May be called repeatedly, as the destructor does after an explicit Close: closing a null handle
// does nothing.
void CDecisionStore::Close() {
  platform::MutexLock lock(&mutex_);
  sqlite3_close(db_);
  db_ = nullptr;
}

bool CDecisionStore::Insert(DecisionRow* row, std::string* error) {
  platform::MutexLock lock(&mutex_);
  if (db_ == nullptr || read_only_) {
    *error = "decision store not open for writing";
    return false;
  }
  Statement insert;
  if (sqlite3_prepare_v2(db_,
                         "INSERT INTO decisions (time_ms, address, rule, score, detail, events,"
                         " action, until) VALUES (?,?,?,?,?,?,?,?)",
                         -1, &insert.stmt, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  const Decision& d = row->decision;
  const std::string events = JoinEvents(d.events);
  // Parameters count from 1, while the result columns in List count from 0. SQLITE_STATIC makes
  // SQLite keep the pointers without copying, so the row and the local events string must stay
  // unchanged until the step has run.
  sqlite3_bind_int64(insert.stmt, 1, d.time_ms);
  sqlite3_bind_text(insert.stmt, 2, d.address.data(), static_cast<int>(d.address.size()),
                    SQLITE_STATIC);
  sqlite3_bind_text(insert.stmt, 3, d.rule.data(), static_cast<int>(d.rule.size()), SQLITE_STATIC);
  sqlite3_bind_int64(insert.stmt, 4, d.score);
  sqlite3_bind_text(insert.stmt, 5, d.detail.data(), static_cast<int>(d.detail.size()),
                    SQLITE_STATIC);
  sqlite3_bind_text(insert.stmt, 6, events.data(), static_cast<int>(events.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert.stmt, 7, row->action.data(), static_cast<int>(row->action.size()),
                    SQLITE_STATIC);
  sqlite3_bind_int64(insert.stmt, 8, row->until);
  if (sqlite3_step(insert.stmt) != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  // Read under the same lock as the insert, so no other thread's row can slip in between. On
  // failure the id keeps its old value.
  row->id = sqlite3_last_insert_rowid(db_);
  return true;
}

bool CDecisionStore::List(std::vector<DecisionRow>* rows, std::string* error) {
  platform::MutexLock lock(&mutex_);
  rows->clear();
  if (db_ == nullptr) {
    *error = "decision store not open";
    return false;
  }
  Statement select;
  if (sqlite3_prepare_v2(db_,
                         "SELECT id, time_ms, address, rule, score, detail, events, action, until"
                         " FROM decisions ORDER BY id",
                         -1, &select.stmt, nullptr) != SQLITE_OK) {
    const std::string why = sqlite3_errmsg(db_);
    // A read-only open does not create the table, so its absence means an empty list. The message
    // is compared because SQLite reports this with its general error code.
    if (why.find("no such table") != std::string::npos) return true;  // none made yet
    *error = why;
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
    DecisionRow row;
    row.id = sqlite3_column_int64(select.stmt, 0);
    row.decision.time_ms = sqlite3_column_int64(select.stmt, 1);
    row.decision.address = ColumnText(select.stmt, 2);
    row.decision.rule = ColumnText(select.stmt, 3);
    row.decision.score = static_cast<int>(sqlite3_column_int64(select.stmt, 4));
    row.decision.detail = ColumnText(select.stmt, 5);
    row.decision.events = SplitEvents(ColumnText(select.stmt, 6));
    row.action = ColumnText(select.stmt, 7);
    row.until = sqlite3_column_int64(select.stmt, 8);
    rows->push_back(std::move(row));
  }
  // The loop also ends on an error; only SQLITE_DONE means the list is complete. After a failure,
  // rows holds what was read so far.
  if (rc != SQLITE_DONE) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

}  // namespace decisions
}  // namespace host
