// End to end, across processes: a forked writer fills the module's three
// queues, agent-host (a child process) loads libfilter_log.so, drains them and
// stops by itself when idle, and the test reads the SQLite database the host
// wrote: every record accounted for, each receiver's calls in order, with the
// rows the framework objects should have received.
//
// The module reads and writes the queues under their real names
// (/dev/shm/WebLogMessageQueue_V2, LoginLogQueue, CollectionSharedMemory), so
// only one test here touches them; it removes them before and after. The
// folder's USES_MODULE_QUEUES marker keeps ctest from running this program
// beside another one that starts the module. The other tests here run
// agent-host on paths that never open a queue.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/interprocess/shared_memory_object.hpp>

#include "platform/code_page.h"
#include "platform/named_event.h"
#include "tests/support/host_sandbox.h"
#include "transport/queue_catalogue.h"
#include "transport/queue_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace host_test;

// ---------------------------------------------------------------------------
// The records, as the agent's writers produce them (GBK texts).

const std::string kWebBlocked =
    "{\"localTimestamp\":1766400000,\"result\":0,\"ip\":\"203.0.113.7\",\"http\":{"
    "\"host\":\"shop.example.com:8080\",\"url\":\"/item.php\",\"queryString\":\"id=1 union select "
    "1\","
    "\"type\":8,\"ruleDesc\":\"" +
    Gbk("SQL注入") +
    "\",\"regexMatch\":\"union select\","
    "\"method\":\"GET\",\"userAgent\":\"sqlmap/1.7\"}}";
// No descriptive member: forwarded byte for byte, spacing included.
const std::string kWebLetThrough =
    "{ \"localTimestamp\": 1766400060, \"result\": 1, \"ip\": \"198.51.100.23\", \"http\": {"
    "\"host\": \"shop.example.com\", \"url\": \"/search\", \"queryString\": \"q=<script>\","
    " \"type\": 9, \"method\": \"GET\" } }";
const std::string kLoginRemote =
    "{\"eventId\":0,\"ip\":\"192.0.2.10\",\"localTimestamp\":1766400100,"
    "\"login\":{\"loginUser\":\"administrator\"},\"result\":1}";
const std::string kLoginBruteForce =
    "{\"eventId\":1048581,\"ip\":\"203.0.113.99\",\"localTimestamp\":1766400200,\"result\":0}";
const std::string kCollectionPlain =
    "{\"hostname\":\"shop.example.com\",\"port\":\"80\",\"url\":\"/index.php\",\"method\":\"GET\","
    "\"query\":\"page=2&lang=zh\",\"ip\":\"192.0.2.50\"}";
const std::string kCollectionInjection =
    "{\"hostname\":\"shop.example.com\",\"port\":\"80\",\"url\":\"/item.php\",\"method\":\"GET\","
    "\"query\":\"id=1%27%20or%20%271%27%3D%271\",\"ip\":\"203.0.113.7\"}";

const char kLocationTable[] =
    "# first last location\n"
    "203.0.113.0 203.0.113.255 美国 加利福尼亚 洛杉矶\n"
    "198.51.100.0 198.51.100.255 日本 东京\n"
    "192.0.2.0 192.0.2.255 中国 北京 北京 联通\n";

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kAgentHost)) << kAgentHost << " is not built";
    ASSERT_TRUE(fs::exists(kIpdbBuild)) << kIpdbBuild << " is not built";
    RemoveQueues();
    Outcome built = RunChild({kIpdbBuild, "-o", box_.work + "/config/other", "-"}, {}, box_.root,
                             kLocationTable);
    ASSERT_EQ(built.status, 0) << built.err;
  }
  void TearDown() override { RemoveQueues(); }
  Sandbox box_;
};

TEST_F(EndToEnd, RecordsOfThreeQueuesReachTheDatabaseThroughTheModule) {
  ASSERT_TRUE(WriteQueues(box_, {kWebBlocked, kWebLetThrough}, {kLoginRemote, kLoginBruteForce},
                          {kCollectionPlain, kCollectionInjection}));
  // Bits 9 (sql_inject), 20 (logins) and 21 (brute force).
  Outcome host = RunChild(HostArgs(box_, {"--exit-when-idle", "1500", "--warning-mask", "0x300200",
                                          "--block-timeout", "600"}),
                          box_.env(), box_.root);
  ASSERT_EQ(host.status, 0) << host.out << host.err;
  EXPECT_NE(host.err.find("init returned 0x"), std::string::npos) << host.err;
  EXPECT_NE(host.err.find("(success)"), std::string::npos) << host.err;
  EXPECT_EQ(host.err.find("reference"), std::string::npos) << host.err;

  const std::vector<DbRow> rows = ReadDatabase(box_.db);
  // On a failure, show what the host recorded.
  struct ShowOnFailure {
    std::string db;
    ~ShowOnFailure() {
      if (::testing::Test::HasFailure())
        std::fprintf(
            stderr, "recorded:\n%s",
            RunChild({kAgentHost, "events", "--lang", "zh", "--db", db}, {}, "/tmp").out.c_str());
    }
  } show{box_.db};
  const std::string la = Gbk("美国加利福尼亚洛杉矶"), lb = Gbk("日本东京"),
                    lc = Gbk("中国北京联通");

  // Web: both events, in queue order, with their sentences; the port is cut.
  auto web = RowsOf(rows, "web_events");
  ASSERT_EQ(web.size(), 2u);
  EXPECT_EQ(web[0]->text.at("timeText"), "2025-12-22 10:40:00");
  EXPECT_EQ(web[0]->number.at("type"), 8);
  EXPECT_EQ(web[0]->number.at("result"), 0);
  EXPECT_EQ(web[0]->text.at("host"), "shop.example.com");
  EXPECT_EQ(web[0]->text.at("ruleDesc"), Gbk("SQL注入"));
  EXPECT_EQ(web[0]->number.at("localTimestamp"), 1766400000);
  EXPECT_EQ(web[0]->text.at("reservedText"), "");
  EXPECT_EQ(web[0]->text.at("message"),
            "203.0.113.7(" + la + ")" +
                Gbk(" 访问 shop.example.com:8080/item.php?id=1 union select 1, 触发规则：SQL注入"
                    ", 可疑行为：union select，已被拦截。"));
  EXPECT_EQ(web[1]->number.at("type"), 9);
  EXPECT_EQ(web[1]->text.at("message"),
            "198.51.100.23(" + lb + ")" +
                Gbk(" 访问 shop.example.com/search?q=<script>, 触发规则：, 可疑行为：，未拦截。"));

  // Login: the remote login and the blocked brute force.
  auto login = RowsOf(rows, "login_events");
  ASSERT_EQ(login.size(), 2u);
  EXPECT_EQ(login[0]->text.at("loginUser"), "administrator");
  EXPECT_EQ(login[0]->text.at("resultText"), Gbk("成功"));
  EXPECT_EQ(login[0]->text.at("message"), Gbk("远程登录，用户名：administrator， IP：192.0.2.10(") +
                                              lc + Gbk(")， 登录结果：成功"));
  EXPECT_EQ(login[1]->number.at("eventId"), 0x100005);
  EXPECT_EQ(login[1]->text.at("message"),
            Gbk("检测到远程桌面暴力破解，IP：203.0.113.99(") + la + Gbk(")，已拦截。"));

  // The blacklist request, through the RPC transport to the host's manager.
  auto controls = RowsOf(rows, "ip_controls");
  ASSERT_EQ(controls.size(), 1u);
  const std::string address = std::string(
                                  "\xff"
                                  "rpc:/\x01/local:") +
                              "284429b9-5af6-4def-b214-0f02e2656b03/";
  EXPECT_EQ(controls[0]->text.at("address"), address);
  EXPECT_EQ(controls[0]->text.at("method"), "add_ip_control");
  EXPECT_EQ(
      controls[0]->text.at("request"),
      "{\"list\":[{\"AddrBegin\":\"203.0.113.99\",\"AddrEnd\":\"203.0.113.99\",\"Remark\":\"\","
      "\"TimeOut\":600}],\"target\":\"kernel\",\"type\":0}\n");
  EXPECT_EQ(controls[0]->number.at("call_flag"), 1);
  EXPECT_EQ(controls[0]->number.at("timeout"), 5000);

  // The cloud centre: the web records (the first rewritten with its rule in
  // UTF-8, the second byte for byte), the login records unchanged, and one
  // collection event for the injection.
  const std::string web_blocked_forwarded =
      "{\"http\":{\"host\":\"shop.example.com:8080\",\"method\":\"GET\",\"queryString\":\"id=1 "
      "union "
      "select 1\",\"regexMatch\":\"union select\",\"ruleDesc\":\"SQL注入\",\"type\":8,\"url\":"
      "\"/item.php\",\"userAgent\":\"sqlmap/1.7\"},\"ip\":\"203.0.113.7\",\"localTimestamp\":"
      "1766400000,\"result\":0}\n";
  auto cloud = RowsOf(rows, "cloud_events");
  ASSERT_EQ(cloud.size(), 5u);
  std::vector<std::string> collection_events;
  std::map<std::string, int64_t> forwarded;  // text -> seq
  for (const DbRow* row : cloud) {
    const std::string& text = row->text.at("text");
    if (text.find("\"operation\":\"data_collection\"") != std::string::npos)
      collection_events.push_back(text);
    else
      forwarded[text] = row->seq;
  }
  ASSERT_EQ(collection_events.size(), 1u);
  EXPECT_NE(collection_events[0].find("\"ip\":\"203.0.113.7\""), std::string::npos);
  EXPECT_NE(collection_events[0].find("QuestionableValue"), std::string::npos);
  EXPECT_NE(collection_events[0].find("\"url\":\"/item.php\""), std::string::npos);
  // libinjection's verdict on the decoded value 1' or '1'='1.
  EXPECT_NE(collection_events[0].find("sql_fingerprint"), std::string::npos)
      << collection_events[0];
  EXPECT_NE(collection_events[0].find("s&sos"), std::string::npos) << collection_events[0];
  EXPECT_NE(collection_events[0].find("\"queryString\":\"id=1%27%20or%20%271%27%3D%271\""),
            std::string::npos);
  for (const std::string& text :
       {web_blocked_forwarded, kWebLetThrough, kLoginRemote, kLoginBruteForce})
    EXPECT_EQ(forwarded.count(text), 1u) << "not forwarded: " << text;

  // The new keys of the plain request; the injection has no baseline step.
  auto samples = RowsOf(rows, "url_samples");
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0]->text.at("address"), "shop.example.com:80/index.php?page=2&lang=zh");
  EXPECT_EQ(samples[0]->text.at("method"), "GET");
  EXPECT_EQ(samples[0]->text.at("body"), "");

  // Warnings as the mask enables them: the SQL injection and both logins.
  auto warnings = RowsOf(rows, "warnings");
  ASSERT_EQ(warnings.size(), 3u);
  std::map<std::string, const DbRow*> by_title;
  for (const DbRow* w : warnings) by_title[w->text.at("title")] = w;
  ASSERT_EQ(by_title.count(Gbk("防SQL注入")), 1u);
  EXPECT_EQ(by_title[Gbk("防SQL注入")]->text.at("message"), web[0]->text.at("message"));
  ASSERT_EQ(by_title.count(Gbk("系统登录")), 1u);
  ASSERT_EQ(by_title.count(Gbk("远程桌面暴力破解")), 1u);
  EXPECT_EQ(by_title[Gbk("远程桌面暴力破解")]->text.at("timeText"), "2025-12-22 10:43:20");

  // Order within each receiver: the sentence's warning, then the event, then
  // the forwarded record; the block request before the brute-force event.
  const int64_t web0_warning = by_title[Gbk("防SQL注入")]->seq;
  EXPECT_LT(web0_warning, web[0]->seq);
  EXPECT_LT(web[0]->seq, forwarded[web_blocked_forwarded]);
  EXPECT_LT(forwarded[web_blocked_forwarded], web[1]->seq);
  EXPECT_LT(web[1]->seq, forwarded[kWebLetThrough]);
  EXPECT_LT(by_title[Gbk("系统登录")]->seq, login[0]->seq);
  EXPECT_LT(login[0]->seq, forwarded[kLoginRemote]);
  EXPECT_LT(forwarded[kLoginRemote], controls[0]->seq);
  EXPECT_LT(controls[0]->seq, by_title[Gbk("远程桌面暴力破解")]->seq);
  EXPECT_LT(by_title[Gbk("远程桌面暴力破解")]->seq, login[1]->seq);
  EXPECT_LT(login[1]->seq, forwarded[kLoginBruteForce]);

  // The configuration was asked for the mask per event and for the block
  // time-out once, right before the request went out.
  int masks = 0;
  int64_t settings_seq = 0;
  for (const DbRow* q : RowsOf(rows, "config_queries")) {
    if (q->text.at("operation") == "GetWarningMask") ++masks;
    if (q->text.at("operation") == "GetBruteForceSettings") settings_seq = q->seq;
  }
  EXPECT_EQ(masks, 4);
  EXPECT_GT(settings_seq, forwarded[kLoginRemote]);
  EXPECT_LT(settings_seq, controls[0]->seq);

  // The run ended on idle with the queues drained.
  EXPECT_NE(host.err.find("idle for 1500 ms"), std::string::npos) << host.err;
  // One seq counter for every table, without gaps.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].seq, static_cast<int64_t>(i) + 1);

  // What an administrator reads: one line per row, newest last, in UTF-8.
  Outcome events = RunChild({kAgentHost, "events", "--lang", "zh", "--db", box_.db}, {}, box_.root);
  ASSERT_EQ(events.status, 0) << events.err;
  std::vector<std::string> lines;
  std::istringstream stream(events.out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), rows.size()) << events.out;
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(std::stoll(lines[i]), rows[i].seq) << lines[i];
  EXPECT_NE(
      events.out.find("访问 shop.example.com:8080/item.php?id=1 union select 1, 触发规则：SQL注入"),
      std::string::npos)
      << events.out;
  EXPECT_NE(
      events.out.find("检测到远程桌面暴力破解，IP：203.0.113.99(美国加利福尼亚洛杉矶)，已拦截。"),
      std::string::npos);

  // The same in English, where the locale is not Chinese: one sentence per
  // event, the internals (configuration queries, windows, cloud copies)
  // left out, and the host's outcome of the block request beside the attack.
  Outcome english =
      RunChild({kAgentHost, "events", "--db", box_.db}, {{"LC_ALL", "C.UTF-8"}}, box_.root);
  ASSERT_EQ(english.status, 0) << english.err;
  EXPECT_NE(english.out.find("SQL injection from 203.0.113.7 (美国加利福尼亚洛杉矶): GET "
                             "shop.example.com/item.php?id=1 union select 1"),
            std::string::npos)
      << english.out;
  EXPECT_NE(english.out.find("remote desktop brute force from 203.0.113.99 "
                             "(美国加利福尼亚洛杉矶): recorded only (enforcement off)"),
            std::string::npos)
      << english.out;
  EXPECT_EQ(english.out.find("GetWarningMask"), std::string::npos) << english.out;
  EXPECT_EQ(english.out.find("rpc:"), std::string::npos) << english.out;

  // A second run appends to the same database and continues the counter.
  const int64_t last_seq = rows.back().seq;
  ASSERT_TRUE(WriteQueues(box_, {},
                          {"{\"eventId\":0,\"ip\":\"\",\"localTimestamp\":1766400300,"
                           "\"login\":{\"loginUser\":\"" +
                           Gbk("张三") + "\"},\"result\":3}"},
                          {}));
  host = RunChild(HostArgs(box_, {"--exit-when-idle", "1000"}), box_.env(), box_.root);
  ASSERT_EQ(host.status, 0) << host.out << host.err;
  const std::vector<DbRow> again = ReadDatabase(box_.db);
  login = RowsOf(again, "login_events");
  ASSERT_EQ(login.size(), 3u);
  EXPECT_GT(login[2]->seq, last_seq);
  EXPECT_EQ(login[2]->text.at("message"), Gbk("本地登录，用户名：张三， 登录结果：成功"));
  EXPECT_EQ(RowsOf(again, "web_events").size(), 2u);
}

// The paths of agent-host that end before the module opens a queue.
TEST(AgentHostCommandLine, FailuresAreClearAndTheStartCodeIsShown) {
  Sandbox box;
  const std::string fwbase = kBinaryDir + "/frame/framework/libfwbase.so";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stream;  // "out" or "err"
    std::string expected;
  } cases[] = {
      {{"--module", box.root + "/missing.so"}, 1, "err", "cannot load module"},
      {{"--module", fwbase}, 1, "err", "exports no rpc_ireal_IApplicationFilterLog"},
      {{"--bogus"}, 2, "err", "--bogus"},
      {{"--without", "obj.m.none"}, 2, "err", "obj.m.none not in {obj.m.log.out"},
      {{"--warning-mask", "0x1G"}, 2, "err", "--warning-mask: needs a 64-bit number"},
      {{"--block-timeout", "4294967296"}, 2, "err", "--block-timeout: needs a 32-bit number"},
      {{"--exit-when-idle"}, 2, "err", "--exit-when-idle"},
      // Without the global configuration the module reports and starts no
      // receiver; the host shows the failing code and still stops cleanly.
      {{"--without", "obj.m.global.config", "--exit-when-idle", "100"},
       0,
       "err",
       "init returned 0x00010001 (failure)"},
  };
  for (const Case& c : cases) {
    Outcome o = RunChild(HostArgs(box, c.args), box.env(), box.root);
    EXPECT_EQ(o.status, c.status) << c.args[0] << "\n" << o.out << o.err;
    const std::string& stream = std::string(c.stream) == "out" ? o.out : o.err;
    EXPECT_NE(stream.find(c.expected), std::string::npos) << c.args[0] << ": " << stream;
  }
  // The failed start reached the run log, with its location line.
  std::vector<DbRow> rows = ReadDatabase(box.db);
  auto log = RowsOf(rows, "run_log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]->number.at("level"), 8);
  EXPECT_NE(log[0]->text.at("message").find("Halvex"), std::string::npos);
  EXPECT_EQ(RowsOf(rows, "config_queries").size(), 0u);
}

// The printout converts GBK, escapes what does not convert and what could
// drive the terminal, and shows UTF-8 texts as they are.
TEST(AgentHostEvents, TextsAreMadeSafeAndReadable) {
  Sandbox box;
  // A run that ends before the module starts leaves the empty tables.
  Outcome o = RunChild(HostArgs(box, {"--without", "obj.m.global.config", "--exit-when-idle", "0"}),
                       box.env(), box.root);
  ASSERT_EQ(o.status, 0) << o.err;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(box.db.c_str(), &db), SQLITE_OK);
  struct Case {
    std::string title;
    std::string shown;
  } cases[] = {
      {Gbk("防SQL注入"), "防SQL注入"},
      {"\xb7\xc0\xff"
       "A",
       "防\\xffA"},                          // a byte that starts no GBK character
      {"red\x1b[31m\n", "red\\x1b[31m\\n"},  // terminal control
      {"\xe4\xb8\xad\xe6\x96\x87", "中文"},  // already UTF-8
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},                                      // a C1 control in UTF-8
      {"{\"a\":\"b\\\"c\"}\n", "{\"a\":\"b\\\"c\"}\\n"},  // JSON keeps its backslashes
  };
  for (const Case& c : cases) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(
                  db, "INSERT INTO warnings (timeText, title, message) VALUES ('t', ?, 'm')", -1,
                  &stmt, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(stmt, 1, c.title.data(), static_cast<int>(c.title.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  Outcome events = RunChild({kAgentHost, "events", "--lang", "zh", "--db", box.db}, {}, box.root);
  ASSERT_EQ(events.status, 0) << events.err;
  std::vector<std::string> warning_lines;
  std::istringstream stream(events.out);
  for (std::string line; std::getline(stream, line);)
    if (line.find(" warning ") != std::string::npos) warning_lines.push_back(line);
  ASSERT_EQ(warning_lines.size(), std::size(cases)) << events.out;
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_NE(warning_lines[i].find("[" + cases[i].shown + "] m"), std::string::npos)
        << warning_lines[i];
  EXPECT_EQ(events.out.find('\x1b'), std::string::npos);

  Outcome missing = RunChild({kAgentHost, "events", "--db", box.root + "/none.db"}, {}, box.root);
  EXPECT_EQ(missing.status, 1);
}

}  // namespace
