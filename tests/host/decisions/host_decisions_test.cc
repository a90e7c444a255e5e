// The host's decisions between the framework objects and enforcement: what
// each decision comes to (blocked, refused, monitor, not enforced) in the
// decisions table and the blocker, and many receiver threads reporting at
// once (each address decided once, every decision stored).
#include "host/decisions/host_decisions.h"

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"

namespace {

using host::decisions::BlockOutcome;
using host::decisions::CDecisionStore;
using host::decisions::CHostDecisions;
using host::decisions::DecisionRow;

// Stands in for enforcement: blocks or refuses, and remembers every call.
class FakeBlocker final : public host::decisions::IBlocker {
 public:
  explicit FakeBlocker(bool refuse) : refuse_(refuse) {}
  // The call is noted even when it is refused, so the tests can count attempts. The lock covers
  // the list when several threads block at once. The end time is 3600 s after the event time the
  // tests use, 1767225600.
  BlockOutcome Block(const std::string& address, const std::string& remark) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls.push_back(address + " " + remark);
    BlockOutcome o;
    o.blocked = !refuse_;
    o.reason = refuse_ ? "allowlisted (allowed 203.0.113.0/24)" : "";
    o.until = refuse_ ? 0 : 1767229200;
    return o;
  }
  // Public and read by the tests without the lock, so they look at it only after Stop.
  std::vector<std::string> calls;

 private:
  const bool refuse_;
  std::mutex mutex_;
};

// A single event of this kind is enough for a decision under the rule "cc", so each test controls
// exactly how many decisions to expect.
WebEvent CcEvent(const std::string& ip) {
  WebEvent e;
  e.type = 0;
  e.result = 0;
  e.ip = ip;
  e.url = "/";
  e.ruleDesc = "request flood";
  return e;
}

// Reads the table back through a store of its own, so the tests see what reached the database and
// not what CHostDecisions holds in memory. If opening fails, List is not called and the result is
// empty.
std::vector<DecisionRow> Stored(const std::string& db) {
  CDecisionStore store;
  std::vector<DecisionRow> rows;
  std::string error;
  EXPECT_TRUE(store.Open(db, false, &error) && store.List(&rows, &error)) << error;
  return rows;
}

TEST(HostDecisionsOutcome, EachDecisionIsStoredWithWhatCameOfIt) {
  struct Case {
    const char* name;
    bool monitor;
    bool with_blocker;
    bool refuse;
    const char* action;
    size_t block_calls;
  };
  // Monitor has a blocker that must not be called, while the last case passes none at all; both
  // expect zero calls but different actions in the table.
  const Case cases[] = {
      {"blocked", false, true, false, "blocked", 1},
      {"refused by enforcement", false, true, true, "refused: allowlisted (allowed 203.0.113.0/24)",
       1},
      {"monitor", true, true, false, "monitor", 0},
      {"no enforcement", false, false, false, "not enforced", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempTree tree;
    const std::string db = tree.path() + "/agent.db";
    FakeBlocker blocker(c.refuse);
    host::DecisionOptions options;
    options.monitor = c.monitor;
    CHostDecisions decisions;
    std::string error;
    ASSERT_TRUE(decisions.Start(options, host::EnforceOptions(), db,
                                c.with_blocker ? &blocker : nullptr, &error))
        << error;
    decisions.WebEventRecorded(7, 1767225600000, CcEvent("203.0.113.7"));
    // Stop comes before the blocker's calls and the stored rows are examined, so nothing is still
    // being decided while they are read.
    decisions.Stop();
    // Fatal on a mismatch, so calls[0] below is read only if it exists.
    ASSERT_EQ(blocker.calls.size(), c.block_calls);
    if (c.block_calls != 0) {
      EXPECT_EQ(blocker.calls[0], "203.0.113.7 decision cc (web_events 7)");
    }
    const std::vector<DecisionRow> rows = Stored(db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, c.action);
    EXPECT_EQ(rows[0].decision.address, "203.0.113.7");
    EXPECT_EQ(rows[0].decision.rule, "cc");
    EXPECT_EQ(rows[0].decision.events, std::vector<std::string>{"web_events 7"});
    // The std::string makes this a comparison of text; two char pointers would be compared by
    // address. Only a block that took effect carries an end time.
    EXPECT_EQ(rows[0].until, c.action == std::string("blocked") ? 1767229200 : 0);
  }
}

TEST(HostDecisionsThreads, ReceiversAtOnceDecideEachAddressOnce) {
  testing_support::TempTree tree;
  const std::string db = tree.path() + "/agent.db";
  FakeBlocker blocker(false);
  CHostDecisions decisions;
  std::string error;
  ASSERT_TRUE(
      decisions.Start(host::DecisionOptions(), host::EnforceOptions(), db, &blocker, &error))
      << error;
  // All four threads report the same 50 addresses, so 200 web events must come to 50 decisions.
  constexpr int kThreads = 4, kAddresses = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAddresses; ++i) {
        // Unique across threads: thread 2 at i = 5 uses 2006. The thousands keep the ranges apart
        // as long as kAddresses stays below 1000.
        const int64_t seq = t * 1000 + i + 1;
        decisions.WebEventRecorded(seq, 1767225600000 + i,
                                   CcEvent("198.51.100." + std::to_string(i + 1)));
        // Not a finding, so it must add no decision; it puts the second entry point under the same
        // load.
        decisions.CloudEventRecorded(seq, 1767225600000 + i, "{\"not\":\"a finding\"}");
      }
    });
  }
  // A reload while the receivers report.
  host::DecisionOptions same;
  // The settings are unchanged, but the reload must not forget addresses already decided, or some
  // would be decided a second time.
  decisions.Reload(same, host::EnforceOptions());
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(decisions.stats().decisions, static_cast<uint64_t>(kAddresses));
  decisions.Stop();

  std::set<std::string> blocked;
  // Each call is noted as address, space, remark, so the part before the first space is the
  // address. 50 calls with 50 different addresses mean none was blocked twice.
  for (const std::string& call : blocker.calls) blocked.insert(call.substr(0, call.find(' ')));
  EXPECT_EQ(blocker.calls.size(), static_cast<size_t>(kAddresses));
  EXPECT_EQ(blocked.size(), static_cast<size_t>(kAddresses));
  EXPECT_EQ(Stored(db).size(), static_cast<size_t>(kAddresses));

  // Off on reload: nothing more is decided.
  CHostDecisions off;
  // Uses the same database, which already holds the 50 rows, so an unchanged count at the end
  // shows that nothing was added.
  ASSERT_TRUE(off.Start(host::DecisionOptions(), host::EnforceOptions(), db, &blocker, &error));
  host::DecisionOptions none;
  none.decisions = "off";
  off.Reload(none, host::EnforceOptions());
  // A new address that would be decided at once if decisions were still on.
  off.WebEventRecorded(1, 1767225600000, CcEvent("192.0.2.1"));
  off.Stop();
  EXPECT_EQ(Stored(db).size(), static_cast<size_t>(kAddresses));
}

}  // namespace
