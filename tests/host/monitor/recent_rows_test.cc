// Rows of the last minute and hour from the ring of samples, against a
// clock the test steps.
#include "host/monitor/recent_rows.h"

#include <gtest/gtest.h>

namespace {

// One table; one row a second for two hours, one sample a second.
TEST(RecentRows, MinuteAndHourFromTheRings) {
  host::CRecentRows recent;
  const int64_t start = 1'700'000'000;
  EXPECT_TRUE(recent.Counts().last_minute.empty());
  for (int64_t t = 0; t <= 30; ++t) recent.Sample(start + t, {static_cast<uint64_t>(t)});
  // Younger than a minute: what this run recorded.
  EXPECT_EQ(recent.Counts().last_minute, std::vector<uint64_t>{30});
  EXPECT_EQ(recent.Counts().last_hour, std::vector<uint64_t>{30});
  EXPECT_EQ(recent.Counts().covered_s, 30);
  for (int64_t t = 31; t <= 7200; ++t) recent.Sample(start + t, {static_cast<uint64_t>(t)});
  const host::RecentCounts counts = recent.Counts();
  EXPECT_EQ(counts.last_minute, std::vector<uint64_t>{60});
  // Minute granularity: between 60 and 61 minutes of rows.
  EXPECT_GE(counts.last_hour[0], 3600u);
  EXPECT_LE(counts.last_hour[0], 3660u);
  EXPECT_EQ(counts.covered_s, 3600);
}

// Sparse samples (a loaded host) and a quiet table: no overflow, nothing
// counted twice; a gap longer than the rings counts from the oldest kept.
TEST(RecentRows, SparseSamplesAndQuietTables) {
  host::CRecentRows recent;
  const int64_t start = 1'700'000'000;
  recent.Sample(start, {5, 0});
  recent.Sample(start + 45, {7, 0});
  recent.Sample(start + 200, {7, 0});
  host::RecentCounts counts = recent.Counts();
  EXPECT_EQ(counts.last_minute, (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(counts.last_hour, (std::vector<uint64_t>{2, 0}));
  recent.Sample(start + 20000, {100, 3});
  counts = recent.Counts();
  EXPECT_EQ(counts.last_minute, (std::vector<uint64_t>{93, 3}));
  EXPECT_EQ(counts.last_hour, (std::vector<uint64_t>{93, 3}));
}

}  // namespace
