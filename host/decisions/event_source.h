// The events the decision rules read, made from what the module reports: a
// web event (a web_events row) and a collection finding (a cloud_events row
// whose text is a collection event with a questionable-value report: the
// high-risk strings and SQL fingerprints of the collection path). The live
// host and the replay of a database both make their events here, so that
// both come to the same decisions.
//
// Texts are cut to kMaxEventText bytes (a hostile record cannot grow the
// rules' memory); nothing throws (a text nested past the JSON reader's limit
// is no finding). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "host/decisions/decision_rules.h"

namespace host {
namespace decisions {

constexpr size_t kMaxEventText = 2048;

// The web event's columns the rules read.
struct WebColumns {
  int64_t type = -1, result = 0;
  std::string ip, proxy_ip, user_agent, url, query, matched, rule;
};
DecisionEvent WebEventOf(int64_t seq, int64_t time_ms, const WebColumns& columns);

// False when `text` is no collection finding (any other cloud event: the
// module also sends web and login records there).
bool FindingEventOf(int64_t seq, int64_t time_ms, const std::string& text, DecisionEvent* event);

}  // namespace decisions
}  // namespace host
