// The kernel back end against the real nftables of a private network
// namespace (the test process enters one of its own, so nothing it makes is
// seen outside and everything goes when it ends): request texts through the
// manager against the elements the kernel set then holds, and the table's
// set-up being repeatable without touching other tables.
#include "host/enforcement/nft_firewall.h"

#include <nftables/libnftables.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "host/enforcement/block_manager.h"
#include "host/enforcement/local_addresses.h"
#include "tests/support/queue_test_env.h"

namespace host {
namespace enforcement {
namespace {

namespace fs = std::filesystem;

// "range timeout" of every element of the table.
std::set<std::string> Elements(CNftFirewall* firewall) {
  // The list is read back through the back end under test; ListTable gives a view that does not
  // depend on it.
  std::vector<FirewallElement> elements;
  std::string error;
  EXPECT_TRUE(firewall->List(&elements, &error)) << error;
  std::set<std::string> out;
  for (const FirewallElement& e : elements)
    out.insert(e.range.ToText() + " " + std::to_string(e.timeout_s));
  return out;
}

// What `nft list table` prints for the table (the test's own view).
std::string ListTable(const std::string& table) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  // Buffering both streams keeps the listing and any error message off the test's own output. The
  // command's result is not checked: a table that does not exist simply yields an empty string.
  nft_ctx_buffer_output(ctx);
  nft_ctx_buffer_error(ctx);
  nft_run_cmd_from_buffer(ctx, ("list table inet " + table).c_str());
  // The buffer belongs to the context, so the text is copied into a string before the context is
  // freed.
  std::string out = nft_ctx_get_output_buffer(ctx);
  nft_ctx_free(ctx);
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping matches count separately.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class NftFirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This runs before each test, so each starts in a fresh namespace without tables. unshare
    // moves only the calling thread, and threads started later inherit its namespace, so firewalls
    // and managers must be created after this point.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0)
        << "cannot make a network namespace for the kernel tests (they need root or "
           "CAP_SYS_ADMIN): "
        << std::strerror(errno);
    table_ = "halvex_test_" + std::to_string(getpid());
    char pattern[] = "/tmp/nft_firewall_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string table_, dir_;
};

TEST_F(NftFirewallTest, RequestTextsBecomeTheElementsOfTheKernelSets) {
  CNftFirewall firewall(table_);
  CBlockStore store;
  std::string error;
  ASSERT_TRUE(store.Open(dir_ + "/agent.db", true, &error)) << error;
  BanPolicy policy;
  policy.ban_time_s = 3600;
  policy.max_ban_time_s = 30 * 86400;
  CBlockManager manager(&firewall, &store, CAllowlist(), policy);
  ASSERT_TRUE(manager.Start(&error)) << error;
  // The manager's applier uses `firewall` at any time: the test looks
  // through a context of its own.
  CNftFirewall view(table_);

  struct Case {
    const char* request;
    bool success;
    std::set<std::string> added;  // elements that appear, "range timeout"
  } cases[] = {
      {"{\"list\":[{\"AddrBegin\":\"203.0.113.7\",\"AddrEnd\":\"203.0.113.7\",\"Remark\":\"\","
       "\"TimeOut\":600}],\"target\":\"kernel\",\"type\":0}\n",
       true,
       {"203.0.113.7 600"}},
      {"{\"list\":[{\"AddrBegin\":\"198.51.100.10\",\"AddrEnd\":\"198.51.100.20\",\"TimeOut\":60}]"
       "}",
       true,
       {"198.51.100.10-198.51.100.20 60"}},
      {"{\"list\":[{\"AddrBegin\":\"2001:db8::7\",\"AddrEnd\":\"2001:db8::7\",\"TimeOut\":60}]}",
       true,
       {"2001:db8::7 60"}},
      {"{\"list\":[{\"AddrBegin\":\"2001:db8:1::\",\"AddrEnd\":\"2001:db8:1::ff\",\"TimeOut\":90}]"
       "}",
       true,
       {"2001:db8:1::-2001:db8:1::ff 90"}},
      {"{\"list\":[{\"AddrBegin\":\"192.0.2.1\",\"TimeOut\":0}]}", true, {"192.0.2.1 3600"}},
      {"{\"list\":[{\"AddrBegin\":\"192.0.2.2\",\"TimeOut\":4294967295}]}",
       true,
       {"192.0.2.2 2592000"}},
      // Two entries, one of them bad: the good one is applied, the answer fails.
      {"{\"list\":[{\"AddrBegin\":\"192.0.2.3\",\"TimeOut\":30},{\"AddrBegin\":\"192.0.2.300\"}]}",
       false,
       {"192.0.2.3 30"}},
      {"{\"list\":[{\"AddrBegin\":\"192.0.2.9\",\"AddrEnd\":\"192.0.2.4\",\"TimeOut\":30}]}",
       false,
       {}},
      {"{\"list\":[{\"AddrBegin\":\"192.0.2.5\"", false, {}},
      {"not json at all", false, {}},
      {"{\"list\":[{\"AddrBegin\":\"127.0.0.2\",\"TimeOut\":30}]}", false, {}},
      {"{\"list\":[{\"AddrBegin\":\"203.0.113.0\",\"AddrEnd\":\"203.0.113.10\",\"TimeOut\":30}]}",
       false,
       {}},  // overlaps 203.0.113.7
  };
  for (const Case& c : cases) {
    const std::set<std::string> before = Elements(&view);
    const Decision d = manager.Handle(c.request, [](const Decision&) { return int64_t{0}; });
    manager.WaitApplied();
    EXPECT_EQ(d.success, c.success) << c.request << " " << d.reason;
    std::set<std::string> added;
    for (const std::string& e : Elements(&view))
      if (before.count(e) == 0) added.insert(e);
    EXPECT_EQ(added, c.added) << c.request;
  }
  EXPECT_EQ(manager.stats().failed, 0u);
  manager.Stop(true);
  EXPECT_EQ(ListTable(table_), "");
}

TEST_F(NftFirewallTest, SetUpIsRepeatableAndLeavesOtherTablesAlone) {
  CNftFirewall ours(table_);
  CNftFirewall other("other_" + std::to_string(getpid()));
  std::string error;
  IpRange a, b;
  ASSERT_TRUE(ParseRange("10.9.0.1", &a, &error));
  ASSERT_TRUE(ParseRange("2001:db8::1-2001:db8::2", &b, &error));
  // The other table holds the same address with a different timeout, so a set-up or removal that
  // reached beyond its own table would show in the last check.
  ASSERT_TRUE(other.Prepare({{a, 500, 0}}, &error)) << error;
  ASSERT_TRUE(ours.Prepare({}, &error)) << error;
  // Prepare makes the sets hold exactly what it is given, whatever was there before: this call
  // fills an empty table, and the next drops the IPv4 address and changes the range's timeout from
  // 200 to 300.
  ASSERT_TRUE(ours.Prepare({{a, 100, 0}, {b, 200, 0}}, &error)) << error;
  EXPECT_EQ(Elements(&ours),
            (std::set<std::string>{"10.9.0.1 100", "2001:db8::1-2001:db8::2 200"}));
  ASSERT_TRUE(ours.Prepare({{b, 300, 0}}, &error)) << error;
  EXPECT_EQ(Elements(&ours), (std::set<std::string>{"2001:db8::1-2001:db8::2 300"}));

  const std::string listing = ListTable(table_);
  // Prepare has run three times by now; a count above 1 would mean that each run adds the drop
  // rule again.
  EXPECT_EQ(Count(listing, "ip saddr @blocked4 drop"), 1u) << listing;
  EXPECT_EQ(Count(listing, "ip6 saddr @blocked6 drop"), 1u) << listing;
  // Priority filter - 10 puts the chain ahead of those at the standard filter priority, and the
  // accept policy lets through whatever matches no blocked element.
  EXPECT_NE(listing.find("type filter hook input priority filter - 10; policy accept;"),
            std::string::npos)
      << listing;
  // Ranges need the interval flag and blocks that end by themselves need the timeout flag.
  EXPECT_NE(listing.find("flags interval,timeout"), std::string::npos) << listing;

  // Removing what is not there fails with libnftables' own words.
  EXPECT_FALSE(ours.Remove({{a, 0, 0}}, &error));
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
  // The failed removal must have left the range in place, or this one would fail too.
  ASSERT_TRUE(ours.Remove({{b, 0, 0}}, &error)) << error;
  EXPECT_TRUE(Elements(&ours).empty());
  ASSERT_TRUE(ours.DeleteTable(&error)) << error;
  // Checked after our table is gone: deleting it must leave the other table's element with its own
  // 500 seconds.
  EXPECT_EQ(Elements(&other), (std::set<std::string>{"10.9.0.1 500"}));
  EXPECT_TRUE(other.DeleteTable(&error)) << error;
}

// Elements go straight to the kernel: a batch larger than one netlink
// transaction, ranges (the one ending at the last address too), more IPv6
// addresses than one message's list of elements holds, and an element added
// twice.
TEST_F(NftFirewallTest, LargeBatchesOfElementsReachTheKernelWhole) {
  CNftFirewall firewall(table_);
  std::string error;
  ASSERT_TRUE(firewall.Prepare({}, &error)) << error;
  std::vector<FirewallElement> batch;
  for (int i = 0; i < 20000; ++i) {
    FirewallElement e;
    ASSERT_TRUE(ParseRange("100." + std::to_string(i / 65536) + "." +
                               std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
                           &e.range, &error));
    e.timeout_s = 600;
    batch.push_back(e);
  }
  for (int i = 0; i < 2000; ++i) {
    FirewallElement e;
    char text[32];
    std::snprintf(text, sizeof text, "2001:db8:a::%x", i);
    ASSERT_TRUE(ParseRange(text, &e.range, &error));
    e.timeout_s = 600;
    batch.push_back(e);
  }
  for (const char* range : {"203.0.113.0-203.0.113.255", "255.255.255.0-255.255.255.254",
                            "2001:db8::/64", "ffff:ffff:ffff:ffff::/64"}) {
    FirewallElement e;
    ASSERT_TRUE(ParseRange(range, &e.range, &error) || ParseCidr(range, &e.range, &error));
    e.timeout_s = 60;
    batch.push_back(e);
  }
  ASSERT_TRUE(firewall.Add(batch, &error)) << error;
  ASSERT_TRUE(firewall.Add({batch[7]}, &error)) << error;  // there already: no error
  std::vector<FirewallElement> held;
  ASSERT_TRUE(firewall.List(&held, &error)) << error;
  EXPECT_EQ(held.size(), batch.size());
  std::set<std::string> texts;
  for (const FirewallElement& e : held) texts.insert(e.range.ToText());
  for (const char* range :
       {"100.0.78.31", "2001:db8:a::7cf", "203.0.113.0-203.0.113.255",
        "255.255.255.0-255.255.255.254", "2001:db8::-2001:db8::ffff:ffff:ffff:ffff",
        "ffff:ffff:ffff:ffff::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"})
    EXPECT_EQ(texts.count(range), 1u) << range;
  // An overlap is the kernel's refusal, with its words.
  FirewallElement inside;
  ASSERT_TRUE(ParseRange("203.0.113.9", &inside.range, &error));
  inside.timeout_s = 60;
  EXPECT_FALSE(firewall.Add({inside}, &error));
  EXPECT_FALSE(error.empty());
  ASSERT_TRUE(firewall.DeleteTable(&error)) << error;
}

// Runs a shell command in the test's namespace; its exit status.
int Shell(const std::string& command) { return std::system(command.c_str()); }

// Every spelling of an address that must never be blocked, through the
// manager against what the kernel set then holds; the machine's addresses
// (a veth interface of the namespace) and one it gains while the manager
// runs.
TEST_F(NftFirewallTest, NoSpellingOfAProtectedAddressReachesTheKernel) {
  ASSERT_EQ(
      Shell("ip link add hx0 type veth peer name hx1 && ip addr add 192.0.2.1/24 brd + dev hx0 && "
            "ip addr add 2001:db8:5::1/64 dev hx0 && ip link set hx0 up"),
      0)
      << "cannot make a veth interface (iproute2 needed)";
  CNftFirewall firewall(table_);
  CNftFirewall view(table_);
  CBlockStore store;
  std::string error;
  ASSERT_TRUE(store.Open(dir_ + "/agent.db", true, &error)) << error;
  auto local = std::make_shared<CLocalAddresses>();
  ASSERT_TRUE(local->Watch(&error)) << error;
  CAllowlist allowlist;
  allowlist.UseLocalAddresses(local);
  CBlockManager manager(&firewall, &store, allowlist, BanPolicy());
  ASSERT_TRUE(manager.Start(&error)) << error;
  const auto request = [](const std::string& a) {
    return "{\"list\":[{\"AddrBegin\":\"" + a + "\",\"AddrEnd\":\"" + a + "\",\"TimeOut\":60}]}";
  };
  const auto blocked = [&](const std::string& a) {
    const Decision d = manager.Handle(request(a), [](const Decision&) { return int64_t{0}; });
    manager.WaitApplied();
    return d.success;
  };
  const char* refused[] = {
      "127.0.0.1",        "127.1.2.3",        "::1",
      "0:0:0:0:0:0:0:1",  "::ffff:127.0.0.1", "0:0:0:0:0:ffff:7f00:1",
      "::ffff:7f00:1",    "0.0.0.0",          "::",
      "::ffff:0.0.0.0",   "255.255.255.255",  "224.0.0.1",
      "239.255.255.250",  "ff02::1",          "ff05::1:3",
      "192.0.2.1",                                            // own address
      "::ffff:192.0.2.1", "::ffff:c000:201",  "192.0.2.255",  // own subnet's broadcast
      "2001:db8:5::1",    "2001:DB8:5:0::1",  "2001:db8:5::1%hx0",
  };
  for (const char* a : refused) EXPECT_FALSE(blocked(a)) << a;
  EXPECT_TRUE(blocked("192.0.2.7"));  // a neighbour on the same subnet is no own address
  EXPECT_TRUE(blocked("fe80::4879:c0ff:fe77:95f4%hx0"));

  // An address the machine gains now is protected without a reload.
  ASSERT_EQ(Shell("ip addr add 198.51.100.1/24 dev hx0"), 0);
  IpRange gained;
  ASSERT_TRUE(ParseRange("198.51.100.1", &gained, &error));
  ASSERT_TRUE(transport_test::WaitFor([&] { return !allowlist.Find(gained).empty(); }, 20))
      << "the new address was never seen";
  EXPECT_FALSE(blocked("::ffff:198.51.100.1"));
  EXPECT_EQ(Elements(&view),
            (std::set<std::string>{"192.0.2.7 60", "fe80::4879:c0ff:fe77:95f4 60"}));
  manager.Stop(true);
}

}  // namespace
}  // namespace enforcement
}  // namespace host
