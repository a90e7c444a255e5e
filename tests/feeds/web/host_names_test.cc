// Host names of the collection records: only names the site serves keep
// their own baselines, bounded.
#include "feeds/web/host_names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using webfeed::HostNames;

// A host that matches a given name is kept; otherwise server_name is used, or the first given name
// when that is empty, so x.shop.test gives shop.test. The pattern *.shop.test needs a label in
// front, while .shop.test also takes the bare name; evilshop.test fails because the suffix must
// begin at a dot.
TEST(HostNamesTest, OnlyServedNamesAreKept) {
  const struct {
    std::vector<std::string> names;
    const char* host;
    const char* server_name;
    const char* kept;
  } cases[] = {
      // Default: the server block's name.
      {{}, "shop.test", "shop.test", "shop.test"},
      {{}, "SHOP.test", "shop.test", "shop.test"},
      {{}, "x1.attacker.test", "shop.test", "shop.test"},
      {{}, "203.0.113.7", "_", "_"},
      {{}, "anything", "", "anything"},  // no $server_name in the format
      // Names given.
      {{"shop.test", "www.shop.test"}, "www.shop.test", "shop.test", "www.shop.test"},
      {{"shop.test", "www.shop.test"}, "x.shop.test", "shop.test", "shop.test"},
      {{"shop.test", "www.shop.test"}, "x.shop.test", "", "shop.test"},
      {{"*.shop.test"}, "a.shop.test", "", "a.shop.test"},
      {{"*.shop.test"}, "shop.test", "", "*.shop.test"},
      {{".shop.test"}, "shop.test", "", "shop.test"},
      {{".shop.test"}, "a.b.shop.test", "", "a.b.shop.test"},
      {{".shop.test"}, "evilshop.test", "x", "x"},
  };
  for (const auto& c : cases) {
    // A new object for each case, so hosts kept by one don't count toward the next one's cap.
    HostNames hosts(c.names, 100, [](const std::string&, const std::string&) {});
    EXPECT_EQ(hosts.Fold(c.host, c.server_name), c.kept) << c.host << " / " << c.server_name;
  }
}

TEST(HostNamesTest, DistinctHostsCappedWithOneReport) {
  std::vector<std::string> reports;
  HostNames hosts({}, 3,
                  [&](const std::string& key, const std::string&) { reports.push_back(key); });
  // With no names given and an empty server_name there is nothing to fold into: h0 to h2 fill the
  // cap of 3, and the other 97 give an empty string.
  for (int i = 0; i < 100; ++i) {
    const std::string host = "h" + std::to_string(i) + ".test";
    EXPECT_EQ(hosts.Fold(host, ""), i < 3 ? host : "") << host;
  }
  EXPECT_EQ(hosts.Fold("h1.test", ""), "h1.test");  // seen before the cap
  EXPECT_EQ(hosts.distinct(), 3u);
  // 97 hosts were turned away, yet the callback ran once.
  EXPECT_EQ(reports, std::vector<std::string>{"hosts"});
}

}  // namespace
