// The `decisions` table: every decision the host's rules came to, in the
// agent's database (a connection of its own beside the recorder's and the
// blocks'; WAL lets `agent-host decisions` read it while the host runs).
//
//   id INTEGER PRIMARY KEY, time_ms (the deciding event's recording time),
//   address, rule, score, detail, events (the events that made it, "web_events
//   12, cloud_events 15"), action ("blocked", "monitor", "not enforced",
//   "refused: <why>"), until (Unix seconds the block ends; 0 when none).
//
// Thread safety: every method may be called from any thread (one mutex).
// Failures return false with `*error`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/decisions/decision_rules.h"
#include "platform/mutex.h"

struct sqlite3;

namespace host {
namespace decisions {

struct DecisionRow {
  int64_t id = 0;
  Decision decision;
  std::string action;
  int64_t until = 0;
};

// One line for the journal, the list and the dry run: local time, address,
// rule, score, detail and the events, shown safely (host/terminal_text.h).
std::string DecisionText(const Decision& decision);

class CDecisionStore {
 public:
  CDecisionStore() = default;
  ~CDecisionStore();
  CDecisionStore(const CDecisionStore&) = delete;
  CDecisionStore& operator=(const CDecisionStore&) = delete;

  // `create` false: the database must exist and is only read.
  bool Open(const std::string& path, bool create, std::string* error);
  void Close();

  // Stores the row and sets its id.
  bool Insert(DecisionRow* row, std::string* error);
  // Every decision, oldest first (none when the table was never made).
  bool List(std::vector<DecisionRow>* rows, std::string* error);

 private:
  platform::Mutex mutex_;
  sqlite3* db_ GUARDED_BY(mutex_) = nullptr;
  bool read_only_ GUARDED_BY(mutex_) = false;
};

}  // namespace decisions
}  // namespace host
