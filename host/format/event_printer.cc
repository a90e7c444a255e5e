/*
 * Reads the rows past the last printed seq and writes them as lines in the chosen format, so
 * repeated calls continue where the former one stopped.
 */
#include "host/format/event_printer.h"

#include <cinttypes>
#include <memory>
#include <vector>

#include "host/format/event_json.h"
#include "host/format/row_text.h"

namespace host {

bool CEventPrinter::Open(const std::string& path, std::string* error) {
  return reader_.Open(path, error);
}

int64_t CEventPrinter::PrintNew(FILE* out, std::string* error) {
  std::vector<Value> with_seq;
  const int64_t printed = reader_.ReadAfter(
      last_seq_,
      [&](const RecordedRow& row) {
        if (format_ == Format::kJson) {
          std::fprintf(out, "%s\n", EventJsonLine(row).c_str());
        } else if (format_ == Format::kEnglish) {
          const std::string line = english_.Line(row);
          if (!line.empty()) std::fprintf(out, "%s\n", line.c_str());
        } else {
          with_seq.assign(1, Value::Integer(row.seq));
          with_seq.insert(with_seq.end(), row.values.begin(), row.values.end());
          std::fprintf(out, "%s\n", FormatRow(row.table, with_seq).c_str());
        }
        // Moves on even for a row the English renderer leaves out, so the next call does not read
        // it again; after a read error the rows already printed are not repeated.
        last_seq_ = row.seq;
        return true;
      },
      error);
  std::fflush(out);
  return printed;
}

}  // namespace host
