// The CC detector: a flood over the sliding window reported once per window,
// ordinary clients never, a bounded table that keeps the flooding source, and
// the web record the module shows as a CC attack (or, monitoring, as a
// request let through).
#include "feeds/web/cc_detector.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/feeds/web/logged_event.h"
#include "tests/support/gbk.h"
#include "tests/support/scoped_tz.h"

namespace {

using webfeed::CcDetector;
using webfeed::Ip16;

Ip16 Address(const std::string& text) {
  Ip16 address{};
  EXPECT_TRUE(webfeed::ParseIp(text, &address)) << text;
  return address;
}

// Sends `count` requests from `address`, `step_ms` apart from `*now_ms`;
// returns the times (ms) of the requests that were reported.
std::vector<int64_t> Send(CcDetector* detector, const Ip16& address, int count, int64_t step_ms,
                          int64_t* now_ms) {
  std::vector<int64_t> reported;
  for (int i = 0; i < count; ++i) {
    uint32_t requests = 0;
    if (detector->Count(address, *now_ms, &requests)) reported.push_back(*now_ms);
    *now_ms += step_ms;
  }
  return reported;
}

constexpr int64_t kStart = 1798058634000;  // 2026-12-23 20:43:54 UTC

TEST(CcDetectorTest, FloodReportedOncePerWindowOrdinaryClientsNever) {
  CcDetector detector(CcDetector::Settings{50, 10, 1024}, 12345);
  EXPECT_EQ(detector.limit(), 500u);
  const Ip16 flood = Address("203.0.113.7");
  // 200 requests per second for 30 s: over the limit after 2.5 s, then once
  // every window.
  int64_t now = kStart;
  const std::vector<int64_t> reported = Send(&detector, flood, 6000, 5, &now);
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_NEAR(static_cast<double>(reported[0] - kStart), 2500, 10);
  EXPECT_GE(reported[1] - reported[0], 10000);
  EXPECT_GE(reported[2] - reported[1], 10000);
  // Just under the limit for a minute (47.6 per second).
  now = kStart;
  EXPECT_TRUE(Send(&detector, Address("203.0.113.8"), 3000, 21, &now).empty());
  // A burst of 500 at once, then quiet: not over.
  now = kStart;
  EXPECT_TRUE(Send(&detector, Address("2001:db8::8"), 500, 0, &now).empty());
  // One more in the same window is.
  EXPECT_EQ(Send(&detector, Address("2001:db8::8"), 1, 0, &now).size(), 1u);
  EXPECT_EQ(detector.counters().reports, 4u);
}

// The defaults against the traffic they must tell apart: an API burst and
// a crawl from one address are left alone, a flood of one URL is caught
// within two seconds.
TEST(CcDetectorTest, DefaultsLeaveBurstsAndCrawlsAloneAndCatchTheFlood) {
  CcDetector detector(CcDetector::Settings{}, 7);
  EXPECT_EQ(detector.limit(), 1000u);  // 100/s over 10 s
  int64_t now = kStart;
  EXPECT_TRUE(Send(&detector, Address("192.0.2.10"), 300, 2000 / 300, &now).empty());
  now = kStart;
  EXPECT_TRUE(Send(&detector, Address("192.0.2.11"), 501, 6, &now).empty());  // 3 s
  // Then the crawler goes on at 20 pages a second for a minute.
  EXPECT_TRUE(Send(&detector, Address("192.0.2.11"), 1200, 50, &now).empty());
  now = kStart;
  const std::vector<int64_t> flood =
      Send(&detector, Address("192.0.2.12"), 3000, 5000 / 3000, &now);
  ASSERT_EQ(flood.size(), 1u);
  EXPECT_LE(flood[0] - kStart, 2000);
}

TEST(CcDetectorTest, WindowSlidesAcrossItsBoundary) {
  // 400 requests at the end of one window and 400 at the start of the next
  // are 800 within ten seconds.
  CcDetector detector(CcDetector::Settings{50, 10, 64}, 1);
  const Ip16 source = Address("192.0.2.7");
  int64_t now = (kStart / 10000) * 10000 + 9000;  // 9 s into a window
  EXPECT_TRUE(Send(&detector, source, 400, 2, &now).empty());
  now += 200;
  EXPECT_EQ(Send(&detector, source, 400, 2, &now).size(), 1u);
  // A source seen again after a long pause starts from nothing.
  now += 60000;
  EXPECT_TRUE(Send(&detector, source, 400, 2, &now).empty());
}

TEST(CcDetectorTest, TableIsBoundedAndKeepsTheFlood) {
  CcDetector detector(CcDetector::Settings{50, 10, 64}, 99);
  const Ip16 flood = Address("203.0.113.7");
  int64_t now = kStart;
  std::vector<int64_t> reported;
  // Between every two requests of the flood, fresh addresses (a rotating
  // crowd far larger than the table).
  for (int i = 0; i < 2000; ++i) {
    for (int j = 0; j < 4; ++j) {
      uint32_t requests = 0;
      const int n = i * 4 + j;
      EXPECT_FALSE(
          detector.Count(Address("10." + std::to_string(n / 65536) + "." +
                                 std::to_string(n / 256 % 256) + "." + std::to_string(n % 256)),
                         now, &requests));
    }
    const std::vector<int64_t> r = Send(&detector, flood, 1, 2, &now);
    reported.insert(reported.end(), r.begin(), r.end());
  }
  EXPECT_EQ(reported.size(), 1u);
  EXPECT_GT(detector.counters().evicted, 7000u);
  EXPECT_LE(CcDetector::kSlotBytes, 40u);
}

// One host holds a /64: a flood sent from a new address of it each time is
// one source; neighbouring /64s and IPv4 addresses are others.
TEST(CcDetectorTest, Ipv6CountsPerPrefix) {
  const struct {
    uint32_t prefix;
    size_t reports;
  } cases[] = {{64, 1}, {48, 1}, {127, 0}, {128, 0}};
  for (const auto& c : cases) {
    CcDetector detector(CcDetector::Settings{50, 10, 1024, c.prefix}, 5);
    int64_t now = kStart;
    std::vector<int64_t> reported;
    for (int i = 0; i < 600; ++i) {
      const std::vector<int64_t> r =
          Send(&detector,
               Address("2001:db8:0:7:" + std::to_string(i % 9000 + 1000) +
                       "::" + std::to_string(i % 7 * 2 + 1)),
               1, 5, &now);
      reported.insert(reported.end(), r.begin(), r.end());
    }
    EXPECT_EQ(reported.size(), c.reports) << "/" << c.prefix;
  }
  // Other /64s and IPv4 addresses are other sources.
  CcDetector detector(CcDetector::Settings{50, 10, 1024}, 5);
  int64_t now = kStart;
  for (int i = 0; i < 2000; ++i) {
    uint32_t requests = 0;
    EXPECT_FALSE(
        detector.Count(Address("2001:db8:0:" + std::to_string(i % 4 + 1) + "::1"), now, &requests));
    EXPECT_FALSE(detector.Count(Address("192.0.2." + std::to_string(i % 4 + 1)), now, &requests));
    now += 5;
  }
}

TEST(CcDetectorTest, OffAtRateZero) {
  CcDetector detector(CcDetector::Settings{0, 10, 64}, 1);
  int64_t now = kStart;
  EXPECT_TRUE(Send(&detector, Address("192.0.2.7"), 10000, 0, &now).empty());
}

TEST(CcDetectorTest, RecordShowsAsACcAttackOrAsLetThroughWhenMonitoring) {
  testing_support::ScopedTz tz("UTC0");
  webfeed::AccessRequest request;
  request.host = "shop.example.test";
  request.server_port = "8080";
  request.method = "GET";
  request.request_uri = "/search?q=1";
  request.user_agent = "flood/1.0";
  request.x_forwarded_for = "203.0.113.7";
  request.addresses.client = "203.0.113.7";
  request.addresses.proxy = "192.0.2.1";
  const CcDetector::Settings settings{50, 10, 64};
  WebEvent e = Logged(webfeed::CcRecordOf(request, 612, settings, false, kStart + 250));
  EXPECT_EQ(e.type, 0);
  EXPECT_EQ(e.result, 0);
  EXPECT_EQ(e.ip, "203.0.113.7");
  EXPECT_EQ(e.proxy_ip, "192.0.2.1");
  EXPECT_EQ(e.localTimestamp, kStart / 1000);
  EXPECT_EQ(e.timeText, "2026-12-23 20:43:54");
  EXPECT_EQ(e.host, "shop.example.test");
  EXPECT_EQ(e.url, "/search");
  EXPECT_EQ(e.queryString, "q=1");
  EXPECT_EQ(e.userAgent, "flood/1.0");
  EXPECT_EQ(e.ruleDesc, "request flood: 612 requests in 10 s (limit 50/s)");
  EXPECT_EQ(e.regexMatch, "612 requests in 10 s");
  EXPECT_NE(e.message.find(Gbk(" 的访问已被拦截，拦截原因：request flood: 612 requests")),
            std::string::npos)
      << e.message;
  e = Logged(webfeed::CcRecordOf(request, 612, settings, true, kStart));
  EXPECT_EQ(e.type, 20);
  EXPECT_EQ(e.result, 1);
  EXPECT_EQ(e.ruleDesc, "request flood (monitor): 612 requests in 10 s (limit 50/s)");
  EXPECT_NE(e.message.find(Gbk("，未拦截。")), std::string::npos) << e.message;
}

}  // namespace
