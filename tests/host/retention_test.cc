// Retention through the real host under a flood: the kept rows are exactly
// the newest ones, none lost among them, and rows past the age limit go.
#include "host/retention.h"

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_sandbox.h"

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

}  // namespace
