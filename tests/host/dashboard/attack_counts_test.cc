// The dashboard's counters over time: a minute slot is reused a day later,
// the totals and the top sources cover the last 24 hours only, and an
// attack older than the window is not counted.
#include "host/dashboard/attack_counts.h"

#include <gtest/gtest.h>

namespace host {
namespace dashboard {
namespace {

constexpr int64_t kHour = 3600 * 1000LL;
constexpr int64_t kT0 = 1798900000000LL;  // a minute's start plus 40 s

Attack Of(AttackKind kind, const std::string& address, const std::string& web_class = "") {
  Attack a;
  a.kind = kind;
  a.address = address;
  a.web_class = web_class;
  return a;
}

TEST(AttackCounts, CountTheLastDayOnly) {
  CAttackCounts counts;
  counts.Add(Of(AttackKind::kWebAttack, "203.0.113.7", "SQL injection"), kT0);
  counts.Add(Of(AttackKind::kSshBruteForce, "192.0.2.5"), kT0 + 1000);
  counts.Add(Of(AttackKind::kSshBruteForce, "192.0.2.5"), kT0 + 23 * kHour);

  AttackWindow w = counts.Window(kT0 + 23 * kHour);
  EXPECT_EQ(w.totals[size_t(AttackKind::kWebAttack)], 1u);
  EXPECT_EQ(w.totals[size_t(AttackKind::kSshBruteForce)], 2u);
  EXPECT_EQ(w.classes.at("SQL injection"), 1u);
  ASSERT_EQ(w.minutes.size(), 1440u);
  EXPECT_EQ(w.minutes.back()[size_t(AttackKind::kSshBruteForce)], 1u);
  std::vector<SourceCounts> top = counts.TopSources(kT0 + 23 * kHour, 10);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].address, "192.0.2.5");
  EXPECT_EQ(top[0].total, 2u);

  // A day and an hour later the first two have left the window; the slot of
  // their minute holds a new one.
  counts.Add(Of(AttackKind::kCc, "203.0.113.9"), kT0 + 24 * kHour + 5000);
  w = counts.Window(kT0 + 25 * kHour);
  EXPECT_EQ(w.totals[size_t(AttackKind::kWebAttack)], 0u);
  EXPECT_EQ(w.totals[size_t(AttackKind::kSshBruteForce)], 1u);
  EXPECT_EQ(w.totals[size_t(AttackKind::kCc)], 1u);
  EXPECT_EQ(w.classes.count("SQL injection"), 0u);
  top = counts.TopSources(kT0 + 25 * kHour, 10);
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].address, "192.0.2.5");
  EXPECT_EQ(top[0].total, 1u);
  EXPECT_EQ(top[1].address, "203.0.113.9");

  // Older than the window of the newest attack: not counted, its slot kept.
  counts.Add(Of(AttackKind::kScanner, "198.51.100.1"), kT0 + 1000);
  w = counts.Window(kT0 + 25 * kHour);
  EXPECT_EQ(w.totals[size_t(AttackKind::kScanner)], 0u);
  EXPECT_EQ(w.totals[size_t(AttackKind::kCc)], 1u);
}

TEST(AttackCounts, SourcesAreBounded) {
  CAttackCounts counts;
  const size_t over = CAttackCounts::kMaxSources + 10;
  for (size_t i = 0; i < over; ++i)
    counts.Add(
        Of(AttackKind::kCc, "10." + std::to_string(i / 65536) + "." +
                                std::to_string(i / 256 % 256) + "." + std::to_string(i % 256)),
        kT0);
  EXPECT_EQ(counts.unlisted_sources(), 10u);
  EXPECT_EQ(counts.Window(kT0).totals[size_t(AttackKind::kCc)], over);  // all counted
  EXPECT_EQ(counts.TopSources(kT0, over).size(), CAttackCounts::kMaxSources);
  // A day later the old addresses make room for new ones.
  counts.Add(Of(AttackKind::kCc, "192.0.2.1"), kT0 + 25 * kHour);
  EXPECT_EQ(counts.unlisted_sources(), 10u);
  EXPECT_EQ(counts.TopSources(kT0 + 25 * kHour, 5).size(), 1u);
}

}  // namespace
}  // namespace dashboard
}  // namespace host
