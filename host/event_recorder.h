// The agent host's recorder: one SQLite database into which the framework
// objects write every call they receive, one row per call.
//
// Every row carries `seq INTEGER PRIMARY KEY`, drawn from one counter shared
// by all tables, so the order of calls across objects reads back with
// ORDER BY seq. Texts are stored as BLOBs of exactly the bytes received
// (GBK or UTF-8 as they came); integers as INTEGER; an absent text (a null
// run-log location) as NULL. Every row also carries `recorded_at`, the time
// it was handed to Record in milliseconds since the Unix epoch (UTC); rows of
// a database written before that column existed hold NULL there.
//
// Thread safety: Record may be called from any number of threads at once
// (the three receiver threads and the RPC server do). Rows are numbered under
// one mutex in the order the calls arrive and handed to one writer thread,
// which inserts whatever has piled up in one transaction, so recording never
// holds a caller for the time of a disk write.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace host {

// The recorded tables, in the order of kTables (event_recorder.cc).
enum class Table {
  kWebEvents,
  kLoginEvents,
  kWarnings,
  kCloudEvents,
  kUrlSamples,
  kIpControls,
  kRunLog,
  kConfigQueries,
};

// One column value: NULL, an integer or the bytes of a text.
struct Value {
  enum Kind { kNull, kInteger, kText } kind = kNull;
  int64_t integer = 0;
  std::string text;

  static Value Null() { return Value(); }
  static Value Integer(int64_t v) {
    Value value;
    value.kind = kInteger;
    value.integer = v;
    return value;
  }
  static Value Text(std::string bytes) {
    Value value;
    value.kind = kText;
    value.text = std::move(bytes);
    return value;
  }
};

// The recording time column every table has beside seq and its data columns.
constexpr const char kRecordedAtColumn[] = "recorded_at";

// The name and the data columns (without seq and recorded_at) of a table.
struct TableSchema {
  const char* name;
  std::vector<const char*> columns;
  std::vector<bool> integer;  // per column: INTEGER (true) or BLOB
};
const TableSchema& SchemaOf(Table table);
const std::vector<Table>& AllTables();

class CEventRecorder {
 public:
  CEventRecorder() = default;
  ~CEventRecorder();  // Close()
  CEventRecorder(const CEventRecorder&) = delete;
  CEventRecorder& operator=(const CEventRecorder&) = delete;

  // Opens or creates the database at `path` (WAL mode, tables created when
  // missing) and starts the writer thread. The seq counter continues after
  // the highest seq already stored. False with a readable `*error` on failure.
  bool Open(const std::string& path, std::string* error);

  // Numbers the row and queues it for the writer thread. `values` holds one
  // value per data column of the table, in schema order; a row of the wrong
  // width is refused (false). After Close, or when not open, false.
  bool Record(Table table, std::vector<Value> values);

  // Waits until every row recorded so far is written (or dropped after a
  // write error).
  void Flush();

  // Writes what is left, stops the writer thread and closes the database.
  void Close();

  // Rows that could not be written (each write error is printed once to
  // standard error).
  uint64_t dropped() const;

 private:
  struct Row {
    Table table;
    int64_t seq;
    int64_t recorded_ms;
    std::vector<Value> values;
  };
  void WriterLoop();
  bool WriteBatch(std::vector<Row>* batch);

  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> inserts_;  // one per table, writer thread only after Open

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_writer_;
  std::condition_variable written_;
  std::deque<Row> pending_;
  int64_t next_seq_ = 1;
  int64_t written_seq_ = 0;  // every row with seq <= this is written or dropped
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool open_ = false;
  std::thread writer_;
};

}  // namespace host
