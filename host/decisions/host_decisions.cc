/*
 * Runs recorded events through the rule engine and acts on each decision that comes out. Both
 * event entry points build a DecisionEvent and pass it to Observe, which consults the engine under
 * the mutex; Act then blocks, stores and logs without it. Start must have switched the decisions
 * on before events count, and Stop discards the engine before closing the store.
 */
#include "host/decisions/host_decisions.h"

#include <optional>
#include <utility>

#include "host/decisions/event_source.h"
#include "host/enforcement/ip_range.h"

namespace host {
namespace decisions {

using service::Log;
using service::LogLevel;

RuleSettings SettingsOf(const DecisionOptions& o, const EnforceOptions& enforce) {
  RuleSettings s;
  // Options are in seconds, the rules in milliseconds: a window of 60 becomes 60000. The cast
  // comes first so that the product is computed in 64 bits.
  s.window_ms = static_cast<int64_t>(o.decision_window) * 1000;
  s.quiet_ms = static_cast<int64_t>(enforce.ban_time) * 1000;
  s.ban_score = static_cast<int>(o.ban_score);
  s.refusal_score = static_cast<int>(o.refusal_score);
  s.minor_score = static_cast<int>(o.minor_score);
  s.finding_score = static_cast<int>(o.finding_score);
  std::vector<int> types;
  ParseTypeList(o.instant_types, &types);  // the option's check admitted it
  s.instant_types = std::set<int>(types.begin(), types.end());
  // Configured signatures replace the built-in ones rather than adding to them; an empty option
  // keeps the defaults.
  if (!o.exploit_signature.empty()) s.exploit_signatures = o.exploit_signature;
  s.max_tracked = static_cast<size_t>(o.max_tracked);
  return s;
}

bool CHostDecisions::Start(const DecisionOptions& decisions, const EnforceOptions& enforce,
                           const std::string& db, IBlocker* blocker, std::string* error) {
  // Leaves engine_ null, which makes Observe and Reload do nothing for the rest of the run.
  if (decisions.decisions != "on") return true;
  // Opened before mutex_ is taken; nowhere in this class are mutex_ and the store's lock held
  // together.
  if (!store_.Open(db, true, error)) return false;
  platform::MutexLock lock(&mutex_);
  blocker_ = blocker;
  on_ = true;
  monitor_ = decisions.monitor;
  engine_ = std::make_unique<CDecisionEngine>(SettingsOf(decisions, enforce), AllowlistOf(enforce));
  Log(LogLevel::kNotice, "decisions on%s: ban score %lld within %llu s",
      decisions.monitor    ? " (monitor: never blocking)"
      : blocker == nullptr ? " (no enforcement: only recorded)"
                           : "",
      static_cast<long long>(decisions.ban_score),
      static_cast<unsigned long long>(decisions.decision_window));
  return true;
}

// Turning the decisions off keeps the engine, its counts and the open table, so a later reload can
// turn them on again. The blocker stays the one given to Start.
void CHostDecisions::Reload(const DecisionOptions& decisions, const EnforceOptions& enforce) {
  platform::MutexLock lock(&mutex_);
  if (engine_ == nullptr) return;  // off at start: the table was never opened
  on_ = decisions.decisions == "on";
  monitor_ = decisions.monitor;
  engine_->SetSettings(SettingsOf(decisions, enforce), AllowlistOf(enforce));
}

void CHostDecisions::Stop() {
  {
    platform::MutexLock lock(&mutex_);
    on_ = false;
    engine_.reset();
  }
  store_.Close();
}

CDecisionEngine::Stats CHostDecisions::stats() const {
  platform::MutexLock lock(&mutex_);
  return engine_ != nullptr ? engine_->stats() : CDecisionEngine::Stats();
}

void CHostDecisions::WebEventRecorded(int64_t seq, int64_t recorded_ms, const WebEvent& e) {
  try {
    ObserveWeb(seq, recorded_ms, e);
  } catch (...) {
    // Out of memory: this event is not counted; the receiver goes on.
  }
}

void CHostDecisions::CloudEventRecorded(int64_t seq, int64_t recorded_ms, const std::string& text) {
  try {
    DecisionEvent event;
    if (FindingEventOf(seq, recorded_ms, text, &event)) Observe(event);
  } catch (...) {
    // Out of memory: this event is not counted; the receiver goes on.
  }
}

void CHostDecisions::ObserveWeb(int64_t seq, int64_t recorded_ms, const WebEvent& e) {
  WebColumns columns;
  columns.type = e.type;
  columns.result = e.result;
  columns.ip = e.ip;
  columns.proxy_ip = e.proxy_ip;
  columns.user_agent = e.userAgent;
  columns.url = e.url;
  columns.query = e.queryString;
  columns.matched = e.regexMatch;
  columns.rule = e.ruleDesc;
  Observe(WebEventOf(seq, recorded_ms, columns));
}

// The lock covers the rules and the copying of monitor and blocker. Blocking and the database
// write, which may wait seconds, come after it, so other receiver threads are not held up.
// Decisions from two threads may therefore be stored in another order than they were made.
void CHostDecisions::Observe(const DecisionEvent& event) {
  std::optional<Decision> decision;
  bool monitor = false;
  IBlocker* blocker = nullptr;
  {
    platform::MutexLock lock(&mutex_);
    if (!on_ || engine_ == nullptr) return;
    decision = engine_->Observe(event);
    monitor = monitor_;
    blocker = blocker_;
  }
  if (decision) Act(*decision, monitor, blocker);
}

// The block comes before the record because the row holds its outcome.
void CHostDecisions::Act(const Decision& decision, bool monitor, IBlocker* blocker) {
  DecisionRow row;
  row.decision = decision;
  if (monitor) {
    row.action = "monitor";
  } else if (blocker == nullptr) {
    row.action = "not enforced";
  } else {
    std::string remark = "decision " + decision.rule + " (";
    for (size_t i = 0; i < decision.events.size(); ++i)
      remark += (i == 0 ? "" : ", ") + decision.events[i];
    remark += ")";
    const BlockOutcome outcome = blocker->Block(decision.address, remark);
    // Enforcement being off is tested first: that outcome has blocked false and no reason, and
    // would otherwise read as "refused: " with nothing after it.
    row.action = !outcome.enforced ? "not enforced"
                 : outcome.blocked ? "blocked"
                                   : "refused: " + outcome.reason;
    row.until = outcome.until;
  }
  std::string error;
  // A failed insert does not undo the block, and the journal line below is still written, with #0
  // because the row never got an id.
  if (!store_.Insert(&row, &error))
    report_.Log(LogLevel::kError, "store", "decisions: cannot record a decision: %s",
                error.c_str());
  Log(LogLevel::kNotice, "decision #%lld: %s -> %s", static_cast<long long>(row.id),
      DecisionText(decision).c_str(), row.action.c_str());
}

}  // namespace decisions
}  // namespace host
