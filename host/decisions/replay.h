// The recorded events of a database, replayed in seq order as the live host
// saw them: every web_events row and every cloud_events row that is a
// collection finding (event_source.h), each with its recorded_at as its time.
// Rows without recorded_at (a database older than that column) are skipped.
// The live host sees the events in the order its receivers report them,
// which is seq order within each receiver; a web event and a collection
// finding of one address reported in the same instant by the two receivers
// may reach the live rules the other way round, the only case in which the
// replay can list a decision's events differently.
//
// Reads through a read-only connection of its own; the host may run. Any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/decisions/decision_rules.h"

namespace host {
namespace decisions {

struct ReplayCounts {
  uint64_t web_events = 0, findings = 0, skipped = 0;
};

// Calls `each` for every event in seq order. False with `*error` when the
// database or its tables cannot be read.
bool ReplayRecordedEvents(const std::string& db,
                          const std::function<void(const DecisionEvent&)>& each,
                          ReplayCounts* counts, std::string* error);

}  // namespace decisions
}  // namespace host
