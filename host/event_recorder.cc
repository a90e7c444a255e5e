/*
 * Stores received calls as rows in SQLite without making the callers wait for the disk. Open
 * prepares the tables and one insert statement per table, then starts the writer thread. Record
 * numbers a row and queues it in pending_ under mutex_; WriterLoop takes the whole queue and
 * WriteBatch inserts it in one transaction. written_seq_ reports progress back to Flush, and Close
 * lets the writer empty the queue before it releases the statements and the database.
 */
#include "host/event_recorder.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <utility>

namespace host {

namespace {

// Column lists keep the names of the framework's structures and operations.
const std::vector<TableSchema>& Schemas() {
  // The order of the table() calls must match enum Table: SchemaOf and inserts_ are both indexed
  // by the enum's value, so kLoginEvents (1) has to find login_events second. A new data column
  // does not reach an existing database, where CREATE TABLE IF NOT EXISTS changes nothing and
  // preparing the insert then fails.
  static const std::vector<TableSchema> schemas = [] {
    std::vector<TableSchema> s;
    auto table = [&s](const char* name, std::vector<std::pair<const char*, bool>> columns) {
      TableSchema schema;
      schema.name = name;
      for (const auto& column : columns) {
        schema.columns.push_back(column.first);
        schema.integer.push_back(column.second);
      }
      s.push_back(std::move(schema));
    };
    const bool I = true, B = false;
    table("web_events", {{"reservedText", B}, {"timeText", B}, {"reservedValue", I},
                         {"type", I}, {"result", I}, {"ip", B}, {"proxy_ip", B},
                         {"x_forwarded", B}, {"userAgent", B}, {"host", B}, {"url", B},
                         {"queryString", B}, {"referer", B}, {"method", B}, {"cookie", B},
                         {"regexMatch", B}, {"ruleDesc", B}, {"webPagePhysicalPath", B},
                         {"reserve1", B}, {"localTimestamp", I}, {"message", B}});
    table("login_events", {{"reservedText", B}, {"timeText", B}, {"reservedValue", I},
                           {"loginUser", B}, {"ip", B}, {"eventId", I}, {"reservedValue2", I},
                           {"resultText", B}, {"message", B}});
    table("warnings", {{"timeText", B}, {"title", B}, {"message", B}});
    table("cloud_events", {{"text", B}});
    table("url_samples", {{"address", B}, {"method", B}, {"body", B}});
    table("ip_controls", {{"address", B}, {"method", B}, {"request", B}, {"call_flag", I},
                          {"timeout", I}});
    table("run_log", {{"level", I}, {"message", B}, {"location", B}});
    table("config_queries", {{"operation", B}});
    return s;
  }();
  return schemas;
}

// Does not escape quotes inside the name, so it suits the fixed names from Schemas().
std::string Quoted(const char* name) { return std::string("\"") + name + "\""; }

// For config_queries: CREATE TABLE IF NOT EXISTS "config_queries" (seq INTEGER PRIMARY KEY,
// "operation" BLOB, recorded_at INTEGER).
std::string CreateStatement(const TableSchema& schema) {
  std::string sql = "CREATE TABLE IF NOT EXISTS " + Quoted(schema.name) + " (seq INTEGER PRIMARY KEY";
  for (size_t i = 0; i < schema.columns.size(); ++i)
    sql += ", " + Quoted(schema.columns[i]) + (schema.integer[i] ? " INTEGER" : " BLOB");
  return sql + ", " + std::string(kRecordedAtColumn) + " INTEGER)";
}

// Parameter 1 is seq, 2 is recorded_at and the data columns start at 3. WriteBatch binds by these
// positions, so the two must change together.
std::string InsertStatement(const TableSchema& schema) {
  std::string sql = "INSERT INTO " + Quoted(schema.name) + " (seq, " + kRecordedAtColumn;
  for (const char* column : schema.columns) sql += ", " + Quoted(column);
  sql += ") VALUES (?, ?";
  for (size_t i = 0; i < schema.columns.size(); ++i) sql += ", ?";
  return sql + ")";
}

// Whether `table` has `column` (PRAGMA table_info).
bool HasColumn(sqlite3* db, const char* table, const char* column) {
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = std::string("PRAGMA table_info(") + Quoted(table) + ")";
  bool found = false;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (!found && sqlite3_step(stmt) == SQLITE_ROW) {
      // Column 1 of a table_info row is the column's name; column 0 is its index.
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      found = name != nullptr && std::string(name) == column;
    }
  }
  sqlite3_finalize(stmt);
  return found;
}

// Wall-clock time, which can jump back when the clock is set; seq, not this, gives the order of
// rows.
int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// `error` may be null, as for the ROLLBACK in WriteBatch. SQLite allocates the message, so
// sqlite3_free releases it; freeing null does nothing.
bool Exec(sqlite3* db, const std::string& sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  if (error != nullptr) *error = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

}  // namespace

const std::vector<Table>& AllTables() {
  static const std::vector<Table> tables = {
      Table::kWebEvents, Table::kLoginEvents, Table::kWarnings, Table::kCloudEvents,
      Table::kUrlSamples, Table::kIpControls, Table::kRunLog, Table::kConfigQueries};
  return tables;
}

const TableSchema& SchemaOf(Table table) { return Schemas()[static_cast<size_t>(table)]; }

CEventRecorder::~CEventRecorder() { Close(); }

bool CEventRecorder::Open(const std::string& path, std::string* error) {
  if (db_ != nullptr) {
    *error = "recorder already open";
    return false;
  }
  // Works on a local handle until everything has succeeded. After a failure db_ is still null and
  // open_ false, so Open can be tried again.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return false;
  }
  // A reader (agent-host events --follow) may hold the database for a moment.
  sqlite3_busy_timeout(db, 5000);
  std::string why;
  // WAL lets readers go on while the writer commits. NORMAL syncs less often than at each commit,
  // so a power loss may take the latest commits but does not corrupt the database.
  bool ok = Exec(db, "PRAGMA journal_mode=WAL", &why) && Exec(db, "PRAGMA synchronous=NORMAL", &why);
  for (const TableSchema& schema : Schemas()) {
    ok = ok && Exec(db, CreateStatement(schema), &why);
    // A database of an older host has rows without a recording time; they
    // keep NULL there.
    if (ok && !HasColumn(db, schema.name, kRecordedAtColumn))
      ok = Exec(db, "ALTER TABLE " + Quoted(schema.name) + " ADD COLUMN " + kRecordedAtColumn +
                        " INTEGER",
                &why);
  }

  int64_t highest = 0;
  for (size_t t = 0; ok && t < Schemas().size(); ++t) {
    sqlite3_stmt* stmt = nullptr;
    std::string sql = "SELECT max(seq) FROM " + Quoted(Schemas()[t].name);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      why = sqlite3_errmsg(db);
      ok = false;
      break;
    }
    // max(seq) on an empty table still returns one row, holding NULL. With maxima 12, NULL and 40,
    // highest is 40 and the next row gets 41.
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
      int64_t max = sqlite3_column_int64(stmt, 0);
      if (max > highest) highest = max;
    }
    sqlite3_finalize(stmt);
  }
  std::vector<sqlite3_stmt*> inserts;
  for (size_t t = 0; ok && t < Schemas().size(); ++t) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, InsertStatement(Schemas()[t]).c_str(), -1, &stmt, nullptr) !=
        SQLITE_OK) {
      // An existing table of another layout (missing columns) ends up here.
      why = sqlite3_errmsg(db);
      ok = false;
      break;
    }
    inserts.push_back(stmt);
  }
  if (!ok) {
    // Statements must be finalized first, since sqlite3_close refuses to close a connection that
    // still has some.
    for (sqlite3_stmt* stmt : inserts) sqlite3_finalize(stmt);
    sqlite3_close(db);
    *error = "cannot prepare " + path + ": " + why;
    return false;
  }

  db_ = db;
  inserts_ = std::move(inserts);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    next_seq_ = highest + 1;
    // Counts the stored rows as written, so a Flush before the first Record returns at once.
    written_seq_ = highest;
    stopping_ = false;
    open_ = true;
  }
  // Started last, because the writer uses db_ and inserts_ without the lock.
  writer_ = std::thread(&CEventRecorder::WriterLoop, this);
  return true;
}

bool CEventRecorder::Record(Table table, std::vector<Value> values) {
  // Checked before queueing, so each queued row fills its insert statement exactly.
  if (values.size() != SchemaOf(table).columns.size()) return false;
  const int64_t now = NowUnixMs();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_ || stopping_) return false;
  // The writer waits only while nothing is pending, so only the row that
  // makes the list non-empty needs to wake it (a notify per row cost the
  // receiver threads more than the insert itself).
  const bool was_empty = pending_.empty();
  // Numbering and queueing under one lock keeps pending_ in seq order, which written_seq_ depends
  // on.
  pending_.push_back(Row{table, next_seq_++, now, std::move(values)});
  if (was_empty) wake_writer_.notify_one();
  return true;
}

void CEventRecorder::Flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Fixes the goal at the time of the call: with next_seq_ at 8 it waits for row 7, and rows
  // recorded later do not prolong the wait.
  const int64_t target = next_seq_ - 1;
  written_.wait(lock, [&] { return !open_ || written_seq_ >= target; });
}

uint64_t CEventRecorder::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

void CEventRecorder::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_) return;
    stopping_ = true;
    wake_writer_.notify_one();
  }
  // Joined without holding mutex_, which the writer needs to finish its last batches. Only after
  // that are the statements and the database free to be released.
  if (writer_.joinable()) writer_.join();
  for (sqlite3_stmt* stmt : inserts_) sqlite3_finalize(stmt);
  inserts_.clear();
  sqlite3_close(db_);
  db_ = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = false;
  written_.notify_all();
}

void CEventRecorder::WriterLoop() {
  std::vector<Row> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_writer_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      // Stops only once the queue is empty, so rows accepted before Close still get their write
      // attempt.
      if (pending_.empty() && stopping_) return;
      batch.assign(std::make_move_iterator(pending_.begin()),
                   std::make_move_iterator(pending_.end()));
      pending_.clear();
    }
    // Runs without the lock, so Record can keep queueing; those rows form the next batch.
    const bool ok = WriteBatch(&batch);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ok) dropped_ += batch.size();
      // The batch is never empty here and its last row has the highest seq. It advances after a
      // failed write too, or Flush would wait forever.
      written_seq_ = batch.back().seq;
      written_.notify_all();
    }
    batch.clear();
  }
}

bool CEventRecorder::WriteBatch(std::vector<Row>* batch) {
  static bool reported = false;  // writer thread only
  std::string error;
  // Takes the write lock up front, so waiting for another writer happens here and not at the first
  // insert.
  bool ok = Exec(db_, "BEGIN IMMEDIATE", &error);
  for (size_t r = 0; ok && r < batch->size(); ++r) {
    const Row& row = (*batch)[r];
    sqlite3_stmt* stmt = inserts_[static_cast<size_t>(row.table)];
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    sqlite3_bind_int64(stmt, 1, row.seq);
    sqlite3_bind_int64(stmt, 2, row.recorded_ms);
    for (size_t i = 0; i < row.values.size(); ++i) {
      // SQLITE_STATIC makes SQLite read the text straight from the batch without a copy, so the
      // batch must stay unchanged until the row's step is done.
      const Value& v = row.values[i];
      const int index = static_cast<int>(i) + 3;
      if (v.kind == Value::kInteger) {
        sqlite3_bind_int64(stmt, index, v.integer);
      } else if (v.kind == Value::kText) {
        // A zero-length blob, not NULL: an empty text was received.
        sqlite3_bind_blob64(stmt, index, v.text.empty() ? "" : v.text.data(), v.text.size(),
                            SQLITE_STATIC);
      } else {
        sqlite3_bind_null(stmt, index);
      }
    }
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      error = sqlite3_errmsg(db_);
      ok = false;
    }
    sqlite3_reset(stmt);
  }
  if (ok) ok = Exec(db_, "COMMIT", &error);
  if (!ok) {
    // The batch is all or nothing: if row 3 of 50 fails, all 50 are undone and WriterLoop adds 50
    // to dropped_. If BEGIN itself failed there is nothing to roll back, and that error is
    // ignored.
    Exec(db_, "ROLLBACK", nullptr);
    if (!reported) {
      std::fprintf(stderr, "agent-host: cannot record %zu rows: %s (further errors not shown)\n",
                   batch->size(), error.c_str());
      reported = true;
    }
  }
  return ok;
}

}  // namespace host
