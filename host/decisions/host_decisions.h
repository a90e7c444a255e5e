// The decisions as one run of the host has them: told of every recorded web
// event and cloud event (framework_objects.h), it runs them through the rules
// (decision_rules.h), and for each decision blocks the address through
// enforcement (enforcement_link.h; only recorded with --monitor or without
// enforcement), records it in the `decisions` table and writes one journal
// line.
//
// Thread safety: the Recorded calls come from the receiver threads at once;
// the rules run under one mutex, the block and the record after it. Start,
// Reload and Stop on the main thread (Start before the module starts, Stop
// after it stopped).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "host/decisions/decision_options.h"
#include "host/decisions/decision_rules.h"
#include "host/decisions/decision_store.h"
#include "host/decisions/enforcement_link.h"
#include "host/enforcement/enforce_options.h"
#include "host/objects/framework_objects.h"
#include "platform/mutex.h"
#include "service/log.h"

namespace host {
namespace decisions {

// The rules of [decisions] with the ban time of [enforce] as the quiet time
// after a decision. The same for the live run and the dry run.
RuleSettings SettingsOf(const DecisionOptions& decisions, const EnforceOptions& enforce);

class CHostDecisions final : public IRecordedEvents {
 public:
  CHostDecisions() = default;

  // With --decisions off nothing is done (true). Otherwise opens the
  // decisions table in `db`; `blocker` (null: enforcement off) must outlive
  // the object. False with `*error` when the table cannot be made.
  bool Start(const DecisionOptions& decisions, const EnforceOptions& enforce, const std::string& db,
             IBlocker* blocker, std::string* error);
  // SIGHUP: the rules, the allowlist, monitor and on/off.
  void Reload(const DecisionOptions& decisions, const EnforceOptions& enforce);
  void Stop();

  // Never throw (an event that cannot be handled for want of memory is not
  // counted).
  void WebEventRecorded(int64_t seq, int64_t recorded_ms, const WebEvent& event) override;
  void CloudEventRecorded(int64_t seq, int64_t recorded_ms, const std::string& text) override;

  CDecisionEngine::Stats stats() const;

 private:
  void ObserveWeb(int64_t seq, int64_t recorded_ms, const WebEvent& event);
  void Observe(const DecisionEvent& event);
  // `monitor` and `blocker` as Observe read them under the lock.
  void Act(const Decision& decision, bool monitor, IBlocker* blocker);

  mutable platform::Mutex mutex_;
  std::unique_ptr<CDecisionEngine> engine_ GUARDED_BY(mutex_);
  bool on_ GUARDED_BY(mutex_) = false;
  bool monitor_ GUARDED_BY(mutex_) = false;
  IBlocker* blocker_ GUARDED_BY(mutex_) = nullptr;
  // These two have locks of their own.
  CDecisionStore store_;
  service::RateLimitedLog report_{std::chrono::minutes(1)};
};

}  // namespace decisions
}  // namespace host
