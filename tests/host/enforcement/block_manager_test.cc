// The decisions of the enforcement manager: durations, allowlist, repeat
// offenders, overlaps, kernel refusals and restarts, on a recording firewall
// and a real blocks table in a temporary database.
#include "host/enforcement/block_manager.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "tests/host/enforcement/recording_firewall.h"
#include "tests/support/queue_test_env.h"

namespace host {
namespace enforcement {
namespace {

namespace fs = std::filesystem;

// Builds a request with one list entry. The addresses are pasted into the JSON unescaped, so
// callers pass plain address text; a timeout of 0 leaves the duration to the policy.
std::string Request(const std::string& begin, const std::string& end, int64_t timeout) {
  return "{\"list\":[{\"AddrBegin\":\"" + begin + "\",\"AddrEnd\":\"" + end +
         "\",\"Remark\":\"\",\"TimeOut\":" + std::to_string(timeout) +
         "}],\"target\":\"kernel\",\"type\":0}\n";
}

// Runs a manager on a recording firewall, a real store in a directory of its own and a clock that
// moves only when a test adds to now_. The manager holds plain pointers to the firewall and the
// store, so both must outlive it.
class BlockManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/block_manager_test_XXXXXX";
    // mkdtemp writes the directory name into the array it is given, so the pattern has to be a
    // writable local array and not a string literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::string error;
    ASSERT_TRUE(store_.Open(dir_ + "/agent.db", true, &error)) << error;
  }
  void TearDown() override {
    // The manager goes first because it still uses the store; only then can the store be closed
    // and its directory removed.
    manager_.reset();
    store_.Close();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void Start(BanPolicy policy = BanPolicy(), CAllowlist allowlist = CAllowlist()) {
    // On a second call the new manager is constructed before the old one is destroyed, and both
    // point to the same firewall and store. Tests that restart therefore call Stop(false) first.
    manager_ = std::make_unique<CBlockManager>(&firewall_, &store_, std::move(allowlist), policy,
                                               [this] { return now_.load(); });
    std::string error;
    ASSERT_TRUE(manager_->Start(&error)) << error;
  }
  // Handles the request, waits for the kernel, returns the decision.
  Decision Send(const std::string& request, int64_t seq = 7) {
    // The callback is handed the decision and returns a sequence number, which ends up as
    // source_seq in the stored row. Handle can return before the kernel has the block, hence the
    // wait before tests look at the firewall.
    Decision d = manager_->Handle(request, [&](const Decision&) { return seq; });
    manager_->WaitApplied();
    return d;
  }
  // Returns ended blocks too: tests find removed, expired, failed and allowlisted rows here, in
  // the order they were recorded.
  std::vector<BlockRow> All() {
    std::vector<BlockRow> rows;
    std::string error;
    EXPECT_TRUE(store_.List(true, now_, &rows, &error)) << error;
    return rows;
  }

  std::string dir_;
  // Atomic because the manager reads it through the lambda given in Start, while its applier works
  // alongside the test.
  std::atomic<int64_t> now_{1800000000};
  CBlockStore store_;
  CRecordingFirewall firewall_;
  std::unique_ptr<CBlockManager> manager_;
};

// TimeOut 0 becomes the ban time of 900, a year (31536000 s) is cut to the cap of 86400, and 600
// and 1 pass unchanged. The decision's expiry, the kernel timeout and the stored row must all
// agree.
TEST_F(BlockManagerTest, DurationsFromTimeOutBanTimeAndCap) {
  BanPolicy policy;
  policy.ban_time_s = 900;
  policy.max_ban_time_s = 86400;
  Start(policy);
  struct Case {
    const char* address;
    int64_t timeout;
    int64_t kernel_timeout;
  } cases[] = {
      {"198.51.100.1", 600, 600},
      {"198.51.100.2", 0, 900},              // no time given: the ban time, never for ever
      {"198.51.100.3", 86400 * 365, 86400},  // the cap
      {"198.51.100.4", 1, 1},
  };
  for (const Case& c : cases) {
    const Decision d = Send(Request(c.address, c.address, c.timeout));
    EXPECT_TRUE(d.success) << c.address << ": " << d.reason;
    EXPECT_EQ(d.expires, now_ + c.kernel_timeout) << c.address;
    EXPECT_EQ(firewall_.held[c.address], c.kernel_timeout) << c.address;
  }
  // Rows come in the order of the cases, so rows[1] is the one sent with TimeOut 0: the record
  // holds the 900 s that were applied, not the 0 that was asked for.
  const std::vector<BlockRow> rows = All();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].duration, 900);
  EXPECT_EQ(rows[1].source_seq, 7);
  EXPECT_EQ(rows[1].state, "active");
}

TEST_F(BlockManagerTest, AllowlistedAddressesAreRefusedAndRecorded) {
  CAllowlist allow;
  std::string why;
  ASSERT_TRUE(allow.AddCidr("192.0.2.0/24", &why));
  ASSERT_TRUE(allow.AddCidr("2001:db8:1::/48", &why));
  Start(BanPolicy(), allow);
  const char* refused[][2] = {
      {"127.0.0.1", "127.0.0.1"},        {"127.0.0.2", "127.0.0.2"}, {"::1", "::1"},
      {"192.0.2.10", "192.0.2.10"},      {"192.0.1.0", "192.0.2.0"},  // a range touching it
      {"2001:db8:1::7", "2001:db8:1::7"}};
  for (const auto& r : refused) {
    const Decision d = Send(Request(r[0], r[1], 60));
    EXPECT_FALSE(d.success) << r[0];
    EXPECT_NE(d.reason.find("allowlisted"), std::string::npos) << d.reason;
  }
  EXPECT_TRUE(firewall_.held.empty());
  // Refused requests still leave a row. This runs before the last request, which adds an active
  // row that would fail the check.
  for (const BlockRow& row : All()) EXPECT_EQ(row.state, "allowlisted") << row.range.ToText();
  EXPECT_TRUE(Send(Request("192.0.3.1", "192.0.3.1", 60)).success);
}

TEST_F(BlockManagerTest, RepeatOffendersGetLongerBlocksWithinTheWindow) {
  BanPolicy policy;
  policy.ban_time_s = 100;
  policy.max_ban_time_s = 350;
  policy.factor = 2;
  policy.recidive_window_s = 1000;
  Start(policy);
  // The factor of 2 gives 100, then 200, then 400 cut to the cap of 350, where it stays.
  const int64_t expected[] = {100, 200, 350, 350};
  for (int64_t duration : expected) {
    EXPECT_TRUE(Send(Request("203.0.113.5", "203.0.113.5", 0)).success);
    EXPECT_EQ(firewall_.held["203.0.113.5"], duration);
    // 400 s is longer than the longest block (350), so the next request is a new offence and not a
    // renewal, yet it stays inside the 1000 s window.
    now_ += 400;  // each block has run out before the next
  }
  now_ += 2000;  // outside the window: back to the ban time
  Send(Request("203.0.113.5", "203.0.113.5", 0));
  EXPECT_EQ(firewall_.held["203.0.113.5"], 100);
}

// A different range that overlaps an active block is refused, while exactly the same range renews
// it.
TEST_F(BlockManagerTest, OverlapsAreRefusedAndTheSameRangeRenewed) {
  Start();
  EXPECT_TRUE(Send(Request("10.1.0.0", "10.1.0.255", 600)).success);
  const Decision inside = Send(Request("10.1.0.7", "10.1.0.7", 600));
  EXPECT_FALSE(inside.success);
  EXPECT_NE(inside.reason.find("overlaps the active block 10.1.0.0-10.1.0.255"), std::string::npos)
      << inside.reason;
  // After 100 s the first block has 500 s left. The renewal asks for only 60, so the later end
  // wins and the kernel timeout is 500.
  now_ += 100;
  // Renewing keeps the later end of the two.
  EXPECT_TRUE(Send(Request("10.1.0.0", "10.1.0.255", 60)).success);
  EXPECT_EQ(firewall_.held["10.1.0.0-10.1.0.255"], 500);
  std::vector<std::string> states;
  for (const BlockRow& row : All()) states.push_back(row.range.ToText() + " " + row.state);
  // A renewal does not rewrite the old row: that one becomes removed and a new active row follows.
  // The refused inner address keeps its own failed row between them.
  EXPECT_EQ(states, (std::vector<std::string>{"10.1.0.0-10.1.0.255 removed", "10.1.0.7 failed",
                                              "10.1.0.0-10.1.0.255 active"}));
}

// The overlap check has to know of blocks that were decided but not yet applied. Handle is called
// directly because Send would wait and close that gap; fifty separate /24 nets give the race many
// chances to show.
TEST_F(BlockManagerTest, OverlapWithABlockStillInFlightIsRefused) {
  Start();
  // No wait between the two: the first may not be stored yet.
  for (int i = 0; i < 50; ++i) {
    const std::string net = "10.2." + std::to_string(i);
    const auto record = [](const Decision&) { return int64_t{1}; };
    EXPECT_TRUE(manager_->Handle(Request(net + ".0", net + ".255", 600), record).success);
    EXPECT_FALSE(manager_->Handle(Request(net + ".9", net + ".9", 600), record).success) << net;
  }
  manager_->WaitApplied();
  EXPECT_EQ(firewall_.held.size(), 50u);
}

TEST_F(BlockManagerTest, KernelRefusalFailsOnlyTheRefusedBlockOfABatch) {
  Start();
  // The firewall will turn down one address of the twenty, .0 to .19. The other 19 must still get
  // in, so one refusal may not sink the whole batch.
  firewall_.refuse.insert("198.51.100.13");
  std::string request = "{\"list\":[";
  for (int i = 0; i < 20; ++i)
    request += std::string(i ? "," : "") + "{\"AddrBegin\":\"198.51.100." + std::to_string(i) +
               "\",\"TimeOut\":60}";
  request += "]}";
  // The decision is made before the kernel is asked.
  EXPECT_TRUE(Send(request).success);
  EXPECT_EQ(firewall_.held.size(), 19u);
  EXPECT_EQ(firewall_.held.count("198.51.100.13"), 0u);
  // The refusal shows up in the row and in the failed counter, which counts the one block and not
  // the batch of 20. The reason kept in the row is the firewall's own.
  int failed = 0;
  for (const BlockRow& row : All()) {
    if (row.state != "failed") continue;
    ++failed;
    EXPECT_EQ(row.range.ToText(), "198.51.100.13");
    EXPECT_NE(row.reason.find("overlaps"), std::string::npos) << row.reason;
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(manager_->stats().failed, 1u);
}

// With 300 s gone by, the 100 s block has expired, 1000 leaves 700 and 500 leaves 200. The
// timeouts are worked out anew from the stored end, not from the original duration.
TEST_F(BlockManagerTest, RestartPutsBackActiveBlocksWithTheirRemainingTime) {
  Start();
  Send(Request("203.0.113.1", "203.0.113.1", 100));
  Send(Request("203.0.113.2", "203.0.113.2", 1000));
  Send(Request("2001:db8::1", "2001:db8::9", 500));
  // The manager stops before the table is deleted; a running one would notice the missing table
  // and rebuild it. Passing false ends it without removing its blocks.
  manager_->Stop(false);
  firewall_.DeleteTable(nullptr);  // a reboot
  now_ += 300;
  Start();
  EXPECT_TRUE(firewall_.table);
  EXPECT_EQ(firewall_.held, (std::map<std::string, int64_t>{{"203.0.113.2", 700},
                                                            {"2001:db8::1-2001:db8::9", 200}}));
  std::vector<std::string> states;
  for (const BlockRow& row : All()) states.push_back(row.state);
  EXPECT_EQ(states, (std::vector<std::string>{"expired", "active", "active"}));
}

TEST_F(BlockManagerTest, StartFailsWhenTheKernelRefusesTheTable) {
  firewall_.fail_prepare = true;
  // Built by hand because the fixture's Start asserts success. The firewall's error text must come
  // through unchanged.
  manager_ = std::make_unique<CBlockManager>(&firewall_, &store_, CAllowlist(), BanPolicy());
  std::string error;
  EXPECT_FALSE(manager_->Start(&error));
  EXPECT_EQ(error, "Operation not permitted");
}

// The callback runs exactly once even for text that cannot be parsed, and already sees the failed
// decision. No row is written to the blocks table, since there is no range to store.
TEST_F(BlockManagerTest, UnparsableRequestIsRecordedAndRefused) {
  Start();
  int recorded = 0;
  const Decision d = manager_->Handle("{\"list\":", [&](const Decision& got) {
    ++recorded;
    EXPECT_FALSE(got.success);
    return int64_t{3};
  });
  EXPECT_EQ(recorded, 1);
  EXPECT_FALSE(d.success);
  EXPECT_EQ(d.reason, "request is not JSON");
  EXPECT_TRUE(All().empty());
}

// An active row until `until` in the record, of the placeholder address
// `placeholder` (BlockManagerRestoreTest::Edit then writes other texts).
int64_t StoreRow(CBlockStore* store, const std::string& placeholder, int64_t since, int64_t until) {
  BlockRow row;
  std::string why;
  EXPECT_TRUE(ParseRange(placeholder, &row.range, &why));
  row.since = since;
  row.until = until;
  row.duration = until - since;
  row.state = "active";
  // Insert fills in the id of each row it is given, which is how the caller learns which row to
  // edit or read back.
  std::vector<BlockRow> rows = {row};
  EXPECT_TRUE(store->Insert(&rows, &why)) << why;
  return rows[0].id;
}

// A generous deadline: only a hang reaches it.
bool Eventually(const std::function<bool()>& done) { return transport_test::WaitFor(done, 20); }

// Puts address texts into the table that ParseRange could reject or would normalise, so that a
// start meets rows the store would not have written itself.
class BlockManagerRestoreTest : public BlockManagerTest {
 protected:
  // Rewrites the addresses of row `id` (the store never writes such rows).
  void Edit(int64_t id, const std::string& begin, const std::string& end) {
    // A second connection to the database that store_ has open. The tests edit before the manager
    // starts, so it reads the changed rows. The texts go into the SQL unescaped and must hold no
    // quote.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/agent.db").c_str(), &db), SQLITE_OK);
    const std::string sql = "UPDATE blocks SET addr_begin = '" + begin + "', addr_end = '" + end +
                            "' WHERE id = " + std::to_string(id);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
};

// A row in the record is not enough for a block to be put back: the start applies the allowlist,
// width and duration checks again. The first case is both too wide and covers loopback, and the
// allowlist gives the verdict.
TEST_F(BlockManagerRestoreTest, StoredRowsPassTheChecksBeforeTheyAreApplied) {
  struct Case {
    const char* begin;
    const char* end;
    int64_t left;
    const char* state;   // after the start
    const char* reason;  // part of it
  } cases[] = {
      {"0.0.0.0", "255.255.255.255", 600, "allowlisted", "not restored: allowlisted (loopback"},
      {"::1", "::1", 20 * 86400, "allowlisted", "loopback ::1"},
      {"0:0:0:0:0:ffff:7f00:1", "0:0:0:0:0:ffff:7f00:1", 600, "allowlisted",
       "loopback 127.0.0.0/8"},
      {"198.51.100.0", "198.51.100.255", 600, "allowlisted", "allowed 198.51.100.0/24"},
      {"10.0.0.0", "10.255.255.255", 600, "refused", "wider than a /16"},
      {"2001:db8::", "2001:db9:ffff:ffff:ffff:ffff:ffff:ffff", 600, "refused", "wider than a /32"},
      {"203.0.113.8", "203.0.113.8", 40 * 86400, "refused", "longer than --max-ban-time"},
      {"not-an-address", "x", 600, "refused", "do not parse"},
      {"203.0.113.9", "203.0.113.9", 600, "active", ""},
      {"::ffff:203.0.113.10", "::ffff:203.0.113.10", 600, "active", ""},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    ids.push_back(
        StoreRow(&store_, "192.0.2." + std::to_string(100 + ids.size()), now_, now_ + c.left));
    Edit(ids.back(), c.begin, c.end);
  }
  CAllowlist allow;
  std::string why;
  ASSERT_TRUE(allow.AddCidr("198.51.100.0/24", &why));  // added before this start
  Start(BanPolicy(), allow);
  // Only the last two cases reach the kernel, the mapped address in its IPv4 form. Both keep the
  // full 600 s because the clock has not moved.
  EXPECT_EQ(firewall_.Held(),
            (std::map<std::string, int64_t>{{"203.0.113.9", 600}, {"203.0.113.10", 600}}));
  std::map<int64_t, BlockRow> by_id;
  for (BlockRow& row : All()) by_id[row.id] = row;
  // State and reason are read by id straight from the table, so the check does not depend on the
  // stored addresses being parsable.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/agent.db").c_str(), &db), SQLITE_OK);
  for (size_t i = 0; i < ids.size(); ++i) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT state, reason FROM blocks WHERE id = " + std::to_string(ids[i]);
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // SQLite owns the column text and frees it at finalize, so both columns are copied into
    // strings first. The reason can be NULL and is tested before the copy.
    const std::string state = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const unsigned char* r = sqlite3_column_text(stmt, 1);
    const std::string reason = r != nullptr ? reinterpret_cast<const char*>(r) : "";
    sqlite3_finalize(stmt);
    EXPECT_EQ(state, cases[i].state) << cases[i].begin;
    EXPECT_NE(reason.find(cases[i].reason), std::string::npos) << cases[i].begin << ": " << reason;
  }
  sqlite3_close(db);
}

TEST_F(BlockManagerTest, RecheckTakesOutBlocksThatBecameAllowlisted) {
  Start();
  EXPECT_TRUE(Send(Request("198.51.100.5", "198.51.100.5", 600)).success);
  EXPECT_TRUE(Send(Request("198.51.100.6", "198.51.100.6", 600)).success);
  CAllowlist allow;
  std::string why;
  ASSERT_TRUE(allow.AddCidr("::ffff:198.51.100.5", &why));  // any spelling
  // Setting the list does not lift anything by itself: Recheck afterwards still finds one block to
  // take out. When it returns, the element has left the kernel and the row says allowlisted.
  manager_->SetAllowlist(allow);
  EXPECT_EQ(manager_->Recheck(), 1);
  EXPECT_EQ(firewall_.Held(), (std::map<std::string, int64_t>{{"198.51.100.6", 600}}));
  std::vector<std::string> states;
  for (const BlockRow& row : All()) states.push_back(row.range.ToText() + " " + row.state);
  EXPECT_EQ(states, (std::vector<std::string>{"198.51.100.5 allowlisted", "198.51.100.6 active"}));
  // A restart keeps it out too.
  manager_->Stop(false);
  Start(BanPolicy(), allow);
  EXPECT_EQ(firewall_.Held(), (std::map<std::string, int64_t>{{"198.51.100.6", 600}}));
}

// Covers Block and Lift, which take parsed ranges instead of request text. IPv6 addresses are
// widened to their /64 here, unless that would cover an allowlisted address.
TEST_F(BlockManagerTest, OrdersAndLiftsOfOtherPartsOfTheHost) {
  BanPolicy policy;
  policy.ipv6_block_prefix = 64;
  CAllowlist allow;
  std::string why;
  ASSERT_TRUE(allow.AddCidr("2001:db8:9:9::1", &why));
  Start(policy, allow);
  struct Case {
    const char* range;
    int64_t seconds;
    const char* state;
    const char* blocked;  // what reaches the kernel
  } cases[] = {
      {"192.0.2.50", 600, "active", "192.0.2.50"},
      {"::ffff:192.0.2.51", 0, "active", "192.0.2.51"},
      {"10.0.0.0-10.255.255.255", 600, "refused", nullptr},
      {"224.0.0.1", 600, "allowlisted", nullptr},
      {"2001:db8:1:2::7", 600, "active", "2001:db8:1:2::-2001:db8:1:2:ffff:ffff:ffff:ffff"},
      // Its /64 holds an allowlisted address: the address alone.
      {"2001:db8:9:9::7", 600, "active", "2001:db8:9:9::7"},
  };
  for (const Case& c : cases) {
    BlockOrder order;
    ASSERT_TRUE(ParseRange(c.range, &order.range, &why)) << c.range;
    order.seconds = c.seconds;
    order.reason = "fleet: SSH brute force";
    order.origin = "host-b";
    // Block answers with the decision and the range it settled on. The kernel is checked later,
    // after WaitApplied, when the four active cases must be there.
    const BlockOutcome outcome = manager_->Block(order);
    EXPECT_EQ(outcome.state, c.state) << c.range << ": " << outcome.reason;
    if (c.blocked != nullptr) {
      EXPECT_EQ(outcome.range.ToText(), c.blocked) << c.range;
    }
  }
  manager_->WaitApplied();
  EXPECT_EQ(firewall_.Held().size(), 4u);
  // An order with 0 seconds gets the policy's ban time, here the default of 3600.
  EXPECT_EQ(firewall_.Held()["192.0.2.51"], 3600);
  IpRange net;
  ASSERT_TRUE(ParseCidr("192.0.2.0/24", &net, &why));
  // Lifting a /24 takes out each block inside it and returns how many: two here, then 0 on the
  // second call because nothing is left. The elements are gone when Lift returns.
  EXPECT_EQ(manager_->Lift(net, "fleet unblock", &why), 2) << why;
  EXPECT_EQ(firewall_.Held().count("192.0.2.50"), 0u);
  EXPECT_EQ(firewall_.Held().count("192.0.2.51"), 0u);
  EXPECT_EQ(manager_->Lift(net, "fleet unblock", &why), 0);
  int removed = 0;
  for (const BlockRow& row : All()) {
    if (row.state != "removed") continue;
    ++removed;
    EXPECT_EQ(row.remark, "fleet: SSH brute force; by host-b");
  }
  EXPECT_EQ(removed, 2);
}

// The kernel's state can change behind the manager's back; the applier compares it with the active
// blocks and puts back what is missing.
TEST_F(BlockManagerTest, AMissingTableIsRebuiltWithTheActiveBlocks) {
  Start();
  EXPECT_TRUE(Send(Request("203.0.113.20", "203.0.113.20", 600)).success);
  EXPECT_TRUE(Send(Request("203.0.113.21", "203.0.113.21", 900)).success);
  firewall_.Change([](CRecordingFirewall& f) {
    f.table = false;
    f.held.clear();
  });
  // Found by the applier's own check, without being told.
  EXPECT_TRUE(Eventually([&] { return firewall_.Held().size() == 2; }));
  EXPECT_TRUE(firewall_.table);
  // The clock stands still, so the remaining time is the full 900 s. One rebuild counts as one
  // repair, however many blocks it restores.
  EXPECT_EQ(firewall_.Held()["203.0.113.21"], 900);
  EXPECT_EQ(manager_->stats().repairs, 1u);
  // An element deleted by another process, announced by the kernel.
  firewall_.Change([](CRecordingFirewall& f) { f.held.erase("203.0.113.20"); });
  manager_->RequestCheck(true);
  EXPECT_TRUE(Eventually([&] { return firewall_.Held().count("203.0.113.20") == 1; }));
}

// `agent-host block` while the manager runs: the row in the record, then
// the element in the kernel, both by another process.
TEST_F(BlockManagerTest, ABlockAnotherProcessRecordedIsLiftedAndAdopted) {
  Start();
  std::string why;
  // Stores the row and then the element without telling the manager, in the order the command
  // uses.
  auto block_elsewhere = [&](const std::string& address) {
    std::vector<BlockRow> rows(1);
    ASSERT_TRUE(ParseRange(address, &rows[0].range, &why)) << why;
    rows[0].since = now_;
    rows[0].until = now_ + 600;
    rows[0].duration = 600;
    rows[0].state = "active";
    rows[0].remark = "agent-host block";
    ASSERT_TRUE(store_.Insert(&rows, &why)) << why;
    const IpRange range = rows[0].range;
    firewall_.Change([&](CRecordingFirewall& f) { f.held[range.ToText()] = 600; });
  };
  // Lifted by the record, whether or not the manager knew of it yet.
  block_elsewhere("198.51.100.7");
  IpRange range;
  ASSERT_TRUE(ParseRange("198.51.100.7", &range, &why));
  EXPECT_EQ(manager_->Lift(range, "fleet unblock", &why), 1) << why;
  EXPECT_EQ(firewall_.Held().count("198.51.100.7"), 0u);
  // Adopted when the kernel announces the element: decisions see it, and
  // the kernel keeps it.
  block_elsewhere("198.51.100.8");
  manager_->RequestCheck(true);
  BlockOrder wider;
  ASSERT_TRUE(ParseCidr("198.51.100.0/24", &wider.range, &why));
  // Adoption happens on the applier's side, so the test waits for the count first. The earlier
  // block was lifted and no longer counts. Only then must the wider /24 fail, as it overlaps the
  // adopted address.
  EXPECT_TRUE(Eventually([&] { return manager_->stats().active == 1; }));
  EXPECT_EQ(manager_->Block(wider).state, "failed");
  // Deleting the element shows that the adopted block is now looked after like the manager's own:
  // the next check puts it back.
  firewall_.Change([](CRecordingFirewall& f) { f.held.erase("198.51.100.8"); });
  manager_->RequestCheck(true);
  EXPECT_TRUE(Eventually([&] { return firewall_.Held().count("198.51.100.8") == 1; }));
}

// The decision succeeds even though the kernel refuses, and the row turns failed. The applier
// keeps trying, so the block goes in once the refusal ends.
TEST_F(BlockManagerTest, ARefusedBlockIsRetriedUntilItIsIn) {
  Start();
  firewall_.Change([](CRecordingFirewall& f) { f.refuse.insert("198.51.100.77"); });
  EXPECT_TRUE(Send(Request("198.51.100.77", "198.51.100.77", 600)).success);
  EXPECT_EQ(firewall_.Held().count("198.51.100.77"), 0u);
  ASSERT_EQ(All().size(), 1u);
  EXPECT_EQ(All()[0].state, "failed");
  EXPECT_EQ(manager_->stats().failing, 1u);
  firewall_.Change([](CRecordingFirewall& f) { f.refuse.clear(); });
  EXPECT_TRUE(Eventually([&] { return firewall_.Held().count("198.51.100.77") == 1; }));
  // The element and the row do not change in one step, so each is waited for. Afterwards the same
  // row is active, failing is back to 0, and failed stays at 1 because it counts past refusals.
  EXPECT_TRUE(Eventually([&] { return All()[0].state == "active"; }));
  EXPECT_EQ(manager_->stats().failing, 0u);
  EXPECT_EQ(manager_->stats().failed, 1u);
}

}  // namespace
}  // namespace enforcement
}  // namespace host
