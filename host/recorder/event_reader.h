// Reads the recorder's database back: every row of every table with a seq
// above a given one, merged in seq order.
//
// The recorder commits rows in seq order, whole batches at a time, so what a
// reader sees is always every row up to some seq: following the database by
// the highest seq read so far never skips a row (rows removed by retention
// excepted).
//
// Thread safety: one reader per thread; it only reads, so it may run while a
// host writes the database (WAL).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/recorder/event_row.h"

struct sqlite3;
struct sqlite3_stmt;

namespace host {

// One row as stored.
struct RecordedRow {
  Table table = Table::kWebEvents;
  int64_t seq = 0;
  std::optional<int64_t> recorded_ms;  // absent in rows of an older host
  std::vector<Value> values;           // the table's data columns in schema order
};

class CEventReader {
 public:
  CEventReader() = default;
  ~CEventReader();
  CEventReader(const CEventReader&) = delete;
  CEventReader& operator=(const CEventReader&) = delete;

  // Opens the database read-only. False with `*error` when it cannot be
  // opened or holds none of the tables.
  bool Open(const std::string& path, std::string* error);

  // Calls `each` for every row with a seq above `after`, in seq order, all
  // tables read in one transaction (one moment of the database). `each`
  // returns false to stop early. `each` may swap the row with one of its
  // own: the reader then reads the next row into that one's storage (a
  // caller that keeps its rows from one read to the next so allocates
  // nothing). Returns the number of rows handed over; -1 on a read error
  // (`*error`). A table the database lacks is skipped.
  int64_t ReadAfter(int64_t after, const std::function<bool(RecordedRow&)>& each,
                    std::string* error);

 private:
  ::sqlite3* db_ = nullptr;
  // Prepared at the first read that finds the table (with its recording
  // time), reset after each read; per table in AllTables order.
  std::vector<::sqlite3_stmt*> selects_;
  ::sqlite3_stmt* begin_ = nullptr;
  ::sqlite3_stmt* commit_ = nullptr;
};

}  // namespace host
