/*
 * Formats a row of any table as a readable line: seq, a tag, then chosen columns in a fixed order.
 * FormatRow wraps the values in a Row, which finds them by column name, and the small helpers turn
 * them into display text. An absent value shows as "(null)" or is left out, so a short row still
 * gives a line.
 */
#include "host/format/row_text.h"

#include <cinttypes>
#include <cstdio>

#include "host/format/terminal_text.h"

namespace host {

namespace {

std::string Text(const Value& v) {
  switch (v.kind) {
    case Value::kText:
      return DisplayText(v.text);
    case Value::kInteger:
      return std::to_string(v.integer);
    default:
      return "(null)";
  }
}

std::string Number(const Value& v) {
  if (v.kind == Value::kInteger) return std::to_string(v.integer);
  return Text(v);
}

// The cast makes a negative value print as its 64-bit pattern; 1048582 prints as 0x100006. Other
// kinds fall back to Text.
std::string Hex(const Value& v) {
  if (v.kind != Value::kInteger) return Text(v);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, static_cast<uint64_t>(v.integer));
  return buffer;
}

// A JSON text without the one line feed that ends it.
std::string Json(const Value& v) {
  // DisplayText would show the final line feed as a visible \n. Only one is dropped; line feeds
  // further in stay and are escaped.
  if (v.kind != Value::kText || v.text.empty() || v.text.back() != '\n') return Text(v);
  return DisplayText(v.text.substr(0, v.text.size() - 1));
}

bool Empty(const Value& v) {
  return v.kind == Value::kNull || (v.kind == Value::kText && v.text.empty());
}

// The row's columns by name, for the formatters below.
class Row {
 public:
  Row(Table table, const std::vector<Value>& values) : schema_(SchemaOf(table)), values_(values) {}
  // The offset of one skips seq: the column at index 2 is values[3], or null when there are only
  // three values.
  const Value& operator[](const char* column) const {
    static const Value null;
    for (size_t i = 0; i < schema_.columns.size(); ++i)
      if (std::string(schema_.columns[i]) == column)
        return i + 1 < values_.size() ? values_[i + 1] : null;
    return null;
  }
  int64_t seq() const { return values_.empty() ? 0 : values_[0].integer; }

 private:
  // References: a Row must not outlive the values it was made from.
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
  std::snprintf(prefix, sizeof prefix, "%6" PRId64 " ", r.seq());
  std::string line = prefix;
  // No default case, so a compiler that warns about unhandled enum values can point out a new
  // table; without a case such a row prints just its seq.
  switch (table) {
    case Table::kWebEvents: {
      const Value& result = r["result"];
      // Only an integer 0 counts as blocked. A result of 1 gives "let-through(result=1)", an
      // absent one "let-through(result=(null))".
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
      line +=
          "warning  " + Text(r["timeText"]) + " [" + Text(r["title"]) + "] " + Text(r["message"]);
      break;
    case Table::kCloudEvents:
      line += "cloud    " + Json(r["text"]);
      break;
    case Table::kUrlSamples:
      line +=
          "sample   " + Text(r["method"]) + " " + Text(r["address"]) + " body=" + Text(r["body"]);
      break;
    case Table::kIpControls: {
      const Value& address = r["address"];
      // The request loses its final line feed, while the address is shown byte by byte, with bytes
      // outside printable ASCII in hex.
      line += "ip-ctrl  " + Text(r["method"]) + " " + Json(r["request"]) +
              " (call_flag=" + Number(r["call_flag"]) + " timeout=" + Number(r["timeout"]) +
              " to " + (address.kind == Value::kText ? EscapedBytes(address.text) : Text(address)) +
              ")";
      const Value& applied = r["applied"];
      // Three outcomes: non-zero, 0, and no integer at all, for which nothing is added.
      if (applied.kind == Value::kInteger)
        line += applied.integer != 0 ? " applied" : " not-applied";
      Optional(&line, "elements", r["elements"]);
      Optional(&line, "reason", r["reason"]);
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

}  // namespace host
