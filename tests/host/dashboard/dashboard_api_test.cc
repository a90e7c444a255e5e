// The dashboard's JSON answers against a database written by the recorder
// and the blocks table: the counts per kind, the top sources, the blocks and
// the latest events are those of the rows, and rows older than 24 hours are
// neither read nor counted.
#include "host/dashboard/dashboard_api.h"

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/dashboard/dashboard.h"
#include "host/enforcement/block_store.h"
#include "host/recorder/event_recorder.h"
#include "tests/support/gbk.h"
#include "tests/support/temp_tree.h"

namespace host {
namespace dashboard {
namespace {

std::vector<Value> Columns(Table table, const std::vector<std::pair<const char*, Value>>& set) {
  const TableSchema& schema = SchemaOf(table);
  std::vector<Value> values(schema.columns.size(), Value::Null());
  for (const auto& [name, value] : set)
    for (size_t i = 0; i < schema.columns.size(); ++i)
      if (std::string(schema.columns[i]) == name) values[i] = value;
  return values;
}

std::vector<Value> Web(int64_t type, const std::string& ip, const std::string& location,
                       const std::string& url = "/item.php") {
  return Columns(Table::kWebEvents,
                 {{"type", Value::Integer(type)},
                  {"result", Value::Integer(0)},
                  {"ip", Value::Text(ip)},
                  {"host", Value::Text("shop.example.com")},
                  {"url", Value::Text(url)},
                  {"message", Value::Text(ip + "(" + Gbk(location) + ")" + Gbk(" 访问 ") + url)}});
}

std::vector<Value> Login(int64_t id, const std::string& ip, const std::string& location) {
  return Columns(Table::kLoginEvents,
                 {{"ip", Value::Text(ip)},
                  {"eventId", Value::Integer(id)},
                  {"loginUser", Value::Text("root")},
                  {"message", Value::Text(Gbk("检测到SSH暴力破解，IP：") + ip + "(" +
                                          Gbk(location) + Gbk(")，已拦截。"))}});
}

std::vector<Value> Cloud(const std::string& text) {
  return Columns(Table::kCloudEvents, {{"text", Value::Text(text)}});
}

Json::Value Parse(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors))
      << errors << text;
  return root;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class DashboardApi : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = tree_.Make("agent.db");
    CEventRecorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.Open(db_, &error)) << error;
    // The rows of the day before (recorded_at moved back below): the window
    // leaves them out.
    for (int i = 0; i < 7; ++i)
      ASSERT_TRUE(recorder.Record(Table::kWebEvents, Web(8, "198.51.100.99", "东京")));
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(recorder.Record(Table::kWebEvents, Web(8, "203.0.113.7", "美国洛杉矶")));
    ASSERT_TRUE(recorder.Record(Table::kWebEvents, Web(9, "203.0.113.7", "美国洛杉矶")));
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(recorder.Record(Table::kWebEvents, Web(0, "203.0.113.9", "美国洛杉矶")));
    ASSERT_TRUE(recorder.Record(Table::kWebEvents, Web(26, "198.51.100.4", "日本东京")));
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(recorder.Record(Table::kLoginEvents, Login(0x100006, "192.0.2.5", "中国北京")));
    // A successful login and the centre's copy of a web record are no attacks.
    ASSERT_TRUE(recorder.Record(Table::kLoginEvents, Login(0, "192.0.2.10", "中国北京")));
    ASSERT_TRUE(
        recorder.Record(Table::kCloudEvents, Cloud("{\"ip\":\"203.0.113.7\",\"result\":0}\n")));
    ASSERT_TRUE(recorder.Record(
        Table::kCloudEvents,
        Cloud("{\"operation\":\"data_collection\",\"ip\":\"192.0.2.50\",\"url\":\"/x\"}\n")));
    // A request of 100 kB, its sentence cut in the list.
    ASSERT_TRUE(recorder.Record(
        Table::kWebEvents, Web(8, "203.0.113.7", "美国洛杉矶", "/" + std::string(100000, 'a'))));
    // An event whose texts hold markup and terminal escapes.
    ASSERT_TRUE(recorder.Record(Table::kWebEvents, Web(9, "203.0.113.66", "<b>x</b>",
                                                       "/<script>alert(1)</script>\x1b[31m")));
    recorder.Close();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE web_events SET recorded_at = recorded_at - 25 * 3600 * 1000 "
                           "WHERE seq <= 7",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    ASSERT_TRUE(blocks_.Open(db_, false, &error)) << error;
    const int64_t now = NowMs() / 1000;
    std::vector<enforcement::BlockRow> rows(3);
    ASSERT_TRUE(enforcement::MakeRange("192.0.2.5", "192.0.2.5", &rows[0].range, &error));
    rows[0].since = now - 60, rows[0].until = now + 3540, rows[0].duration = 3600;
    rows[0].state = "active", rows[0].reason = "SSH brute force", rows[0].source_seq = 9;
    ASSERT_TRUE(enforcement::MakeRange("203.0.113.0", "203.0.113.255", &rows[1].range, &error));
    rows[1].since = now - 10, rows[1].until = now + 590, rows[1].duration = 600;
    rows[1].state = "active", rows[1].reason = "by hand <i>";
    ASSERT_TRUE(enforcement::MakeRange("198.51.100.4", "198.51.100.4", &rows[2].range, &error));
    rows[2].since = now - 7200, rows[2].until = now - 3600, rows[2].duration = 3600;
    rows[2].state = "expired", rows[2].reason = "old";
    ASSERT_TRUE(blocks_.Insert(&rows, &error)) << error;
  }

  // An API over a feed whose clock is `now_ms`, read once.
  struct Open {
    std::unique_ptr<CDashboardFeed> feed;
    std::unique_ptr<CDashboardApi> api;
  };
  Open Make(int64_t now_ms) {
    Open o;
    o.feed = std::make_unique<CDashboardFeed>([now_ms] { return now_ms; });
    std::string error;
    EXPECT_TRUE(o.feed->Open(db_, &error)) << error;
    EXPECT_TRUE(o.feed->Poll(&error)) << error;
    HealthSetup setup;
    setup.db_path = db_;
    setup.keep_days = 30;
    o.api = std::make_unique<CDashboardApi>(o.feed.get(), &blocks_, nullptr, setup);
    return o;
  }

  testing_support::TempTree tree_{"dashboard_api"};
  std::string db_;
  enforcement::CBlockStore blocks_;
};

TEST_F(DashboardApi, SummaryCountsTheLastDayByKindAndSource) {
  Open o = Make(NowMs());
  const Json::Value s = Parse(o.api->Summary());
  EXPECT_TRUE(s["caught_up"].asBool());
  std::map<std::string, int64_t> totals;
  for (const Json::Value& k : s["kinds"]) totals[k["key"].asString()] = k["total"].asInt64();
  EXPECT_EQ(totals, (std::map<std::string, int64_t>{{"ssh_brute_force", 4},
                                                    {"web_attack", 6},
                                                    {"cc", 2},
                                                    {"scanner", 1},
                                                    {"collection", 1}}));
  EXPECT_EQ(s["web_classes"]["SQL injection"].asInt64(), 4);
  EXPECT_EQ(s["web_classes"]["cross-site scripting"].asInt64(), 2);
  int64_t minutes = 0, hours = 0;
  for (const Json::Value& n : s["per_minute"]["web_attack"]) minutes += n.asInt64();
  for (const Json::Value& n : s["per_hour"]["ssh_brute_force"]) hours += n.asInt64();
  EXPECT_EQ(s["per_minute"]["cc"].size(), 1440u);
  EXPECT_EQ(s["per_hour"]["cc"].size(), 24u);
  EXPECT_EQ(minutes, 6);
  EXPECT_EQ(hours, 4);

  struct Source {
    std::string address, location;
    int64_t total;
    bool blocked;
  };
  const std::vector<Source> expected = {
      {"203.0.113.7", "美国洛杉矶", 5, true}, {"192.0.2.5", "中国北京", 4, true},
      {"203.0.113.9", "美国洛杉矶", 2, true}, {"192.0.2.50", "", 1, false},
      {"198.51.100.4", "日本东京", 1, false}, {"203.0.113.66", "<b>x</b>", 1, true}};
  const Json::Value& top = s["top_sources"];
  ASSERT_EQ(top.size(), expected.size()) << top;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(top[int(i)]["address"].asString(), expected[i].address) << i;
    EXPECT_EQ(top[int(i)]["location"].asString(), expected[i].location) << i;
    EXPECT_EQ(top[int(i)]["total"].asInt64(), expected[i].total) << i;
    EXPECT_EQ(top[int(i)]["blocked"].asBool(), expected[i].blocked) << i;
  }
  EXPECT_EQ(top[0]["counts"]["web_attack"].asInt64(), 5);
  EXPECT_EQ(top[1]["counts"]["ssh_brute_force"].asInt64(), 4);

  // A day later nothing of it is counted.
  const Json::Value later = Parse(Make(NowMs() + 25 * 3600 * 1000).api->Summary());
  for (const Json::Value& k : later["kinds"]) EXPECT_EQ(k["total"].asInt64(), 0) << k;
  EXPECT_EQ(later["top_sources"].size(), 0u);
}

TEST_F(DashboardApi, EventsFollowBySeqNewestFirstAsText) {
  Open o = Make(NowMs());
  const Json::Value all = Parse(o.api->Events(0));
  const Json::Value& events = all["events"];
  // The old rows are outside the day; of the others every row but the
  // centre's copy of a web record is listed.
  ASSERT_EQ(events.size(), 15u) << all;
  EXPECT_TRUE(all["truncated"].asBool());  // the old rows were not read
  for (Json::ArrayIndex i = 1; i < events.size(); ++i)
    EXPECT_GT(events[i - 1]["seq"].asInt64(), events[i]["seq"].asInt64());
  const Json::Value& hostile = events[0];
  EXPECT_EQ(hostile["kind"].asString(), "web_attack");
  EXPECT_EQ(hostile["address"].asString(), "203.0.113.66");
  // The terminal escape is shown as text; markup stays the characters it is.
  EXPECT_NE(hostile["english"].asString().find("/<script>alert(1)</script>\\x1b[31m"),
            std::string::npos)
      << hostile;
  EXPECT_EQ(hostile["module"].asString().find('\x1b'), std::string::npos);
  EXPECT_NE(hostile["module"].asString().find("访问"), std::string::npos) << hostile;
  // The long request's sentences are cut, whole characters kept.
  const std::string cut = events[1]["english"].asString();
  EXPECT_LE(cut.size(), 2003u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "...");
  EXPECT_LE(events[1]["module"].asString().size(), 2003u);
  EXPECT_EQ(events[2]["kind"].asString(), "collection");
  EXPECT_EQ(events[2]["address"].asString(), "192.0.2.50");
  EXPECT_EQ(events[3]["kind"].asString(), "login");

  const int64_t newest = all["last_seq"].asInt64();
  EXPECT_EQ(newest, hostile["seq"].asInt64());
  const Json::Value after = Parse(o.api->Events(newest - 2));
  ASSERT_EQ(after["events"].size(), 2u);
  EXPECT_FALSE(after["truncated"].asBool());
  EXPECT_EQ(Parse(o.api->Events(newest))["events"].size(), 0u);
}

TEST_F(DashboardApi, BlocksAreTheActiveOnesNewestFirstWithLocation) {
  Open o = Make(NowMs());
  const Json::Value b = Parse(o.api->Blocks());
  ASSERT_EQ(b["blocks"].size(), 2u) << b;
  EXPECT_EQ(b["blocks"][0]["address"].asString(), "203.0.113.0-203.0.113.255");
  EXPECT_EQ(b["blocks"][0]["reason"].asString(), "by hand <i>");
  EXPECT_EQ(b["blocks"][0]["origin"].asString(), "this host");
  EXPECT_EQ(b["blocks"][1]["address"].asString(), "192.0.2.5");
  EXPECT_EQ(b["blocks"][1]["location"].asString(), "中国北京");
  EXPECT_EQ(b["blocks"][1]["origin"].asString(), "this host (module request)");
  EXPECT_GT(b["blocks"][1]["remaining"].asInt64(), 3000);
  EXPECT_LE(b["blocks"][1]["remaining"].asInt64(), 3540);

  const Json::Value h = Parse(o.api->Health());
  EXPECT_FALSE(h["live"].asBool());
  EXPECT_EQ(h["enforcement"]["active_blocks"].asInt64(), 2);
  EXPECT_EQ(h["enforcement"]["failed_blocks"].asInt64(), 0);
  EXPECT_GT(h["database"]["file_bytes"].asInt64(), 0);
  EXPECT_EQ(h["database"]["retention"]["keep_days"].asInt64(), 30);
  EXPECT_FALSE(h["forwarding"]["on"].asBool());
  ASSERT_EQ(h["feeds"].size(), 3u);
  EXPECT_GT(h["feeds"][0]["last_row_ms"].asInt64(), NowMs() - 60000);  // web events
  EXPECT_GT(h["feeds"][1]["last_row_ms"].asInt64(), NowMs() - 60000);  // login events
  EXPECT_GT(h["feeds"][2]["last_row_ms"].asInt64(), NowMs() - 60000);  // a collection finding
}

// The whole answer of the listener on 127.0.0.1:`port` to GET `target`
// with the extra header lines; "" when nothing answers in a minute.
std::string Request(int port, const std::string& target, const std::string& headers = "") {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[8192];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  }
  close(fd);
  return answer;
}

// Off the loopback the data needs the token; the page holds none and asks
// for it. Every answer forbids outside scripts and framing.
TEST_F(DashboardApi, TheTokenGuardsTheDataNotThePage) {
  Open o = Make(NowMs());
  DashboardPlan plan;
  plan.on = true;
  plan.loopback_peers = false;
  plan.token = "0123456789abcdef0123";
  CHttpServer http;
  AddRoutes(&http, o.api.get(), plan);
  std::string error;
  ASSERT_TRUE(http.Start("127.0.0.1:0", HttpLimits(), &error)) << error;
  const std::string bearer = "Authorization: Bearer 0123456789abcdef0123\r\n";
  struct Case {
    std::string target, headers, status;
  } cases[] = {
      {"/", "", "200"},
      {"/dashboard.js", "", "200"},
      {"/dashboard.css", "", "200"},
      {"/api/summary", "", "401"},
      {"/api/summary", "Authorization: Bearer 0123456789abcdef012\r\n", "401"},
      {"/api/summary", "Authorization: Bearer 0123456789abcdef01234\r\n", "401"},
      {"/api/summary", "Authorization: Basic 0123456789abcdef0123\r\n", "401"},
      {"/api/summary", bearer, "200"},
      {"/api/blocks", "", "401"},
      {"/api/blocks", bearer, "200"},
      {"/api/health", bearer, "200"},
      {"/api/events?since=3", bearer, "200"},
      {"/api/events?since=x", bearer, "400"},
      {"/api/events?since=-1", bearer, "400"},
  };
  for (const Case& c : cases) {
    const std::string answer = Request(http.port(), c.target, c.headers);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << c.target << "\n" << answer;
    EXPECT_NE(answer.find("Content-Security-Policy: default-src 'none'; script-src 'self'"),
              std::string::npos)
        << c.target << "\n"
        << answer;
  }
  const std::string page = Request(http.port(), "/");
  EXPECT_NE(page.find("<script src=\"/dashboard.js\""), std::string::npos);
  EXPECT_EQ(page.find("://"), page.find("http://www.w3.org"));  // no outside request
  EXPECT_NE(Request(http.port(), "/api/summary", "").find("WWW-Authenticate: Bearer"),
            std::string::npos);
  // The page's data never goes in as markup.
  const std::string script = Request(http.port(), "/dashboard.js");
  EXPECT_EQ(script.find("innerHTML"), std::string::npos);
  EXPECT_EQ(script.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(script.find("document.write"), std::string::npos);
  http.Stop();
}

TEST(DashboardPlan, LoopbackByDefaultAndATokenOffIt) {
  testing_support::TempTree tree("dashboard_plan");
  const std::string good = tree.Make("token"), open_to_all = tree.Make("open"),
                    short_one = tree.Make("short");
  testing_support::WriteFile(good, "0123456789abcdef0123\n");
  testing_support::WriteFile(open_to_all, "0123456789abcdef0123\n");
  testing_support::WriteFile(short_one, "abc\n");
  chmod(good.c_str(), 0600);
  chmod(open_to_all.c_str(), 0644);
  chmod(short_one.c_str(), 0600);
  struct Case {
    std::string listen, token_file, metrics;
    bool ok, on, shared, loopback_peers;
    std::string token;
  } cases[] = {
      {"", "", "127.0.0.1:9467", true, true, true, true, ""},
      {"", "", "0.0.0.0:9467", true, true, true, true, ""},  // metrics open, dashboard not
      {"", "", "", true, false, false, true, ""},
      {"off", "", "127.0.0.1:9467", true, false, false, true, ""},
      {"127.0.0.1:9468", "", "127.0.0.1:9467", true, true, false, false, ""},
      {"[::1]:9468", "", "", true, true, false, false, ""},
      {"0.0.0.0:9468", "", "127.0.0.1:9467", false, false, false, true, ""},
      {"0.0.0.0:9467", "", "0.0.0.0:9467", false, false, false, true, ""},
      {"0.0.0.0:9467", good, "0.0.0.0:9467", true, true, true, false, "0123456789abcdef0123"},
      {"0.0.0.0:9468", open_to_all, "", false, false, false, true, ""},
      {"0.0.0.0:9468", short_one, "", false, false, false, true, ""},
      {"0.0.0.0:9468", tree.path() + "/missing", "", false, false, false, true, ""},
  };
  for (const Case& c : cases) {
    DashboardPlan plan;
    std::string error;
    EXPECT_EQ(PlanDashboard(c.listen, c.token_file, c.metrics, &plan, &error), c.ok)
        << c.listen << " " << error;
    EXPECT_EQ(plan.on, c.on) << c.listen << " " << c.metrics;
    if (!c.on) continue;
    EXPECT_EQ(plan.shared, c.shared) << c.listen;
    EXPECT_EQ(plan.loopback_peers, c.loopback_peers) << c.listen;
    EXPECT_EQ(plan.token, c.token) << c.listen;
  }
  for (const char* peer : {"127.0.0.1", "127.8.0.1", "::1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(IsLoopback(peer));
  for (const char* peer : {"0.0.0.0", "192.0.2.1", "::", "::ffff:192.0.2.1", "128.0.0.1"})
    EXPECT_FALSE(IsLoopback(peer));
}

}  // namespace
}  // namespace dashboard
}  // namespace host
