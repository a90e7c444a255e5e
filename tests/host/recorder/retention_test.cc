// Retention through the real host under a flood: the kept rows are exactly
// the newest ones, none lost among them, and rows past the age limit go.
// The database's budget: over it the oldest rows go; with forwarding, rows
// the fleet's stream has not acknowledged stay, and near the budget that is
// reported in the log and shown by `agent-host status`.
#include "host/recorder/retention.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/recorder/event_recorder.h"
#include "tests/host/forwarding/fleet_test_env.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/temp_tree.h"

namespace {

using namespace host_test;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(Retention, UnderAFloodTheNewestRowsAreKeptWholeAndOldRowsGo) {
  const int kRecords = 30000;
  const int kKeepRows = 5000;
  Sandbox box;
  RemoveQueues();
  ASSERT_TRUE(BuildLocationTables(box));
  // A database of earlier runs: warnings 40 and 1 days old (kept: 30 days).
  {
    Outcome first =
        RunChild(HostArgs(box, {"--without", "obj.m.global.config", "--exit-when-idle", "0"}),
                 box.env(), box.root);
    ASSERT_EQ(first.status, 0) << first.err;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(box.db.c_str(), &db), SQLITE_OK);
    for (int i = 0; i < 6; ++i) {
      const int64_t age_days = i % 2 == 0 ? 40 : 1;
      const std::string sql =
          "INSERT INTO warnings (seq, timeText, title, message, recorded_at) VALUES (" +
          std::to_string(100 + i) + ", X'74', X'" + (age_days == 40 ? "6f6c64" : "6e6577") +
          "', X'6d', " + std::to_string(NowMs() - age_days * 86400000) + ")";
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(db);
    }
    sqlite3_close(db);
  }
  {
    std::ofstream file(box.root + "/web.jsonl", std::ios::binary);
    for (int i = 0; i < kRecords; ++i) file << WebRecord(i) << "\n";
  }
  // The writer waits while the queue is full: the host drains it as it goes.
  Child writer =
      StartChild({kQueueWriter, "--wait", "web", box.root + "/web.jsonl"}, box.env(), box.root);
  Outcome host = RunChild(HostArgs(box, {"--warning-mask", "0", "--keep-rows",
                                         std::to_string(kKeepRows), "--exit-when-idle", "2500"}),
                          box.env(), box.root);
  Outcome written = WaitChild(writer);
  RemoveQueues();
  ASSERT_EQ(written.status, 0) << written.err;
  ASSERT_EQ(host.status, 0) << host.out << host.err;

  const std::vector<DbRow> rows = ReadDatabase(box.db);
  const std::vector<const DbRow*> web = RowsOf(rows, "web_events");
  // Retention runs between the writer's batches; after the flood it catches up.
  ASSERT_EQ(web.size(), static_cast<size_t>(kKeepRows));
  for (size_t i = 0; i < web.size(); ++i)
    ASSERT_EQ(web[i]->text.at("url"), "/r" + std::to_string(kRecords - kKeepRows + i)) << i;
  std::vector<std::string> titles;
  for (const DbRow* row : RowsOf(rows, "warnings")) titles.push_back(row->text.at("title"));
  EXPECT_EQ(titles, std::vector<std::string>({"new", "new", "new"}));
}

constexpr int64_t kMib = 1024 * 1024;

// Records `count` cloud rows of about 2 KiB each.
void RecordLargeRows(host::CEventRecorder* recorder, int first, int count) {
  for (int i = first; i < first + count; ++i)
    ASSERT_TRUE(recorder->Record(host::Table::kCloudEvents,
                                 {host::Value::Text(std::to_string(i) + std::string(2000, 'x'))}));
  recorder->Flush();
}

// Without forwarding the budget removes the oldest rows until the rest fit;
// what stays is the newest rows, contiguous.
TEST(RetentionBudget, OverTheBudgetTheOldestRowsGo) {
  testing_support::TempTree tree("budget");
  const std::string db = tree.path() + "/agent.db";
  host::RecorderOptions options;
  options.retention.keep_days = 0;
  options.retention.max_db_bytes = kMib;
  host::CEventRecorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Open(db, options, &error)) << error;
  RecordLargeRows(&recorder, 0, 1500);  // about 3 MiB
  ASSERT_TRUE(fleet_test::WaitFor(std::chrono::seconds(30), [&] {
    const host::RecorderStats now = recorder.stats();
    return now.rows_removed > 0 && now.retention.used_bytes <= kMib;
  }));
  const host::RecorderStats stats = recorder.stats();
  recorder.Close();
  EXPECT_TRUE(stats.retention.held.empty());
  EXPECT_FALSE(stats.retention.near_budget);
  const std::vector<DbRow> rows = ReadDatabase(db);
  ASSERT_GT(rows.size(), 100u);
  ASSERT_LT(rows.size(), 1000u);
  for (size_t i = 0; i < rows.size(); ++i)
    ASSERT_EQ(rows[i].seq, rows.back().seq - static_cast<int64_t>(rows.size() - 1 - i));
  EXPECT_EQ(rows.back().seq, 1500);
}

// With forwarding nothing unacknowledged goes: near the budget that is
// reported, once while it lasts; acknowledged, the rows go down to it.
TEST(RetentionBudget, UnacknowledgedRowsNearTheBudgetAreReported) {
  testing_support::TempTree tree("budget");
  const std::string db = tree.path() + "/agent.db";
  host::RecorderOptions options;
  options.retention.keep_days = 0;
  options.retention.max_db_bytes = kMib;
  options.retention.keep_unforwarded = true;
  host::CEventRecorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Open(db, options, &error)) << error;
  ::testing::internal::CaptureStderr();
  RecordLargeRows(&recorder, 0, 1000);  // about 2 MiB
  const bool reported = fleet_test::WaitFor(std::chrono::seconds(30),
                                            [&] { return recorder.stats().retention.near_budget; });
  // The next steps (a second apart) must not repeat the report.
  const uint64_t steps = recorder.stats().retention.steps;
  const bool stepped = fleet_test::WaitFor(
      std::chrono::seconds(60), [&] { return recorder.stats().retention.steps >= steps + 2; });
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(reported) << log;
  ASSERT_TRUE(stepped) << "retention stopped taking steps";
  host::RecorderStats stats = recorder.stats();
  EXPECT_EQ(stats.retention.held, std::vector<std::string>({"cloud_events"}));
  EXPECT_GT(stats.retention.used_bytes, kMib);
  EXPECT_EQ(stats.rows_removed, 0u);
  const std::string line = "retention: the rows take ";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
  EXPECT_NE(log.find("in cloud_events are kept because the fleet's stream has not acknowledged"),
            std::string::npos)
      << log;

  fleet_test::SetAcknowledgedSeq(db, 1000);
  ASSERT_TRUE(fleet_test::WaitFor(std::chrono::seconds(30), [&] {
    const host::RetentionState k = recorder.stats().retention;
    return k.used_bytes <= kMib && k.held.empty() && !k.near_budget;
  }));
  stats = recorder.stats();
  recorder.Close();
  EXPECT_GT(stats.rows_removed, 0u);
  const std::vector<DbRow> rows = ReadDatabase(db);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().seq, 1000);
}

// The host forwarding to a server that is not there: `status` shows the
// rows held back near the budget, and the host's log says so.
TEST(RetentionBudget, StatusShowsRowsHeldBackNearTheBudget) {
  const int kRecords = 3000;
  Sandbox box;
  RemoveQueues();
  ASSERT_TRUE(BuildLocationTables(box));
  {
    std::ofstream file(box.root + "/web.jsonl", std::ios::binary);
    for (int i = 0; i < kRecords; ++i) file << WebRecord(i) << "\n";
  }
  const int absent = FreePort();  // nothing listens there
  ASSERT_GT(absent, 0);
  Child host = StartChild(HostArgs(box, {"--warning-mask", "0", "--forward",
                                         "nats://127.0.0.1:" + std::to_string(absent), "--host-id",
                                         "budget-host", "--max-db-size", "1"}),
                          box.env(), box.root);
  KillOnExit guard{host.pid};
  Outcome written =
      RunChild({kQueueWriter, "--wait", "web", box.root + "/web.jsonl"}, box.env(), box.root);
  ASSERT_EQ(written.status, 0) << written.err;
  const std::vector<std::string> status_args = {kAgentHost,        "status", "--run-dir",
                                                box.root + "/run", "--db",   box.db};
  Outcome status;
  const bool shown = fleet_test::WaitFor(std::chrono::seconds(30), [&] {
    status = RunChild(status_args, {}, box.root);
    return status.out.find("the disk budget is near") != std::string::npos;
  });
  kill(host.pid, SIGTERM);
  guard.pid = -1;
  Outcome stopped = WaitChild(host);
  RemoveQueues();
  ASSERT_TRUE(shown) << status.out << stopped.err;
  // The tables not forwarded wait for the acknowledged seq too, which
  // moves over their rows only as far as the forwarded rows are acknowledged.
  EXPECT_NE(status.out.find("retention: held back in web_events, cloud_events, config_queries "
                            "by rows not yet acknowledged by the fleet's stream; the disk budget "
                            "is near"),
            std::string::npos)
      << status.out;
  EXPECT_NE(status.out.find(" MiB of the 1.0 MiB budget ("), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("forwarding: not connected (last error: "), std::string::npos)
      << status.out;
  EXPECT_NE(stopped.err.find("retention: the rows take "), std::string::npos) << stopped.err;
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(RowsOf(ReadDatabase(box.db), "web_events").size(), static_cast<size_t>(kRecords));
}

}  // namespace
