// The host's decisions as an administrator meets them: agent-host runs the
// module over web and collection records written into its real queues,
// records every decision (rule, events, action) and logs one line each;
// `agent-host decisions` lists them and `decisions --dry-run` replays the
// recorded events through the rules and prints the same decisions.
//
// These runs open the module's queues under their real names (the folder's
// USES_MODULE_QUEUES marker keeps other such programs away).
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_sandbox.h"

namespace {

using namespace host_test;

std::string WebRecord(const std::string& ip, int type, const std::string& url,
                      const std::string& user_agent, const std::string& proxy_ip = "") {
  return "{\"localTimestamp\":1766400000,\"result\":0,\"ip\":\"" + ip +
         "\",\"http\":{\"host\":\"shop.example.com\",\"url\":\"" + url +
         "\",\"queryString\":\"q=1\",\"type\":" + std::to_string(type) +
         ",\"ruleDesc\":\"rule\",\"regexMatch\":\"m\",\"method\":\"GET\",\"userAgent\":\"" +
         user_agent + "\",\"proxy_ip\":\"" + proxy_ip + "\"}}";
}

std::string Injection(const std::string& ip, int n) {
  return "{\"hostname\":\"shop.example.com\",\"port\":\"80\",\"url\":\"/page" + std::to_string(n) +
         ".php\",\"method\":\"GET\",\"query\":\"id=1%27%20or%20%271%27%3D%271\",\"ip\":\"" + ip +
         "\"}";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The decision of a line of either listing: "#N " and " -> action" cut off.
std::vector<std::string> Decisions(const std::string& text) {
  std::vector<std::string> out;
  for (std::string line : Lines(text)) {
    if (line.rfind("dry run:", 0) == 0 || line == "no decisions") continue;
    if (line.rfind("#", 0) == 0) line = line.substr(line.find(' ') + 1);
    while (!line.empty() && line.front() == ' ') line.erase(0, 1);
    out.push_back(line.substr(0, line.rfind(" -> ")));
  }
  return out;
}

TEST(HostDecisions, RecordedLoggedAndTheDryRunComesToTheSame) {
  RemoveQueues();
  Sandbox box;
  std::vector<std::string> web;
  // A probing attacker: four families at one form.
  for (int type : {8, 8, 9, 10, 6, 9}) web.push_back(WebRecord("203.0.113.7", type, "/s.php", "x"));
  // A scanner.
  web.push_back(WebRecord("203.0.113.8", 26, "/", "Nikto/2.1.6"));
  // A user whose form CRS refuses again and again.
  for (int i = 0; i < 20; ++i) web.push_back(WebRecord("192.0.2.10", 8, "/contact", "Firefox"));
  // Allowlisted, whatever it sends.
  web.push_back(WebRecord("192.0.2.99", 0, "/", "x"));
  // Through a proxy web-feed trusted: the client it named is decided on,
  // never the proxy.
  web.push_back(WebRecord("198.51.100.9", 0, "/", "x", "10.0.0.2"));
  // SQL findings of the collection path at four pages.
  std::vector<std::string> collection;
  for (int i = 0; i < 4; ++i) collection.push_back(Injection("203.0.113.20", i));
  ASSERT_TRUE(WriteQueues(box, web, {}, collection));

  const Outcome host = RunChild(
      HostArgs(box, {"--exit-when-idle", "1500", "--allow", "192.0.2.99/32"}), box.env(), box.root);
  ASSERT_EQ(host.status, 0) << host.err;
  ASSERT_EQ(RowsOf(ReadDatabase(box.db), "web_events").size(), web.size()) << host.err;

  const Outcome listed = RunChild({kAgentHost, "decisions", "--db", box.db}, box.env(), box.root);
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::vector<std::string> live = Decisions(listed.out);
  ASSERT_EQ(live.size(), 4u) << listed.out << host.err;
  const char* expected[][2] = {{"203.0.113.7 probing", "web_events"},
                               {"203.0.113.8 scanner", "Nikto/2.1.6"},
                               {"198.51.100.9 cc", "web_events"},
                               {"203.0.113.20 probing", "cloud_events"}};
  std::vector<std::string> addresses;
  for (const std::string& line : live) {
    bool found = false;
    for (const auto& e : expected)
      found =
          found || (line.find(e[0]) != std::string::npos && line.find(e[1]) != std::string::npos);
    EXPECT_TRUE(found) << line;
  }
  EXPECT_EQ(listed.out.find("192.0.2.10"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("192.0.2.99"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("10.0.0.2"), std::string::npos) << listed.out;
  // Without enforcement the decisions are recorded, not applied.
  for (const std::string& line : Lines(listed.out))
    EXPECT_NE(line.find("-> not enforced"), std::string::npos) << line;
  // One journal line per decision.
  size_t journal = 0;
  for (const std::string& line : Lines(host.err))
    if (line.find("decision #") != std::string::npos) ++journal;
  EXPECT_EQ(journal, live.size()) << host.err;

  const Outcome dry =
      RunChild({kAgentHost, "--allow", "192.0.2.99/32", "decisions", "--dry-run", "--db", box.db},
               box.env(), box.root);
  ASSERT_EQ(dry.status, 0) << dry.err;
  // The same decisions with the same texts. The order may differ: the dry
  // run replays rows in seq order, while the live host decides as each
  // receiver hands its event over, and the web and collection receivers run
  // on threads of their own.
  std::vector<std::string> replayed = Decisions(dry.out);
  std::vector<std::string> decided = live;
  std::sort(replayed.begin(), replayed.end());
  std::sort(decided.begin(), decided.end());
  EXPECT_EQ(replayed, decided) << dry.out;
  EXPECT_NE(dry.out.find("dry run: 4 decisions over 29 web events and 4 collection findings"),
            std::string::npos)
      << dry.out;

  // Other rules, tuned on the same events: a higher ban score leaves only
  // the instant ones.
  const Outcome tuned = RunChild({kAgentHost, "--allow", "192.0.2.99/32", "--ban-score", "150",
                                  "decisions", "--dry-run", "--db", box.db},
                                 box.env(), box.root);
  ASSERT_EQ(tuned.status, 0) << tuned.err;
  const std::vector<std::string> instant = Decisions(tuned.out);
  ASSERT_EQ(instant.size(), 2u) << tuned.out;
  EXPECT_NE(instant[0].find("203.0.113.8 scanner"), std::string::npos) << tuned.out;
  EXPECT_NE(instant[1].find("198.51.100.9 cc"), std::string::npos) << tuned.out;
  RemoveQueues();
}

TEST(HostDecisions, MonitorRecordsWithoutBlocking) {
  RemoveQueues();
  Sandbox box;
  ASSERT_TRUE(WriteQueues(box, {WebRecord("203.0.113.8", 26, "/", "sqlmap/1.7")}, {}, {}));
  const Outcome host =
      RunChild(HostArgs(box, {"--exit-when-idle", "1500", "--monitor"}), box.env(), box.root);
  ASSERT_EQ(host.status, 0) << host.err;
  const Outcome listed = RunChild({kAgentHost, "decisions", "--db", box.db}, box.env(), box.root);
  EXPECT_NE(listed.out.find("203.0.113.8 scanner"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("-> monitor"), std::string::npos) << listed.out;

  Sandbox off;
  ASSERT_TRUE(WriteQueues(off, {WebRecord("203.0.113.8", 26, "/", "sqlmap/1.7")}, {}, {}));
  ASSERT_EQ(RunChild(HostArgs(off, {"--exit-when-idle", "1500", "--decisions", "off"}), off.env(),
                     off.root)
                .status,
            0);
  EXPECT_EQ(RunChild({kAgentHost, "decisions", "--db", off.db}, off.env(), off.root).out,
            "no decisions\n");
  RemoveQueues();
}

}  // namespace
