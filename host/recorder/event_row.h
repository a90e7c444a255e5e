// The recorder's row model: the tables the framework objects' calls are
// recorded in, their columns, and one column value. The writer
// (event_recorder.h) and the readers (event_reader.h, the outbox, the
// printers) share it.
//
// Every row carries `seq INTEGER PRIMARY KEY`, drawn from one counter shared
// by all tables, and `recorded_at` (kRecordedAtColumn) beside its data
// columns.
//
// Thread safety: immutable; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace host {

// The recorded tables, in the order of AllSchemas().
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
// Every table's schema, in Table order.
const std::vector<TableSchema>& AllSchemas();

}  // namespace host
