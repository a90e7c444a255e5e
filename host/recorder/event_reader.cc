#include "host/recorder/event_reader.h"

#include <sqlite3.h>

namespace host {

namespace {

// One cursor per table, each in seq order; the merge hands over the lowest.
struct Cursor {
  sqlite3_stmt* stmt = nullptr;
  bool owned = false;  // finalized after the read (else kept by the reader)
  Table table = Table::kWebEvents;
  bool has_row = false;
  RecordedRow row;
};

// Column 0 is seq, 1 recorded_at, then the data columns. The row's values
// are written in place: a row swapped in by the caller lends its strings.
void Advance(Cursor* c) {
  c->has_row = sqlite3_step(c->stmt) == SQLITE_ROW;
  if (!c->has_row) return;
  RecordedRow& row = c->row;
  row.table = c->table;
  row.seq = sqlite3_column_int64(c->stmt, 0);
  row.recorded_ms.reset();
  if (sqlite3_column_type(c->stmt, 1) == SQLITE_INTEGER)
    row.recorded_ms = sqlite3_column_int64(c->stmt, 1);
  const int n = sqlite3_column_count(c->stmt);
  row.values.resize(static_cast<size_t>(n > 2 ? n - 2 : 0));
  for (int i = 2; i < n; ++i) {
    Value& value = row.values[static_cast<size_t>(i - 2)];
    value.integer = 0;
    switch (sqlite3_column_type(c->stmt, i)) {
      case SQLITE_INTEGER:
        value.kind = Value::kInteger;
        value.integer = sqlite3_column_int64(c->stmt, i);
        value.text.clear();
        break;
      case SQLITE_NULL:
        value.kind = Value::kNull;
        value.text.clear();
        break;
      default: {
        value.kind = Value::kText;
        const void* blob = sqlite3_column_blob(c->stmt, i);
        const int size = sqlite3_column_bytes(c->stmt, i);
        if (blob != nullptr)
          value.text.assign(static_cast<const char*>(blob), static_cast<size_t>(size));
        else
          value.text.clear();
      }
    }
  }
}

sqlite3_stmt* Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) return stmt;
  sqlite3_finalize(stmt);
  return nullptr;
}

void StepOnce(sqlite3_stmt* stmt) {
  if (stmt == nullptr) return;
  sqlite3_step(stmt);
  sqlite3_reset(stmt);
}

std::string SelectStatement(const TableSchema& schema, bool with_time) {
  std::string sql = std::string("SELECT seq, ") + (with_time ? kRecordedAtColumn : "NULL");
  for (const char* column : schema.columns) sql += std::string(", \"") + column + "\"";
  return sql + " FROM \"" + schema.name + "\" WHERE seq > ? ORDER BY seq";
}

}  // namespace

CEventReader::~CEventReader() {
  for (sqlite3_stmt* stmt : selects_) sqlite3_finalize(stmt);
  sqlite3_finalize(begin_);
  sqlite3_finalize(commit_);
  sqlite3_close(db_);
}

bool CEventReader::Open(const std::string& path, std::string* error) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *error =
        "cannot open " + path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  sqlite3_stmt* stmt = nullptr;
  int tables = 0;
  if (sqlite3_prepare_v2(db_, "SELECT name FROM sqlite_master WHERE type='table'", -1, &stmt,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      for (Table t : AllTables())
        if (name != nullptr && std::string(name) == SchemaOf(t).name) ++tables;
    }
  }
  sqlite3_finalize(stmt);
  if (tables == 0) {
    *error = path + " holds no agent-host tables";
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  return true;
}

int64_t CEventReader::ReadAfter(int64_t after, const std::function<bool(RecordedRow&)>& each,
                                std::string* error) {
  if (begin_ == nullptr) begin_ = Prepare(db_, "BEGIN");
  if (commit_ == nullptr) commit_ = Prepare(db_, "COMMIT");
  selects_.resize(AllTables().size(), nullptr);
  std::vector<Cursor> cursors;
  StepOnce(begin_);
  size_t k = 0;
  for (Table t : AllTables()) {
    const TableSchema& schema = SchemaOf(t);
    sqlite3_stmt*& kept = selects_[k++];
    Cursor c;
    c.table = t;
    if (kept == nullptr) kept = Prepare(db_, SelectStatement(schema, true));
    c.stmt = kept;
    // A database of an older host may lack the recording time, or a table:
    // those statements are made again at each read.
    if (c.stmt == nullptr) {
      c.stmt = Prepare(db_, SelectStatement(schema, false));
      c.owned = true;
    }
    if (c.stmt == nullptr) continue;
    sqlite3_bind_int64(c.stmt, 1, after);
    cursors.push_back(std::move(c));
  }
  for (Cursor& c : cursors) Advance(&c);
  int64_t handed = 0;
  for (;;) {
    Cursor* lowest = nullptr;
    for (Cursor& c : cursors)
      if (c.has_row && (lowest == nullptr || c.row.seq < lowest->row.seq)) lowest = &c;
    if (lowest == nullptr) break;
    ++handed;
    if (!each(lowest->row)) break;
    Advance(lowest);
  }
  bool failed = false;
  // sqlite3_reset reports the error of the last step of a cursor.
  for (Cursor& c : cursors)
    if (sqlite3_reset(c.stmt) != SQLITE_OK) failed = true;
  if (failed) *error = sqlite3_errmsg(db_);
  for (Cursor& c : cursors)
    if (c.owned) sqlite3_finalize(c.stmt);
  StepOnce(commit_);
  return failed ? -1 : handed;
}

}  // namespace host
