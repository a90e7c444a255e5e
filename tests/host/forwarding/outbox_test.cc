// The outbox's promise to retention: with forwarding on, no row leaves the
// database before the stream acknowledged it, whatever the limits; once
// acknowledged, the limits apply again.
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "host/event_recorder.h"
#include "host/forwarding/event_message.h"
#include "host/forwarding/outbox.h"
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
  // Retention runs about once a second: two passes find nothing to remove.
  sleep(3);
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

}  // namespace
