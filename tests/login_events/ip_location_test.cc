// Lookups in the two IP location tables, on small files the tests build.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "login_events/ip_location.h"
#include "platform/mutex.h"
#include "tests/support/ip_location_fixture.h"

namespace {

using namespace iptest;

class IpLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    primary_ = PrimaryOf(PrimaryBytes({
        {Ip(1, 2, 3, 0), Ip(1, 2, 3, 255),
         IPT_CHINA_U8 " " IPT_FUJIAN_U8 " " IPT_FUJIAN_U8 " " IPT_TELECOM_U8, 0},
        {Ip(10, 0, 0, 0), Ip(10, 0, 0, 43), "ten-low", 0},
        {Ip(10, 0, 0, 44), Ip(10, 0, 0, 44), "ten-44", 0},
        {Ip(10, 0, 0, 45), Ip(10, 0, 0, 255), "ten-high", 0},
        {Ip(11, 0, 0, 0), Ip(11, 0, 0, 255), "X Y X", 0},
        {Ip(12, 0, 0, 0), Ip(12, 0, 0, 255), "\t  A\r\n\vA \fB  B B\tC ", 0},
        {Ip(20, 0, 0, 0), Ip(20, 0, 0, 255), " \t\r\n ", 0},  // white space only
        {Ip(44, 2, 3, 0), Ip(44, 2, 3, 255), "forty-four", 0},
    }));
    ASSERT_TRUE(LoadSecondaryBytes(
        &dir_,
        SecondaryBytes({
            {Ip(1, 2, 3, 0), Ip(1, 2, 3, 255), "secondary-must-not-show", 0},
            {Ip(20, 0, 0, 0), Ip(20, 0, 0, 255), "secondary-20", 0},
            {Ip(30, 0, 0, 0), Ip(30, 0, 0, 43), IPT_USA_U8 " " IPT_USA_U8, 0},
            {Ip(30, 0, 0, 44), Ip(30, 0, 0, 44), "thirty-44", 0},
            {Ip(30, 0, 0, 45), Ip(30, 0, 0, 255), "thirty-high", 0},
            {Ip(44, 0, 0, 0), Ip(44, 0, 0, 255), "s44", 0},
            {Ip(50, 255, 255, 0), Ip(51, 0, 0, 255), IPT_BEIJING_U8, 0},  // spans two octets
        }),
        &secondary_));
  }

  std::string Lookup(const std::string& address) {
    return LookupIpLocation(primary_, secondary_, lock_, address);
  }

  TempDir dir_;
  IpLocationDb primary_;
  AreaIndexDb secondary_;
  platform::Mutex lock_;
};

TEST_F(IpLookupTest, Cases) {
  struct Case {
    const char* address;
    std::string want;
  };
  const Case cases[] = {
      // Primary hit: adjacent repeat dropped, words joined, GBK; secondary not consulted.
      {"1.2.3.4", IPT_CHINA_GBK IPT_FUJIAN_GBK IPT_TELECOM_GBK},
      {"1.2.3.0", IPT_CHINA_GBK IPT_FUJIAN_GBK IPT_TELECOM_GBK},
      {"1.2.3.255", IPT_CHINA_GBK IPT_FUJIAN_GBK IPT_TELECOM_GBK},
      {"1.2.3.4:3389", IPT_CHINA_GBK IPT_FUJIAN_GBK IPT_TELECOM_GBK},
      {"  1.2.3.4", IPT_CHINA_GBK IPT_FUJIAN_GBK IPT_TELECOM_GBK},
      {"1.2.3.-252", IPT_CHINA_GBK IPT_FUJIAN_GBK IPT_TELECOM_GBK},  // low eight bits: 4
      {"11.0.0.1", "XYX"},                                           // repeat not adjacent
      {"12.0.0.1", "ABC"},  // every white space byte separates; runs count once
      // Numbers above 255 read by their low eight bits in both tables.
      {"10.0.0.300", "ten-44"},
      {"10.256.0.44", "ten-44"},
      {"30.0.0.300", "thirty-44"},
      {"300.2.3.4", "forty-four"},  // the primary reads the first number's low bits too
      {"44.0.0.1", "s44"},
      {"300.0.0.1", ""},   // the secondary refuses a first number above 255
      {"-212.0.0.1", ""},  // or below 0
      // White space only in the primary: empty, the secondary's text not used.
      {"20.0.0.1", ""},
      // Not in the primary: the secondary, with its repeats dropped.
      {"30.0.0.1", IPT_USA_GBK},
      {"50.255.255.7", IPT_BEIJING_GBK},
      {"51.0.0.7", IPT_BEIJING_GBK},
      // In neither: a gap between secondary ranges, and past the last record.
      {"25.0.0.1", ""},
      {"0.0.0.0", ""},
      {"51.0.1.0", ""},
      {"200.1.1.1", ""},
      {"255.255.255.255", ""},
      // Not dotted IPv4.
      {"", ""},
      {"::1", ""},
      {"fe80::1", ""},
      {"host.example.com", ""},
      {"1.2.3", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Lookup(c.address), c.want) << c.address;
  }
}

TEST_F(IpLookupTest, PrimaryAndSecondaryTextsDirectly) {
  EXPECT_EQ(FindInIpLocationDb(primary_, "1.2.3.4"),
            IPT_CHINA_U8 " " IPT_FUJIAN_U8 " " IPT_FUJIAN_U8 " " IPT_TELECOM_U8);
  EXPECT_EQ(FindInIpLocationDb(primary_, "30.0.0.1"), "");
  EXPECT_EQ(SecondaryText(secondary_, "1.2.3.4"), "secondary-must-not-show");
  EXPECT_EQ(SecondaryText(secondary_, "25.0.0.1"), "");   // gap record, empty text
  EXPECT_EQ(SecondaryText(secondary_, "200.0.0.1"), "");  // scan ends without a record
  EXPECT_EQ(SecondaryText(secondary_, "nonsense"), "<false>");
  EXPECT_EQ(SecondaryText(secondary_, "256.0.0.1"), "<false>");
  EXPECT_EQ(SecondaryText(AreaIndexDb(), "1.2.3.4"), "<false>");
}

TEST(ParseIpv4Test, Cases) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t want;
  };
  const Case cases[] = {
      {"1.2.3.4", true, 0x01020304},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"1.2.3.4:3389", true, 0x01020304},
      {"\t 1.2.3.4", true, 0x01020304},
      {"1. 2. 3. 4", true, 0x01020304},  // each %d skips white space before it
      {"1.2.3.300", true, 0x0102032C},
      {"256.0.0.1", true, 0x00000001},
      {"-1.0.0.0", true, 0xFF000000},
      {"1.-2.3.4", true, 0x01FE0304},
      {"1.2.3.4.5", true, 0x01020304},
      {"1.2.3.4abc", true, 0x01020304},
      {"+1.2.3.4", true, 0x01020304},
      {"1 .2.3.4", false, 0},  // the dot must follow the number
      {"1.2.3", false, 0},
      {"1.2.3.", false, 0},
      {"", false, 0},
      {"::1", false, 0},
      {"a.b.c.d", false, 0},
      {"2001:db8::1", false, 0},
      {"001.002.003.004", true, 0x01020304},   // decimal, not octal
      {"1.2.3.999999999", true, 0x010203FF},   // nine digits: the plain reading
      {"1.2.3.4294967297", true, 0x01020301},  // longer: sscanf, which wraps
      {"1.2.3.4 ", true, 0x01020304},
      {"1..3.4", false, 0},
      {".1.2.3", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t address = 0xDEADBEEF;
    EXPECT_EQ(ParseIpv4(c.text, &address), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(address, c.want) << c.text;
    }
  }
}

// Many more distinct locations than a thread keeps converted, looked up in
// one order and again in the other: every answer is the text's own, whether
// it was converted anew or kept from before.
TEST(IpLookupManyLocations, EachAddressKeepsItsOwnText) {
  const int kRanges = 300;
  std::vector<IpLocationRange> ranges;
  for (int k = 0; k < kRanges; ++k) {
    const std::string n = std::to_string(k);
    ranges.push_back({Ip(60, 0, k / 256, k % 256), Ip(60, 0, k / 256, k % 256),
                      k % 2 ? IPT_BEIJING_U8 " " + n + " " + n : "loc " + n, 0});
  }
  const IpLocationDb primary = PrimaryOf(PrimaryBytes(ranges));
  const AreaIndexDb secondary;
  platform::Mutex lock;
  auto want = [](int k) {
    const std::string n = std::to_string(k);
    return k % 2 ? IPT_BEIJING_GBK + n : "loc" + n;
  };
  for (int pass = 0; pass < 3; ++pass) {
    for (int i = 0; i < kRanges; ++i) {
      const int k = pass == 1 ? kRanges - 1 - i : i;
      const std::string address = "60.0." + std::to_string(k / 256) + "." + std::to_string(k % 256);
      ASSERT_EQ(LookupIpLocation(primary, secondary, lock, address), want(k)) << address;
    }
  }
}

TEST(IpLookupEmptyTables, CountZeroGoesToTheSecondary) {
  TempDir dir;
  const IpLocationDb primary = PrimaryOf(PrimaryBytes({}));
  ASSERT_TRUE(primary.loaded());
  ASSERT_EQ(primary.block().size(), 8u);
  AreaIndexDb secondary;
  ASSERT_TRUE(LoadSecondaryBytes(
      &dir, SecondaryBytes({{Ip(1, 0, 0, 0), Ip(1, 255, 255, 255), "one", 0}}), &secondary));
  platform::Mutex lock;
  EXPECT_EQ(LookupIpLocation(primary, secondary, lock, "1.2.3.4"), "one");
  EXPECT_EQ(LookupIpLocation(primary, secondary, lock, "2.2.3.4"), "");
  EXPECT_EQ(FindInIpLocationDb(primary, "1.2.3.4"), "");
}

TEST(IpLookupEmptyTables, NothingLoaded) {
  const IpLocationDb primary;
  const AreaIndexDb secondary;
  platform::Mutex lock;
  EXPECT_EQ(LookupIpLocation(primary, secondary, lock, "1.2.3.4"), "");
  EXPECT_EQ(FindInIpLocationDb(primary, "1.2.3.4"), "");
}

// The search ends once a probe would repeat the previous one; it must give the
// answers of the search that runs to its probe limit, in few probes.
TEST(SearchIpRangesTest, EarlyEndGivesTheSameAnswers) {
  for (uint32_t count : {1u, 2u, 3u, 7u, 8u, 1000u}) {
    std::vector<IpLocationRange> ranges;
    // Ranges [100k, 100k + 49] with gaps between them.
    for (uint32_t k = 0; k < count; ++k) ranges.push_back({100 * k + 100, 100 * k + 149, "r", 0});
    const IpLocationDb db = PrimaryOf(PrimaryBytes(ranges));
    uint32_t max_miss_probes = 0;
    for (uint32_t address = 0; address < 100 * count + 300; address += 7) {
      const RangeSearchResult slow = SearchIpRanges(db, address, RangeSearchEnd::kProbeLimit);
      const RangeSearchResult fast = SearchIpRanges(db, address, RangeSearchEnd::kRepeatedProbe);
      const bool inside =
          address >= 100 && (address - 100) % 100 < 50 && (address - 100) / 100 < count;
      ASSERT_EQ(slow.found, inside) << count << " " << address;
      ASSERT_EQ(fast.found, inside) << count << " " << address;
      if (inside) {
        EXPECT_EQ(fast.record, (address - 100) / 100);
        EXPECT_EQ(slow.record, fast.record);
        EXPECT_EQ(slow.probes, fast.probes);  // a hit costs the same either way
      } else {
        EXPECT_EQ(slow.probes, count + 1) << count << " " << address;
        max_miss_probes = std::max(max_miss_probes, fast.probes);
      }
    }
    // About log2(count) + 2 probes for a miss.
    uint32_t log2 = 0;
    while ((1u << log2) < count) ++log2;
    EXPECT_LE(max_miss_probes, log2 + 2) << count;
  }
  // The extremes of the address space.
  const IpLocationDb db = PrimaryOf(PrimaryBytes(
      {{Ip(1, 0, 0, 0), Ip(1, 0, 0, 9), "a", 0}, {Ip(9, 0, 0, 0), Ip(9, 0, 0, 9), "b", 0}}));
  EXPECT_FALSE(SearchIpRanges(db, 0).found);
  EXPECT_FALSE(SearchIpRanges(db, 0xFFFFFFFF).found);
}

// Texts longer than the lookup's buffers are cut: 255 bytes from the primary,
// 127 from the secondary. A NUL inside a primary text ends it.
TEST(IpLookupLongTexts, CutAtTheBufferSizes) {
  TempDir dir;
  const std::string long_text(300, 'p');
  const IpLocationDb primary = PrimaryOf(PrimaryBytes({
      {Ip(1, 0, 0, 0), Ip(1, 0, 0, 255), long_text, 0},
      {Ip(2, 0, 0, 0), Ip(2, 0, 0, 255), std::string("ab\0cd", 5), 0},
      {Ip(3, 0, 0, 0), Ip(3, 0, 0, 255), std::string(255, 'q'), 0},
  }));
  EXPECT_EQ(FindInIpLocationDb(primary, "1.0.0.1"), std::string(255, 'p'));
  EXPECT_EQ(FindInIpLocationDb(primary, "2.0.0.1"), "ab");
  EXPECT_EQ(FindInIpLocationDb(primary, "3.0.0.1"), std::string(255, 'q'));

  AreaIndexDb secondary;
  ASSERT_TRUE(LoadSecondaryBytes(&dir,
                                 SecondaryBytes({
                                     {Ip(1, 0, 0, 0), Ip(1, 0, 0, 255), std::string(200, 's'), 0},
                                     {Ip(2, 0, 0, 0), Ip(2, 0, 0, 255), std::string(127, 't'), 0},
                                 }),
                                 &secondary));
  EXPECT_EQ(SecondaryText(secondary, "1.0.0.1"), std::string(127, 's'));
  EXPECT_EQ(SecondaryText(secondary, "2.0.0.1"), std::string(127, 't'));
  platform::Mutex lock;
  EXPECT_EQ(LookupIpLocation(IpLocationDb(), secondary, lock, "1.0.0.1"), std::string(127, 's'));
}

// The lookup runs entirely under the caller's lock.
TEST_F(IpLookupTest, HoldsTheLookupLock) {
  std::atomic<bool> done{false};
  std::string result;
  std::unique_lock<platform::Mutex> held(lock_);
  std::thread other([&] {
    result = Lookup("1.2.3.4");
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());  // still waiting for the lock
  held.unlock();
  other.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(result, IPT_CHINA_GBK IPT_FUJIAN_GBK IPT_TELECOM_GBK);
}

// The web and login receiver threads look up at once.
TEST_F(IpLookupTest, ConcurrentLookupsAgree) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 2000; ++k) {
        if (t % 2 == 0) {
          if (Lookup("1.2.3.4") != IPT_CHINA_GBK IPT_FUJIAN_GBK IPT_TELECOM_GBK) ++wrong;
        } else if (Lookup("30.0.0.1") != IPT_USA_GBK) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(IpLocationLoaders, FromFiles) {
  TempDir dir;
  const std::string primary_path = dir.File("hxip.dat");
  WriteBytes(primary_path, PrimaryBytes({{Ip(1, 0, 0, 0), Ip(1, 0, 0, 255), "one", 0}}));
  IpLocationDb primary;
  ASSERT_TRUE(LoadIpLocationDb(primary_path, &primary));
  EXPECT_EQ(FindInIpLocationDb(primary, "1.0.0.1"), "one");

  const std::string secondary_path = dir.File("hxarea2.dat");
  WriteBytes(secondary_path, SecondaryBytes({{Ip(2, 0, 0, 0), Ip(2, 0, 0, 255), "two", 0}}));
  ASSERT_TRUE(LoadAreaIndexDb(secondary_path));
  EXPECT_TRUE(ProcessAreaIndexDb().loaded);
  EXPECT_EQ(SecondaryText(ProcessAreaIndexDb(), "2.0.0.1"), "two");

  // A missing or empty file leaves the table unloaded, also one loaded before.
  const std::string empty_path = dir.File("empty.dat");
  WriteBytes(empty_path, "");
  EXPECT_FALSE(LoadIpLocationDb(empty_path, &primary));
  EXPECT_FALSE(primary.loaded());
  EXPECT_FALSE(LoadIpLocationDb(dir.path() + "/missing.dat", &primary));
  EXPECT_FALSE(LoadIpLocationDb(dir.path(), &primary));  // a directory
  EXPECT_FALSE(LoadAreaIndexDb(empty_path));
  EXPECT_FALSE(ProcessAreaIndexDb().loaded);
  EXPECT_EQ(SecondaryText(ProcessAreaIndexDb(), "2.0.0.1"), "<false>");
  EXPECT_FALSE(LoadAreaIndexDb(dir.path() + "/missing.dat"));
}

}  // namespace
