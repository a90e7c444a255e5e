// The outbox's promise to retention: with forwarding on, no row leaves the
// database before the stream acknowledged it, whatever the limits; once
// acknowledged, the limits apply again. And its reads: rows read into the
// storage of the last read's rows (of other tables, other sizes) are the
// rows a fresh read gives.
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "host/format/event_json.h"
#include "host/forwarding/event_message.h"
#include "host/forwarding/outbox.h"
#include "host/recorder/event_recorder.h"
#include "tests/host/forwarding/fleet_test_env.h"
#include "tests/support/temp_tree.h"

namespace {

using std::chrono::seconds;

TEST(Outbox, RetentionKeepsWhatTheStreamHasNotAcknowledged) {
  testing_support::TempTree tree("outbox");
  const std::string db = tree.path() + "/agent.db";
  host::RecorderOptions options;
  options.retention.keep_days = 0;
  options.retention.keep_rows = 10;
  options.retention.keep_unforwarded = true;
  host::CEventRecorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Open(db, options, &error)) << error;
  for (int i = 0; i < 100; ++i)
    recorder.Record(host::Table::kCloudEvents, {host::Value::Text("row " + std::to_string(i))});
  recorder.Flush();
  // Retention runs about once a second: two steps after the rows find
  // nothing to remove.
  const uint64_t before = recorder.stats().retention.steps;
  ASSERT_TRUE(fleet_test::WaitFor(seconds(60),
                                  [&] { return recorder.stats().retention.steps >= before + 2; }));
  EXPECT_EQ(fleet_test::LocalRows(db).size(), 100u);

  // (acknowledged seq, rows kept, first seq kept): the acknowledgement
  // bounds what goes until the row limit does.
  const struct {
    int64_t acknowledged;
    size_t kept;
    int64_t first;
  } steps[] = {{50, 50, 51}, {95, 10, 91}};
  for (const auto& step : steps) {
    fleet_test::SetAcknowledgedSeq(db, step.acknowledged);
    ASSERT_TRUE(fleet_test::WaitFor(seconds(30),
                                    [&] { return fleet_test::LocalRows(db).size() <= step.kept; }));
    const auto rows = fleet_test::LocalRows(db);
    ASSERT_EQ(rows.size(), step.kept) << "acknowledged " << step.acknowledged;
    EXPECT_EQ(rows.front().seq, step.first) << "acknowledged " << step.acknowledged;
  }
  recorder.Close();
}

TEST(Outbox, RowsReadIntoTheLastReadsRowsAreTheRowsOfAFreshRead) {
  testing_support::TempTree tree("outbox");
  const std::string db = tree.path() + "/agent.db";
  host::CEventRecorder recorder;
  std::string error;
  ASSERT_TRUE(recorder.Open(db, &error)) << error;
  // Every forwarded table in turn, texts of changing lengths, nulls.
  const auto& tables = host::forwarding::ForwardedTables();
  for (int i = 0; i < 600; ++i) {
    const host::Table table = tables[static_cast<size_t>(i * 7 / 3) % tables.size()];
    const host::TableSchema& schema = host::SchemaOf(table);
    std::vector<host::Value> values;
    for (size_t c = 0; c < schema.columns.size(); ++c) {
      if (schema.integer[c])
        values.push_back(host::Value::Integer(i * 31 + static_cast<int>(c)));
      else if ((i + c) % 4 == 0)
        values.push_back(host::Value::Null());
      else
        values.push_back(host::Value::Text(std::string((i * 13 + c * 5) % 90, 'a' + c % 26)));
    }
    recorder.Record(table, values);
  }
  recorder.Flush();
  host::forwarding::COutbox outbox;
  ASSERT_TRUE(outbox.Open(db, tables, &error)) << error;
  auto lines = [](const std::vector<host::RecordedRow>& rows) {
    std::vector<std::string> out;
    for (const host::RecordedRow& row : rows) out.push_back(host::EventJsonLine(row));
    return out;
  };
  // (after, limit) of each read into the same vector; each checked against
  // a read into a new one.
  const struct {
    int64_t after, limit;
  } reads[] = {{0, 1000}, {37, 100}, {0, 250}, {101, 1000}, {599, 10}, {5, 3}};
  std::vector<host::RecordedRow> reused;
  for (const auto& read : reads) {
    std::vector<host::RecordedRow> fresh;
    int64_t covered_reused = -1, covered_fresh = -1;
    ASSERT_TRUE(outbox.Read(read.after, read.limit, &reused, &covered_reused, &error)) << error;
    ASSERT_TRUE(outbox.Read(read.after, read.limit, &fresh, &covered_fresh, &error)) << error;
    EXPECT_EQ(covered_reused, covered_fresh) << "after " << read.after;
    EXPECT_EQ(lines(reused), lines(fresh)) << "after " << read.after;
  }
  EXPECT_EQ(reused.size(), 3u);
  recorder.Close();
}

}  // namespace
