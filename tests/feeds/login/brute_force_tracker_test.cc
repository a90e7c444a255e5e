// The tracker's window, IPv6 prefixes, the reported burst's repeats, bound
// and saved repeats.
#include "feeds/login/brute_force_tracker.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using login_feed::Attack;
using login_feed::BruteForceTracker;
using login_feed::TrackerSettings;

// Builds the small limits with which the tests drive the tracker: a burst is `retry` failures of
// one source in less than `find`, and for `ban` after it the burst's own connections only repeat
// it. Times are plain numbers passed in with each failure, so no test waits on a clock. The table
// test goes through Bursts; the others call AddFailure directly to look at the attack, the bound
// or the saved text.
TrackerSettings Settings(uint32_t retry, int64_t find, int64_t ban, size_t tracked = 100) {
  TrackerSettings settings;
  settings.max_retry = retry;
  settings.find_time = find;
  settings.ban_time = ban;
  settings.max_tracked = tracked;
  return settings;
}

// Connection 0 stands for an unknown connection; such failures are never taken as repeats.
struct Failure {
  std::string address;
  int64_t time;
  uint64_t connection = 0;
};

// Which of the failures completed a burst, by index.
std::vector<int> Bursts(BruteForceTracker& tracker, const std::vector<Failure>& failures) {
  std::vector<int> at;
  for (size_t i = 0; i < failures.size(); ++i) {
    login_feed::PeerAddress address;
    Attack attack;
    // An address that does not parse is passed over silently, so a typo in a case shows up only as
    // a missing burst.
    if (login_feed::ParsePeerAddress(failures[i].address, &address) &&
        tracker.AddFailure(address, failures[i].time, true, 0, failures[i].connection, &attack))
      at.push_back(static_cast<int>(i));
  }
  return at;
}

TEST(BruteForceTrackerTest, BurstsWithinTheWindowAndTheirRepeats) {
  struct Case {
    const char* name;
    std::vector<Failure> failures;
    std::vector<int> bursts;
  };
  const std::string a = "203.0.113.9", b = "2001:db8::1";
  // The window's end is exclusive: at 100 the failure at 0 has left, so 50, 100 and 120 make the
  // burst at index 3. The ban's end is too: a burst at 2 lasts until 1002, so the failure at 1002
  // counts again and the one at 1004, index 8, is the third.
  const Case cases[] = {
      {"three in the window", {{a, 0}, {a, 50}, {a, 99}}, {2}},
      {"the first left the window", {{a, 0}, {a, 50}, {a, 100}, {a, 120}}, {3}},
      {"addresses apart", {{a, 0}, {b, 1}, {a, 2}, {b, 3}, {b, 4}, {a, 5}}, {4, 5}},
      {"one address, two spellings", {{b, 0}, {"2001:DB8:0::1", 1}, {"2001:db8:0:0::1", 2}}, {2}},
      {"the burst's own connections repeat it until the ban time is over",
       {{a, 0, 1},
        {a, 1, 2},
        {a, 2, 2},
        {a, 3, 1},
        {a, 4, 2},
        {a, 5, 1},
        {a, 1002, 1},
        {a, 1003, 2},
        {a, 1004, 1}},
       {2, 8}},
      {"new connections after a report count anew (a lifted block)",
       {{a, 0, 1}, {a, 1, 1}, {a, 2, 1}, {a, 3, 1}, {a, 10, 5}, {a, 11, 6}, {a, 12, 7}},
       {2, 6}},
      {"failures of no known connection always count",
       {{a, 0}, {a, 1}, {a, 2}, {a, 3}, {a, 4}, {a, 5}},
       {2, 5}},
      {"one IPv6 /64 is one source, other /64s apart",
       {{"2001:db8:1:2::1", 0},
        {"2001:db8:1:2:aaaa::7", 1},
        {"2001:db8:1:3::1", 2},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", 3}},
       {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tracker for each case, so no failures or bans carry over.
    BruteForceTracker tracker(Settings(3, 100, 1000));
    EXPECT_EQ(Bursts(tracker, c.failures), c.bursts);
  }
}

TEST(BruteForceTrackerTest, TheAttackNamesTheLastAddressAndItsClasses) {
  // Under /48 all three addresses are one source and reach the limit of 3. Under /64 they split
  // two and one, under /128 each stands alone, so neither reports.
  for (uint32_t prefix : {48u, 64u, 128u}) {
    SCOPED_TRACE(prefix);
    TrackerSettings settings = Settings(3, 100, 1000);
    settings.ipv6_prefix = prefix;
    BruteForceTracker tracker(settings);
    Attack attack;
    int attacks = 0;
    const char* addresses[] = {"2001:db8:7:1::5", "2001:db8:7:1::6", "2001:db8:7:2::7"};
    const uint8_t classes[] = {4, 9, 4};
    for (int i = 0; i < 3; ++i) {
      login_feed::PeerAddress address;
      ASSERT_TRUE(login_feed::ParsePeerAddress(addresses[i], &address));
      attacks += tracker.AddFailure(address, i, true, classes[i], 0, &attack) ? 1 : 0;
    }
    EXPECT_EQ(attacks, prefix == 48 ? 1 : 0);
    if (prefix == 48) {
      EXPECT_EQ(attack.last.Text(), "2001:db8:7:2::7");
      // Pairs of class and count: 4, 9, 4 gives class 4 twice and class 9 once.
      const std::vector<std::pair<uint8_t, uint32_t>> counts = {{4, 2}, {9, 1}};
      EXPECT_EQ(attack.classes, counts);
    }
  }
}

TEST(BruteForceTrackerTest, AtTheBoundTheLeastRecentlySeenIsDropped) {
  // Two failures make a burst and three sources fit.
  BruteForceTracker tracker(Settings(2, 1000, 1000, 3));
  Attack attack;
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
    EXPECT_FALSE(tracker.AddFailure(address, 0, true, &attack));
  EXPECT_TRUE(tracker.AddFailure("10.0.0.1", 1, true, &attack));   // .1 seen again
  EXPECT_FALSE(tracker.AddFailure("10.0.0.4", 2, true, &attack));  // drops .2
  EXPECT_EQ(tracker.tracked(), 3u);
  EXPECT_EQ(tracker.dropped(), 1u);
  EXPECT_TRUE(tracker.AddFailure("10.0.0.3", 3, true, &attack));   // .3 was kept
  // Had its failure at 0 been kept, this second one would have completed a burst.
  EXPECT_FALSE(tracker.AddFailure("10.0.0.2", 3, true, &attack));  // .2 starts over
}

TEST(BruteForceTrackerTest, TheBurstIsWithoutUserOnlyWhenNoFailureNamedOne) {
  // The second failure never names a user, so the first alone decides the flag.
  for (bool named_first : {false, true}) {
    BruteForceTracker tracker(Settings(2, 100, 100));
    Attack attack;
    EXPECT_FALSE(tracker.AddFailure("10.0.0.1", 0, named_first, &attack));
    ASSERT_TRUE(tracker.AddFailure("10.0.0.1", 1, false, &attack));
    EXPECT_EQ(attack.without_user, !named_first);
  }
}

TEST(BruteForceTrackerTest, RepeatsSurviveARestart) {
  BruteForceTracker first(Settings(2, 100, 500));
  Attack attack;
  login_feed::PeerAddress a, b;
  ASSERT_TRUE(login_feed::ParsePeerAddress("10.0.0.1", &a));
  ASSERT_TRUE(login_feed::ParsePeerAddress("2001:db8::5", &b));
  ASSERT_FALSE(first.AddFailure(a, 0, true, 0, 7, &attack));
  ASSERT_TRUE(first.AddFailure(a, 0, true, 0, 8, &attack));
  ASSERT_FALSE(first.AddFailure(b, 100, true, 0, 9, &attack));
  ASSERT_TRUE(first.AddFailure(b, 100, true, 0, 9, &attack));
  const std::string saved = first.SaveQuiet(200);
  EXPECT_EQ(saved, "2001:db8:: 600 9\n10.0.0.1 500 7 8\n");
  BruteForceTracker second(Settings(2, 100, 500));
  // The added lines are a word without fields, an invalid address and an entry without
  // connections; none of them may become a tracked source.
  second.RestoreQuiet(saved + "garbage\n300.1.1.1 900 1\n10.0.0.2 900\n", 550);
  EXPECT_EQ(second.tracked(), 1u);  // 10.0.0.1's period was over at 550
  // Connection 9 came back with the saved line, so these two are repeats; counted, they would have
  // reached the limit of 2.
  EXPECT_FALSE(second.AddFailure(b, 560, true, 0, 9, &attack));
  EXPECT_FALSE(second.AddFailure(b, 561, true, 0, 9, &attack));
  EXPECT_EQ(second.repeats(), 2u);
  // Connections 10 and 11 were not part of the burst, so they count anew and report at the second,
  // although the ban runs until 600.
  EXPECT_FALSE(second.AddFailure(b, 562, true, 0, 10, &attack));
  EXPECT_TRUE(second.AddFailure(b, 563, true, 0, 11, &attack));
}

}  // namespace
