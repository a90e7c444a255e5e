// `agent-host events`: what the recorder's database holds, one line per row,
// all tables merged in seq order (newest last): either readable, texts made
// safe for a UTF-8 terminal (terminal_text.h) with the module's own
// sentences, or one English sentence per event (event_english.h), or one
// JSON object per line (event_json.h).
//
// Thread safety: one printer per thread; it only reads the database, so it may
// run while a host writes it (WAL).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/format/event_english.h"
#include "host/format/row_text.h"
#include "host/recorder/event_reader.h"

namespace host {

class CEventPrinter {
 public:
  enum class Format { kText, kEnglish, kJson };
  // Prints the rows with a seq above `after`, in `format`; `verbose`: the
  // English format shows the framework's internals too.
  explicit CEventPrinter(Format format = Format::kText, int64_t after = 0, bool verbose = false)
      : format_(format), last_seq_(after), english_(verbose) {}
  CEventPrinter(const CEventPrinter&) = delete;
  CEventPrinter& operator=(const CEventPrinter&) = delete;

  // Opens the database read-only. False with `*error` when it cannot be
  // opened or holds none of the tables.
  bool Open(const std::string& path, std::string* error);

  // Prints every row with a seq above the last one printed, in seq order, to
  // `out`. Returns the number of rows printed; -1 on a read error (`*error`).
  int64_t PrintNew(FILE* out, std::string* error);

 private:
  CEventReader reader_;
  const Format format_;
  int64_t last_seq_;
  CEnglishRenderer english_;
};

}  // namespace host
