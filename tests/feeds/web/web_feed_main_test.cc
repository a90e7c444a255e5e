// End to end with a real nginx: the test starts nginx with ModSecurity and
// the Core Rule Set, configured by the shipped snippet, on a free loopback
// port, sends attacks and harmless requests, runs web-feed --once over the
// two logs and agent-host over the queues, and reads the host's database: a
// web event of the right type for each attack, blocked, a collection event for
// the injection, a URL sample for new parameter keys and none for keys already
// seen, and nothing for a lone notice.
//
// web-feed and agent-host run inside a private /dev/shm (unshare -m, as root),
// so the queues' real names meet nobody else's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace host_test;

const std::string kNginx = "/usr/sbin/nginx";
const std::string kModSecurityModule = "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so";
const std::string kShipped = std::string(FILTER_LOG_SOURCE_DIR) + "/feeds/web/nginx/";
const std::string kWebFeed = std::string(FILTER_LOG_BINARY_DIR) + "/web-feed";

// One request as the bytes say; returns the status line's code, 0 on failure.
int Request(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{10, 0};  // hang guard
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string response;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, n);
  }
  close(fd);
  if (response.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::atoi(response.c_str() + 9);
}

std::string Get(const std::string& target, const std::string& host,
                const std::string& user_agent = "Mozilla/5.0 (X11; Linux x86_64)") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: " + user_agent +
         "\r\nConnection: close\r\n\r\n";
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// nginx on the sandbox's own prefix, stopped by its pid when the test ends.
class Nginx {
 public:
  Nginx(const Sandbox& box, int port) : prefix_(box.root + "/nginx") {
    fs::create_directories(prefix_ + "/html/shop");
    fs::create_directories(prefix_ + "/logs");
    fs::create_directories(prefix_ + "/tmp");
    std::ofstream(prefix_ + "/html/index.html") << "<html>home</html>\n";
    std::ofstream(prefix_ + "/html/search.html") << "<html>search</html>\n";
    std::ofstream(prefix_ + "/html/shop/item.html") << "<html>item</html>\n";
    // The shipped files, with the paths of a site moved below the prefix.
    std::ofstream(prefix_ + "/site.conf")
        << Replaced(Replaced(ReadFile(kShipped + "halvex-web-feed.conf"), "/var/log/nginx/",
                             prefix_ + "/logs/"),
                    "/etc/halvex/nginx/modsecurity.conf", prefix_ + "/modsecurity.conf");
    std::ofstream(prefix_ + "/modsecurity.conf")
        << Replaced(ReadFile(kShipped + "modsecurity.conf"), "/var/log/nginx/", prefix_ + "/logs/");
    const std::string p = prefix_;
    std::ofstream(prefix_ + "/nginx.conf")
        << "load_module " << kModSecurityModule << ";\n"
        << "pid " << p << "/nginx.pid;\n"
        << (geteuid() == 0 ? "user root root;\n" : "") << "events { worker_connections 64; }\n"
        << "http {\n"
        << "  client_body_temp_path " << p << "/tmp/body; proxy_temp_path " << p << "/tmp/proxy;\n"
        << "  fastcgi_temp_path " << p << "/tmp/fcgi; uwsgi_temp_path " << p << "/tmp/uwsgi;\n"
        << "  scgi_temp_path " << p << "/tmp/scgi;\n"
        << "  include " << p << "/site.conf;\n"
        << "  server { listen 127.0.0.1:" << port << "; root " << p << "/html; }\n"
        << "}\n";
  }
  ~Nginx() { Stop(); }

  Outcome Start() {
    return RunChild(
        {kNginx, "-p", prefix_, "-c", prefix_ + "/nginx.conf", "-e", prefix_ + "/logs/error.log"},
        {}, prefix_);
  }
  // Graceful stop, so that every log line is out; waits for the pid file to go.
  void Stop() {
    const std::string pid_text = ReadFile(prefix_ + "/nginx.pid");
    const pid_t pid = static_cast<pid_t>(std::atoi(pid_text.c_str()));
    if (pid <= 0) return;
    kill(pid, SIGQUIT);
    for (int i = 0; i < 1200 && fs::exists(prefix_ + "/nginx.pid"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fs::exists(prefix_ + "/nginx.pid")) kill(pid, SIGKILL);
    fs::remove(prefix_ + "/nginx.pid");
  }
  std::string log(const std::string& name) const { return prefix_ + "/logs/" + name; }
  std::string error_log() const { return ReadFile(log("error.log")); }

 private:
  std::string prefix_;
};

TEST(WebFeedWithNginx, AttacksBecomeEventsAndRequestsSamples) {
  for (const std::string& file : {kNginx, kModSecurityModule, kWebFeed, kAgentHost}) {
    ASSERT_TRUE(fs::exists(file)) << file
                                  << " is missing (scripts/install-deps.sh installs "
                                     "nginx and ModSecurity; the build makes the programs)";
  }
  ASSERT_EQ(geteuid(), 0u) << "needs root: nginx as its own user and a private /dev/shm";
  Sandbox box;
  const int port = FreePort();
  ASSERT_GT(port, 0);
  Nginx nginx(box, port);
  const Outcome started = nginx.Start();
  ASSERT_EQ(started.status, 0) << "nginx did not start:\n" << started.err << nginx.error_log();

  const std::string site = "shop.example.test:" + std::to_string(port);
  struct Sent {
    std::string request;
    int status;
  } requests[] = {
      {Get("/index.html?id=1%27%20union%20select%20password%20from%20users--", site), 403},
      {Get("/search.html?q=%3Cscript%3Ealert(document.cookie)%3C/script%3E", site), 403},
      {Get("/index.html", site, "sqlmap/1.7.2#stable (https://sqlmap.org)"), 403},
      {Get("/index.html?file=../../../../etc/passwd", site), 403},
      // A numeric Host is a lone notice: no web event.
      {Get("/index.html", "127.0.0.1:" + std::to_string(port)), 200},
      // New keys, then the same keys again.
      {Get("/shop/item.html?page=2&lang=zh", site), 200},
      {Get("/shop/item.html?page=3&lang=en", site), 200},
  };
  for (const Sent& sent : requests)
    EXPECT_EQ(Request(port, sent.request), sent.status) << sent.request << nginx.error_log();
  nginx.Stop();

  std::ofstream(box.root + "/agent.toml") << "";
  std::vector<std::pair<std::string, std::string>> env = box.env();
  env.emplace_back("HALVEX_CONFIG", box.root + "/agent.toml");
  const Outcome locations = RunChild({kIpdbBuild, "-o", box.work + "/config/other", "-"}, {},
                                     box.root, "203.0.113.0 203.0.113.255 美国\n");
  ASSERT_EQ(locations.status, 0) << locations.err;
  const std::string script =
      "mount -t tmpfs none /dev/shm || exit 90\n"
      "\"$1\" --once --log-level info --modsec-log \"$2\" --access-log \"$3\" --state-dir \"$4\" "
      "|| exit 91\n"
      "exec \"$5\" --install-dir \"$6\" --work-dir \"$7\" --db \"$8\" --run-dir \"$9\" "
      "--exit-when-idle 1500\n";
  const Outcome run =
      RunChild({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", kWebFeed,
                nginx.log("halvex-modsec-audit.json"), nginx.log("halvex-access.json"),
                box.root + "/state", kAgentHost, box.app, box.work, box.db, box.root + "/run"},
               env, box.root);
  ASSERT_EQ(run.status, 0) << "web-feed or agent-host failed (90: no private /dev/shm, 91: "
                              "web-feed):\n"
                           << run.out << run.err;
  // Every document and line was read, none refused; the notice made no record.
  EXPECT_TRUE(Contains(run.err, "5 lines, 4 records, 4 written")) << run.err;
  EXPECT_TRUE(Contains(run.err, "7 lines, 7 records, 7 written")) << run.err;
  EXPECT_TRUE(Contains(run.err, "0 bad lines")) << run.err;

  const std::vector<DbRow> rows = ReadDatabase(box.db);
  struct ShowOnFailure {
    std::string db;
    ~ShowOnFailure() {
      if (::testing::Test::HasFailure())
        std::fprintf(stderr, "recorded:\n%s",
                     RunChild({kAgentHost, "events", "--db", db}, {}, "/tmp").out.c_str());
    }
  } show{box.db};

  // The four attacks, in the order sent, blocked.
  const auto web = RowsOf(rows, "web_events");
  ASSERT_EQ(web.size(), 4u);
  const int types[] = {8, 9, 26, 10};
  for (size_t i = 0; i < web.size(); ++i) {
    EXPECT_EQ(web[i]->number.at("type"), types[i]) << i;
    EXPECT_EQ(web[i]->number.at("result"), 0) << i;
    EXPECT_EQ(web[i]->text.at("ip"), "127.0.0.1");
    EXPECT_EQ(web[i]->text.at("host"), "shop.example.test");
    EXPECT_TRUE(Contains(web[i]->text.at("message"), Gbk("已被拦截"))) << i;
  }
  EXPECT_TRUE(Contains(web[0]->text.at("message"),
                       Gbk(" 访问 " + site +
                           "/index.html?id=1%27%20union%20select%20password%20from"
                           "%20users--, 触发规则：SQL Injection Attack")));
  EXPECT_TRUE(Contains(web[2]->text.at("message"), Gbk("疑似扫描器行为")));

  // The cloud centre: the forwarded web records, and a collection event for
  // the injection.
  std::vector<std::string> collection_events;
  for (const DbRow* row : RowsOf(rows, "cloud_events")) {
    const std::string& text = row->text.at("text");
    if (Contains(text, "\"operation\":\"data_collection\"")) collection_events.push_back(text);
  }
  bool injection_reported = false;
  for (const std::string& text : collection_events) {
    if (Contains(text, "union%20select") && Contains(text, "sql_fingerprint"))
      injection_reported = true;
  }
  EXPECT_TRUE(injection_reported) << collection_events.size() << " collection events";

  // URL samples: the new keys of the shop page once, not again for the same
  // keys with other values.
  int shop_samples = 0;
  for (const DbRow* row : RowsOf(rows, "url_samples")) {
    const std::string& address = row->text.at("address");
    if (!Contains(address, "/shop/item.html")) continue;
    ++shop_samples;
    EXPECT_EQ(address, site + "/shop/item.html?page=2&lang=zh");
  }
  EXPECT_EQ(shop_samples, 1);
}

// The shipped config file's [web_feed] section names only options web-feed
// has, and changes none of its defaults.
TEST(WebFeedConfig, ShippedSectionIsTheDefaults) {
  const Outcome shipped =
      RunChild({kWebFeed, "--config", std::string(FILTER_LOG_SOURCE_DIR) + "/etc/agent.toml",
                "--print-config"},
               {}, "/tmp");
  ASSERT_EQ(shipped.status, 0) << shipped.err;
  Sandbox box;
  std::ofstream(box.root + "/empty.toml") << "";
  const Outcome defaults =
      RunChild({kWebFeed, "--config", box.root + "/empty.toml", "--print-config"}, {}, box.root);
  ASSERT_EQ(defaults.status, 0) << defaults.err;
  EXPECT_EQ(shipped.out, defaults.out);
}

}  // namespace
