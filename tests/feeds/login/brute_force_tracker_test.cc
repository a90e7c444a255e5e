// The tracker's window, quiet period, bound and saved quiet periods.
#include "feeds/login/brute_force_tracker.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using login_feed::Attack;
using login_feed::BruteForceTracker;
using login_feed::TrackerSettings;

// Feeds login_feed::BruteForceTracker failures with made-up times, so that windows and quiet
// periods pass without waiting. AddFailure returns true only for the failure that completes a
// burst, and Bursts gathers the indexes of those failures for the table of cases. The other tests
// cover the bound on tracked addresses, the flag for bursts without a user, and quiet periods
// saved as text and restored into a second tracker.
TrackerSettings Settings(uint32_t retry, int64_t find, int64_t ban, size_t tracked = 100) {
  TrackerSettings settings;
  settings.max_retry = retry;
  settings.find_time = find;
  settings.ban_time = ban;
  settings.max_tracked = tracked;
  return settings;
}

// Which of the failures (address, time) completed a burst, by index.
std::vector<int> Bursts(BruteForceTracker& tracker,
                        const std::vector<std::pair<std::string, int64_t>>& failures) {
  std::vector<int> at;
  for (size_t i = 0; i < failures.size(); ++i) {
    Attack attack;
    if (tracker.AddFailure(failures[i].first, failures[i].second, true, &attack))
      at.push_back(static_cast<int>(i));
  }
  return at;
}

TEST(BruteForceTrackerTest, BurstsWithinTheWindowThenQuietThenCountedAnew) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> failures;
    std::vector<int> bursts;
  };
  const std::string a = "203.0.113.9", b = "2001:db8::1";
  // All cases use 3 failures, a window of 100 and a ban of 1000. A failure exactly 100 old no
  // longer counts: at 100 the one from 0 is gone, so 50, 100 and 120 make the burst. A burst at 2
  // keeps its address quiet until 1002; the failure at 1002 is the first of a new count, which
  // 1004 completes.
  const Case cases[] = {
      {"three in the window", {{a, 0}, {a, 50}, {a, 99}}, {2}},
      {"the first left the window", {{a, 0}, {a, 50}, {a, 100}, {a, 120}}, {3}},
      {"addresses apart", {{a, 0}, {b, 1}, {a, 2}, {b, 3}, {b, 4}, {a, 5}}, {4, 5}},
      {"one address, two spellings", {{b, 0}, {"2001:DB8:0::1", 1}, {"2001:db8:0:0::1", 2}}, {2}},
      {"quiet for the ban time, then anew",
       {{a, 0}, {a, 1}, {a, 2}, {a, 3}, {a, 4}, {a, 5}, {a, 1002}, {a, 1003}, {a, 1004}},
       {2, 8}},
      {"no address, no count", {{"", 0}, {"host.example", 1}, {"1.2.3", 2}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BruteForceTracker tracker(Settings(3, 100, 1000));
    EXPECT_EQ(Bursts(tracker, c.failures), c.bursts);
  }
}

TEST(BruteForceTrackerTest, AtTheBoundTheLeastRecentlySeenIsDropped) {
  BruteForceTracker tracker(Settings(2, 1000, 1000, 3));
  Attack attack;
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
    EXPECT_FALSE(tracker.AddFailure(address, 0, true, &attack));
  EXPECT_TRUE(tracker.AddFailure("10.0.0.1", 1, true, &attack));   // .1 seen again
  // A fourth address exceeds the bound of 3. Address .1 was seen at 1, so .2 is the oldest by last
  // sighting although .1 was added first.
  EXPECT_FALSE(tracker.AddFailure("10.0.0.4", 2, true, &attack));  // drops .2
  EXPECT_EQ(tracker.tracked(), 3u);
  EXPECT_EQ(tracker.dropped(), 1u);
  EXPECT_TRUE(tracker.AddFailure("10.0.0.3", 3, true, &attack));   // .3 was kept
  // Its failure at 0 was forgotten with it, so this one counts as the first of two.
  EXPECT_FALSE(tracker.AddFailure("10.0.0.2", 3, true, &attack));  // .2 starts over
}

TEST(BruteForceTrackerTest, TheBurstIsWithoutUserOnlyWhenNoFailureNamedOne) {
  // The third argument tells whether the failure named a user. One named failure is enough to
  // clear without_user, even when the failure that completes the burst names none.
  for (bool named_first : {false, true}) {
    BruteForceTracker tracker(Settings(2, 100, 100));
    Attack attack;
    EXPECT_FALSE(tracker.AddFailure("10.0.0.1", 0, named_first, &attack));
    ASSERT_TRUE(tracker.AddFailure("10.0.0.1", 1, false, &attack));
    EXPECT_EQ(attack.without_user, !named_first);
  }
}

TEST(BruteForceTrackerTest, QuietPeriodsSurviveARestart) {
  // With a retry count of 1, each failure outside a quiet period is a burst at once, so the result
  // of AddFailure shows directly whether an address is quiet.
  BruteForceTracker first(Settings(1, 100, 500));
  Attack attack;
  ASSERT_TRUE(first.AddFailure("10.0.0.1", 0, true, &attack));
  ASSERT_TRUE(first.AddFailure("2001:db8::5", 100, true, &attack));
  const std::string saved = first.SaveQuiet(200);
  // Each line holds an address and the end of its quiet period: 100 + 500 = 600 and 0 + 500 = 500.
  EXPECT_EQ(saved, "2001:db8::5 600\n10.0.0.1 500\n");
  BruteForceTracker second(Settings(1, 100, 500));
  // The added lines must be passed over without spoiling the good ones; 900 is still ahead of 550,
  // so only the impossible address rules the last one out.
  second.RestoreQuiet(saved + "garbage\n300.1.1.1 900\n", 550);
  EXPECT_EQ(second.tracked(), 1u);  // 10.0.0.1's period was over at 550
  // 560 is before 600, so this address is still quiet, while the next one is counted anew.
  EXPECT_FALSE(second.AddFailure("2001:db8::5", 560, true, &attack));
  EXPECT_TRUE(second.AddFailure("10.0.0.1", 560, true, &attack));
}

}  // namespace
