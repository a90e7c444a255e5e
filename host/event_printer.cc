/*
 * Prints recorded rows as text lines, merged across all tables into the order of their seq.
 * CEventPrinter::Open takes a read-only connection, which PrintNew needs; PrintNew then steps one
 * query per table and hands each row to FormatRow. FormatRow looks up columns by name through Row,
 * so a row's values must be seq followed by the columns in schema order. last_seq_ carries over
 * between calls, so a later PrintNew starts after the last row printed.
 */
#include "host/event_printer.h"

#include <sqlite3.h>

#include <cinttypes>
#include <memory>
#include <vector>

#include "host/terminal_text.h"

namespace host {

namespace {

std::string Text(const Value& v) {
  switch (v.kind) {
    case Value::kText: return DisplayText(v.text);
    case Value::kInteger: return std::to_string(v.integer);
    default: return "(null)";
  }
}

std::string Number(const Value& v) {
  if (v.kind == Value::kInteger) return std::to_string(v.integer);
  return Text(v);
}

// The cast prints the 64-bit pattern: 255 gives 0xff and -1 gives 0xffffffffffffffff, at most 18
// characters, which fits the buffer.
std::string Hex(const Value& v) {
  if (v.kind != Value::kInteger) return Text(v);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, static_cast<uint64_t>(v.integer));
  return buffer;
}

// A JSON text without the one line feed that ends it.
std::string Json(const Value& v) {
  // Text that does not end in a line feed, and NULL, go through unchanged; of two line feeds at
  // the end, one stays.
  if (v.kind != Value::kText || v.text.empty() || v.text.back() != '\n') return Text(v);
  return DisplayText(v.text.substr(0, v.text.size() - 1));
}

// An integer is not empty even when it is 0, so Optional still prints it.
bool Empty(const Value& v) { return v.kind == Value::kNull || (v.kind == Value::kText && v.text.empty()); }

// The row's columns by name, for the formatters below.
class Row {
 public:
  Row(Table table, const std::vector<Value>& values) : schema_(SchemaOf(table)), values_(values) {}
  const Value& operator[](const char* column) const {
    static const Value null;
    // values_[0] is seq, so schema column i sits at i + 1: the first data column is values_[1]. A
    // short row or an unknown name gives the static null, which stays valid after the return.
    for (size_t i = 0; i < schema_.columns.size(); ++i)
      if (std::string(schema_.columns[i]) == column)
        return i + 1 < values_.size() ? values_[i + 1] : null;
    return null;
  }
  int64_t seq() const { return values_.empty() ? 0 : values_[0].integer; }

 private:
  // Both members are references: the schema lives in a static table, but the values must outlive
  // the Row and any Value reference taken from it.
  const TableSchema& schema_;
  const std::vector<Value>& values_;
};

// Appends " name=value" when the text is not empty.
void Optional(std::string* line, const char* name, const Value& v) {
  if (!Empty(v)) *line += std::string(" ") + name + "=" + Text(v);
}

}  // namespace

std::string FormatRow(Table table, const std::vector<Value>& values) {
  const Row r(table, values);
  char prefix[48];
  // Pads seq to six places so that lines align: 42 becomes four spaces, 42 and a space. Longer
  // numbers widen the column and are not cut.
  std::snprintf(prefix, sizeof prefix, "%6" PRId64 " ", r.seq());
  std::string line = prefix;
  switch (table) {
    case Table::kWebEvents: {
      const Value& result = r["result"];
      // Blocked needs an integer 0. A NULL result is shown as let-through(result=(null)), not as
      // blocked.
      line += "web      " + Text(r["timeText"]) + " type=" + Number(r["type"]) +
              (result.kind == Value::kInteger && result.integer == 0
                   ? " blocked"
                   : " let-through(result=" + Number(result) + ")");
      Optional(&line, "ip", r["ip"]);
      Optional(&line, "proxy", r["proxy_ip"]);
      if (!Empty(r["method"])) line += " " + Text(r["method"]);
      line += " " + Text(r["host"]) + Text(r["url"]);
      if (!Empty(r["queryString"])) line += "?" + Text(r["queryString"]);
      line += " | " + Text(r["message"]);
      break;
    }
    case Table::kLoginEvents:
      line += "login    " + Text(r["timeText"]) + " event=" + Hex(r["eventId"]);
      Optional(&line, "user", r["loginUser"]);
      Optional(&line, "ip", r["ip"]);
      Optional(&line, "result", r["resultText"]);
      line += " | " + Text(r["message"]);
      break;
    case Table::kWarnings:
      line += "warning  " + Text(r["timeText"]) + " [" + Text(r["title"]) + "] " +
              Text(r["message"]);
      break;
    case Table::kCloudEvents:
      line += "cloud    " + Json(r["text"]);
      break;
    case Table::kUrlSamples:
      line += "sample   " + Text(r["method"]) + " " + Text(r["address"]) + " body=" +
              Text(r["body"]);
      break;
    case Table::kIpControls: {
      const Value& address = r["address"];
      line += "ip-ctrl  " + Text(r["method"]) + " " + Json(r["request"]) +
              " (call_flag=" + Number(r["call_flag"]) + " timeout=" + Number(r["timeout"]) +
              " to " + (address.kind == Value::kText ? EscapedBytes(address.text) : Text(address)) +
              ")";
      break;
    }
    case Table::kRunLog:
      line += "runlog   level=" + Number(r["level"]) + " " + Text(r["message"]);
      if (!Empty(r["location"])) line += " @ " + Text(r["location"]);
      break;
    case Table::kConfigQueries:
      line += "config   " + Text(r["operation"]);
      break;
  }
  return line;
}

CEventPrinter::~CEventPrinter() { sqlite3_close(db_); }

bool CEventPrinter::Open(const std::string& path, std::string* error) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    // SQLite usually hands out a handle even when opening fails, so it is closed here, after its
    // message was read. Clearing db_ keeps the destructor from closing it twice.
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, 5000);
  sqlite3_stmt* stmt = nullptr;
  int tables = 0;
  // Opening reads little or nothing of the file, so this query is the first real look at it. One
  // known table is enough, since PrintNew skips those that are absent.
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

int64_t CEventPrinter::PrintNew(FILE* out, std::string* error) {
  // One cursor per table, each in seq order; the merge prints the lowest.
  struct Cursor {
    Table table;
    sqlite3_stmt* stmt = nullptr;
    bool has_row = false;
    std::vector<Value> values;
  };
  std::vector<Cursor> cursors;
  auto finalize = [&cursors] {
    for (Cursor& c : cursors) sqlite3_finalize(c.stmt);
  };
  // Steps a cursor and copies the row out, because SQLite's column pointers do not survive the
  // next step. At the end or on an error has_row turns false, which takes the cursor out of the
  // merge.
  auto advance = [](Cursor* c) {
    c->has_row = sqlite3_step(c->stmt) == SQLITE_ROW;
    c->values.clear();
    if (!c->has_row) return;
    const int n = sqlite3_column_count(c->stmt);
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(c->stmt, i)) {
        case SQLITE_INTEGER:
          c->values.push_back(Value::Integer(sqlite3_column_int64(c->stmt, i)));
          break;
        case SQLITE_NULL:
          c->values.push_back(Value::Null());
          break;
        default: {
          // Texts are stored as BLOBs, and SQLite returns a null pointer for one of zero length.
          // It becomes an empty text here, distinct from the NULL case above.
          const void* blob = sqlite3_column_blob(c->stmt, i);
          const int size = sqlite3_column_bytes(c->stmt, i);
          c->values.push_back(Value::Text(
              blob != nullptr ? std::string(static_cast<const char*>(blob), size) : std::string()));
        }
      }
    }
  };
  // One read transaction, so that all tables are read at the same moment.
  sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  for (Table t : AllTables()) {
    const TableSchema& schema = SchemaOf(t);
    std::string sql = "SELECT seq";
    for (const char* column : schema.columns) sql += std::string(", \"") + column + "\"";
    // seq comes first in the SELECT, which both the merge and Row rely on. Ordering by seq within
    // each table lets the merge compare just the current rows.
    sql += std::string(" FROM \"") + schema.name + "\" WHERE seq > ? ORDER BY seq";
    Cursor c;
    c.table = t;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &c.stmt, nullptr) != SQLITE_OK) {
      // A database of an older host may lack a table; the others still print.
      sqlite3_finalize(c.stmt);
      continue;
    }
    sqlite3_bind_int64(c.stmt, 1, last_seq_);
    cursors.push_back(std::move(c));
  }
  for (Cursor& c : cursors) advance(&c);
  int64_t printed = 0;
  for (;;) {
    // With current rows 5, 9 and 7 this picks 5, and then only that cursor advances. A linear scan
    // is enough for so few tables.
    Cursor* lowest = nullptr;
    for (Cursor& c : cursors)
      if (c.has_row && (lowest == nullptr || c.values[0].integer < lowest->values[0].integer))
        lowest = &c;
    if (lowest == nullptr) break;
    std::fprintf(out, "%s\n", FormatRow(lowest->table, lowest->values).c_str());
    // Updated per printed row, so a row already printed is not repeated by the next call even if
    // this one returns -1.
    last_seq_ = lowest->values[0].integer;
    ++printed;
    advance(lowest);
  }
  bool failed = false;
  // sqlite3_reset reports the error of the last step of a cursor.
  for (Cursor& c : cursors)
    if (sqlite3_reset(c.stmt) != SQLITE_OK) failed = true;
  if (failed) *error = sqlite3_errmsg(db_);
  finalize();
  // Ends the read transaction; if it stayed open, the next call's BEGIN would fail and its queries
  // could keep seeing the old state of the database.
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  std::fflush(out);
  return failed ? -1 : printed;
}

}  // namespace host
