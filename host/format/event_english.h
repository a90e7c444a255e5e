// The recorded rows as an administrator who reads English wants them: one
// English sentence per event (what happened, from where, what was done),
// with the host's own outcome beside every block request: applied, refused
// with the reason (an allowlisted address, say), or recorded only. The
// module's Chinese sentence stays in the database and in the other formats
// (`--lang zh`, `--json`).
//
// Rows that are the framework's internals (configuration queries, warning
// windows, the cloud centre's copies, the module's run log, RPC addresses)
// are shown only when verbose.
//
// Thread safety: one renderer per thread; it remembers the outcome of the
// latest block request per address, for the attack event that follows it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "host/recorder/event_reader.h"

namespace host {

// The kind of a web event's type in English ("SQL injection"); "web event
// type N" for a type without a name.
std::string WebKindName(int64_t type);

// The location the module put after the address in its sentence
// ("ADDRESS(LOCATION)"), from the display text of both; "" when none.
std::string LocationIn(const std::string& message, const std::string& ip);

class CEnglishRenderer {
 public:
  explicit CEnglishRenderer(bool verbose = false) : verbose_(verbose) {}

  // The line of `row` (seq first, no line feed); "" when the row is not
  // shown. Texts are made safe for a terminal (terminal_text.h).
  std::string Line(const RecordedRow& row);

  // The sentence alone, without seq, table and time; "" when not shown.
  std::string Sentence(const RecordedRow& row);

 private:
  std::string BlockRequest(const RecordedRow& row);
  std::string LoginSentence(const RecordedRow& row);

  const bool verbose_;
  // Address -> what the host did with its latest block request. Bounded:
  // cleared when it grows past a few thousand addresses.
  std::unordered_map<std::string, std::string> outcomes_;
};

// The language of `events` when none is asked for: Chinese when the locale
// (LC_ALL, LC_MESSAGES, LANG, in that order) is a Chinese one, else English.
bool LocaleIsChinese();

}  // namespace host
