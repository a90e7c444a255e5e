// The dashboard in a real browser: agent-host records events written into
// the module's queues, headless Chromium opens the page from the host's
// listener, and the DOM it built shows the counts per kind, the blocks and
// the top sources of the database, with an event whose texts hold markup
// and terminal escapes shown as text. A screenshot of the page is left in
// the build directory (dashboard-screenshot.png).
//
// Chromium is Debian's chromium package (scripts/install-deps.sh); without
// it the test fails.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/dashboard/attack_counts.h"
#include "host/enforcement/block_store.h"
#include "host/recorder/event_reader.h"
#include "tests/support/host_sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace host_test;
using host::dashboard::AttackKind;

const char kChromium[] = "/usr/bin/chromium";

std::string Web(int type, const std::string& ip, const std::string& url, const std::string& query) {
  return "{\"localTimestamp\":1766400000,\"result\":0,\"ip\":\"" + ip +
         "\",\"http\":{\"host\":\"shop.example.com\",\"url\":\"" + url + "\",\"queryString\":\"" +
         query + "\",\"type\":" + std::to_string(type) + ",\"method\":\"GET\"}}";
}

// Counts by kind and by address, from the database itself (none before
// the host made its tables).
struct Expected {
  std::map<std::string, int> kinds;
  std::map<std::string, int> sources;
};
Expected FromDatabase(const std::string& db) {
  Expected e;
  host::CEventReader reader;
  std::string error;
  if (!reader.Open(db, &error)) return e;
  reader.ReadAfter(
      0,
      [&e](host::RecordedRow& row) {
        host::dashboard::Attack attack;
        if (!host::dashboard::ClassifyRow(row, &attack)) return true;
        ++e.kinds[host::dashboard::AttackKindKey(attack.kind)];
        if (!attack.address.empty()) ++e.sources[attack.address];
        return true;
      },
      &error);
  return e;
}

// The text of the first element after `anchor` whose start tag holds
// `attribute` (e.g. data-field="count"); "" when none.
std::string FieldAfter(const std::string& dom, const std::string& anchor,
                       const std::string& attribute) {
  const size_t at = dom.find(anchor);
  if (at == std::string::npos) return "";
  const size_t tag = dom.find(attribute, at);
  if (tag == std::string::npos) return "";
  const size_t open = dom.find('>', tag);
  const size_t close = dom.find('<', open);
  return dom.substr(open + 1, close - open - 1);
}

class DashboardPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kChromium))
        << kChromium << " is missing: the dashboard test needs Debian's chromium package "
        << "(bash scripts/install-deps.sh)";
    ASSERT_TRUE(fs::exists(kAgentHost)) << kAgentHost << " is not built";
    RemoveQueues();
    ASSERT_TRUE(BuildLocationTables(box_));
  }
  void TearDown() override { RemoveQueues(); }

  // Chromium's output for the page with `mode` (--dump-dom or
  // --screenshot=PATH), after the page's data loaded.
  Outcome Browse(const std::string& url, const std::string& mode) {
    std::vector<std::string> argv = {
        kChromium,
        "--headless",
        "--disable-gpu",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--user-data-dir=" + box_.root + "/chromium-" + std::to_string(++browsers_),
        "--window-size=1400,1320",
        "--virtual-time-budget=8000",
        mode,
        url};
    // Chromium's sandbox cannot start as root; as any other user it stays on.
    if (geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    return RunChild(argv, {{"HOME", box_.root}}, box_.root);
  }

  Sandbox box_;
  int browsers_ = 0;
};

TEST_F(DashboardPage, ShowsTheDatabasesCountsBlocksAndSourcesAsText) {
  // Blocks the host's table holds (what `agent-host blocks` shows).
  {
    host::enforcement::CBlockStore store;
    std::string error;
    ASSERT_TRUE(store.Open(box_.db, true, &error)) << error;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::vector<host::enforcement::BlockRow> rows(2);
    ASSERT_TRUE(host::enforcement::MakeRange("192.0.2.5", "192.0.2.5", &rows[0].range, &error));
    rows[0].since = now - 120, rows[0].until = now + 3480, rows[0].duration = 3600;
    rows[0].state = "active", rows[0].reason = "SSH brute force";
    ASSERT_TRUE(
        host::enforcement::MakeRange("198.51.100.0", "198.51.100.255", &rows[1].range, &error));
    rows[1].since = now - 30, rows[1].until = now + 86370, rows[1].duration = 86400;
    rows[1].state = "active", rows[1].reason = "<img src=x id=pwned-reason>";
    ASSERT_TRUE(store.Insert(&rows, &error)) << error;
  }
  const std::string hostile_url = "/<script>document.title='pwned'</script><img src=x id=pwned>";
  ASSERT_TRUE(WriteQueues(
      box_,
      {Web(8, "203.0.113.7", "/item.php", "id=1 union select 1"),
       Web(8, "203.0.113.7", "/item.php", "id=2 union select 1"),
       Web(26, "203.0.113.8", "/wp-login.php", ""),
       Web(9, "192.0.2.66", hostile_url, "\\u001b[31mred")},
      {"{\"eventId\":1048582,\"ip\":\"192.0.2.5\",\"localTimestamp\":1766400200,\"result\":0}",
       "{\"eventId\":1048582,\"ip\":\"192.0.2.5\",\"localTimestamp\":1766400201,\"result\":0}"},
      {"{\"hostname\":\"shop.example.com\",\"port\":\"80\",\"url\":\"/item.php\",\"method\":"
       "\"GET\",\"query\":\"id=1%27%20or%20%271%27%3D%271\",\"ip\":\"203.0.113.7\"}"}));
  const int port = FreePort();
  ASSERT_NE(port, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  Child host =
      StartChild(HostArgs(box_, {"--metrics-listen", listen, "--warning-mask", "0x300200"}),
                 box_.env(), box_.root);
  KillOnExit guard{host.pid};

  // The host has recorded every record, and the dashboard has read them.
  Expected expected;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    expected = FromDatabase(box_.db);
    const std::string page = ScrapeMetrics(port);  // the listener answers
    if (expected.kinds["web_attack"] == 3 && expected.kinds["ssh_brute_force"] == 2 &&
        expected.kinds["collection"] == 1 && expected.kinds["scanner"] == 1 && !page.empty())
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the host did not record the events\n"
                                                          << ReadFile(host.base + ".err");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string url = "http://" + listen + "/";
  std::string dom;
  for (;;) {
    const Outcome browsed = Browse(url, "--dump-dom");
    ASSERT_EQ(browsed.status, 0) << browsed.err;
    dom = browsed.out;
    // The page loaded its data, and the feed had read every row (it reads
    // once a second): the last recorded event is listed.
    if (dom.find("data-ready=\"1\"") != std::string::npos &&
        FieldAfter(dom, "<tr data-kind=\"collection\">", "data-field=\"count\"") == "1")
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the page never showed the data:\n"
                                                          << dom;
  }
  // Counts per kind.
  for (size_t k = 0; k < host::dashboard::kAttackKinds; ++k) {
    const std::string key = host::dashboard::AttackKindKey(static_cast<AttackKind>(k));
    EXPECT_EQ(FieldAfter(dom, "<tr data-kind=\"" + key + "\">", "data-field=\"count\""),
              std::to_string(expected.kinds[key]))
        << key;
  }
  // Top sources: every address with its total, blocked or not.
  for (const auto& [address, total] : expected.sources) {
    const std::string row = "<tr data-address=\"" + address + "\">";
    const size_t in_sources = dom.find("id=\"sources\"");
    ASSERT_NE(dom.find(row, in_sources), std::string::npos) << address << "\n" << dom;
    EXPECT_EQ(FieldAfter(dom.substr(in_sources), row, "data-field=\"total\""),
              std::to_string(total))
        << address;
  }
  EXPECT_EQ(FieldAfter(dom.substr(dom.find("id=\"sources\"")), "<tr data-address=\"192.0.2.5\">",
                       "data-field=\"blocked\""),
            "blocked");
  EXPECT_EQ(FieldAfter(dom.substr(dom.find("id=\"sources\"")), "<tr data-address=\"203.0.113.7\">",
                       "data-field=\"blocked\""),
            "no");
  // Blocks: both active rows, newest first, the hostile reason as text.
  const std::string blocks = dom.substr(dom.find("id=\"blocks\""));
  EXPECT_EQ(FieldAfter(blocks, "<tr data-address=\"192.0.2.5\">", "data-field=\"reason\""),
            "SSH brute force");
  EXPECT_EQ(FieldAfter(blocks, "<tr data-address=\"198.51.100.0-198.51.100.255\">",
                       "data-field=\"reason\""),
            "&lt;img src=x id=pwned-reason&gt;");
  EXPECT_LT(blocks.find("198.51.100.0-198.51.100.255"), blocks.find("192.0.2.5"));
  // The hostile event: its markup is text, its escape shown, nothing ran.
  EXPECT_NE(dom.find("/&lt;script&gt;document.title='pwned'&lt;/script&gt;&lt;img src=x "
                     "id=pwned&gt;"),
            std::string::npos)
      << dom;
  EXPECT_NE(dom.find("\\x1b[31mred"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("id=\"pwned"), std::string::npos);
  EXPECT_EQ(dom.find("<title>pwned"), std::string::npos);
  EXPECT_EQ(dom.find('\x1b'), std::string::npos);
  // Health: the module's queues with their figures.
  EXPECT_NE(dom.find("<tr data-queue=\"WebLogMessageQueue_V2\">"), std::string::npos) << dom;

  const std::string shot = kBinaryDir + "/dashboard-screenshot.png";
  fs::remove(shot);
  const Outcome taken = Browse(url, "--screenshot=" + shot);
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_GT(fs::exists(shot) ? fs::file_size(shot) : 0, 10000u) << taken.err;

  kill(host.pid, SIGTERM);
  const Outcome stopped = WaitChild(host);
  guard.pid = -1;
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("dashboard on http://" + listen + "/ (answers to this machine only)"),
            std::string::npos)
      << stopped.err;
}

// Off the loopback the host serves the dashboard only with a token, and
// says at start where it answers and to whom; without one it says why not
// and runs on.
TEST(DashboardStart, OffTheLoopbackOnlyWithATokenAndSaysSo) {
  Sandbox box;
  RemoveQueues();
  const std::string token = box.root + "/token";
  testing_support::WriteFile(token, "0123456789abcdef0123\n");
  ASSERT_EQ(chmod(token.c_str(), 0600), 0);
  const int port = FreePort();
  ASSERT_NE(port, 0);
  const std::string listen = "0.0.0.0:" + std::to_string(port);
  struct Case {
    std::vector<std::string> more;
    std::string says;
  } cases[] = {
      {{"--dashboard-listen", listen},
       "dashboard not served: the dashboard on " + listen +
           " would answer other machines: it needs --dashboard-token-file"},
      {{"--dashboard-listen", listen, "--dashboard-token-file", token},
       "dashboard on http://" + listen +
           "/ (answers to every peer with the token of --dashboard-token-file)"},
      {{"--metrics-listen", "127.0.0.1:" + std::to_string(port)},
       "dashboard on http://127.0.0.1:" + std::to_string(port) +
           "/ (answers to this machine only)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> more = {"--exit-when-idle", "200"};
    more.insert(more.end(), c.more.begin(), c.more.end());
    const Outcome o = RunChild(HostArgs(box, more), box.env(), box.root);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << c.says << "\n" << o.err;
  }
  RemoveQueues();
}

}  // namespace
