// The dashboard following a database the recorder writes: every row
// recorded while it runs is counted once, and the answers are read on other
// threads at the same time (the listener's), as the host does.
#include "host/dashboard/dashboard_feed.h"

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/dashboard/dashboard_api.h"
#include "host/recorder/event_recorder.h"
#include "tests/support/temp_tree.h"

namespace host {
namespace dashboard {
namespace {

// Fills the row by column name, so it keeps working if the schema's columns are reordered; every
// column not named here stays null.
std::vector<Value> Web(int i) {
  const TableSchema& schema = SchemaOf(Table::kWebEvents);
  std::vector<Value> values(schema.columns.size(), Value::Null());
  for (size_t c = 0; c < schema.columns.size(); ++c) {
    const std::string name = schema.columns[c];
    // Rows 0, 3, 6 and so on get type 26 and the rest type 8, so 3000 rows split into exactly 1000
    // and 2000, the totals checked at the end.
    if (name == "type") values[c] = Value::Integer(i % 3 == 0 ? 26 : 8);
    // Only 50 addresses occur, fewer than the 100 asked of TopSources below, so the sum over the
    // sources can reach the full row count.
    if (name == "ip") values[c] = Value::Text("203.0.113." + std::to_string(i % 50));
    if (name == "url") values[c] = Value::Text("/r" + std::to_string(i));
  }
  return values;
}

TEST(DashboardFeed, FollowsTheRecorderWhileTheAnswersAreRead) {
  testing_support::TempTree tree("dashboard_feed");
  const std::string db = tree.Make("agent.db");
  CEventRecorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Open(db, &error)) << error;
  // Row 0 is flushed before the feed opens the database, so the final totals also prove that rows
  // already there are counted.
  ASSERT_TRUE(recorder.Record(Table::kWebEvents, Web(0)));
  recorder.Flush();

  CDashboardFeed feed;
  ASSERT_TRUE(feed.Open(db, &error)) << error;
  CDashboardApi api(&feed, nullptr, nullptr, HealthSetup());
  // Atomic because the feed's error callback and the three reader threads all add to it.
  std::atomic<int> failures{0};
  feed.Start(5, [&failures](const std::string&) { ++failures; });

  constexpr int kRows = 3000;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!done) {
        Json::Value root;
        std::istringstream in(api.Summary());
        in >> root;
        if (!root.isObject()) ++failures;
        // Asks for about the last ten events; the comparison keeps the starting number from going
        // below zero while few rows have been read.
        api.Events(feed.last_seq() > 10 ? feed.last_seq() - 10 : 0);
      }
    });
  // Ends up as the sequence number of the last recorded row, which the feed has to reach.
  int64_t last = 0;
  for (int i = 1; i < kRows; ++i) ASSERT_TRUE(recorder.Record(Table::kWebEvents, Web(i), &last));
  recorder.Flush();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline turns a stalled feed into a failed comparison below instead of an endless wait.
  while (feed.last_seq() < last && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The readers loop until this is set, so it has to come before the joins.
  done = true;
  for (std::thread& t : readers) t.join();
  feed.Stop();
  recorder.Close();

  ASSERT_EQ(feed.last_seq(), last);
  EXPECT_EQ(failures.load(), 0);
  const AttackWindow window = feed.Window();
  EXPECT_EQ(window.totals[size_t(AttackKind::kScanner)], uint64_t(kRows / 3));
  EXPECT_EQ(window.totals[size_t(AttackKind::kWebAttack)], uint64_t(kRows - kRows / 3));
  uint64_t by_source = 0;
  for (const SourceCounts& s : feed.TopSources(100)) by_source += s.total;
  EXPECT_EQ(by_source, uint64_t(kRows));
  bool truncated = true;
  const std::vector<FeedEvent> latest = feed.EventsAfter(0, 1000, &truncated);
  EXPECT_TRUE(truncated);  // only the last CDashboardFeed::kLatest are kept
  ASSERT_EQ(latest.size(), CDashboardFeed::kLatest);
  EXPECT_EQ(latest.back().seq, last);
  // Each number is one above its predecessor, so no event was skipped or listed twice.
  for (size_t i = 1; i < latest.size(); ++i) EXPECT_EQ(latest[i].seq, latest[i - 1].seq + 1);
}

}  // namespace
}  // namespace dashboard
}  // namespace host
