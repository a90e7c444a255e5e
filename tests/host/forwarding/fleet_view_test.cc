// `agent-host events --from`: the rows of two hosts (two agent-hosts with
// their own databases and host ids) read back from one stream through a
// durable consumer, as lines and as JSON; over TLS with client
// certificates, the host and `events --from` both taking the connection
// settings from the config file's [forward] section.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nats/nats.h>

#include "host/format/event_json.h"
#include "host/forwarding/event_message.h"
#include "host/forwarding/fleet_view.h"
#include "host/forwarding/forward_settings.h"
#include "host/forwarding/nats_link.h"
#include "tests/host/forwarding/fleet_test_env.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/temp_tree.h"

using namespace fleet_test;
using std::chrono::seconds;

namespace {

// What RunFleetView printed, its status and its error output.
struct View {
  int status = -1;
  std::vector<std::string> lines;
  std::string errors;
};

View RunView(const std::string& url, const std::string& host_id, const std::string& durable,
             bool json) {
  host::forwarding::FleetViewOptions options;
  options.connection.servers = {url};
  options.host_id = host_id;
  options.durable = durable;
  options.json = json;
  char* out_text = nullptr;
  char* err_text = nullptr;
  size_t out_size = 0, err_size = 0;
  FILE* out = open_memstream(&out_text, &out_size);
  FILE* err = open_memstream(&err_text, &err_size);
  View view;
  view.status = host::forwarding::RunFleetView(options, out, err, nullptr);
  std::fclose(out);
  std::fclose(err);
  std::istringstream lines(std::string(out_text, out_size));
  for (std::string line; std::getline(lines, line);) view.lines.push_back(line);
  view.errors.assign(err_text, err_size);
  free(out_text);
  free(err_text);
  return view;
}

size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0;
  return n;
}

TEST(FleetView, ShowsTheRowsOfTwoHosts) {
  Agent first, second;
  NatsServer server("view", first.root() + "/nats");
  ASSERT_TRUE(server.Start());
  // One host after the other: both read the module's one web queue.
  size_t rows[2] = {0, 0};
  Agent* agents[2] = {&first, &second};
  const char* ids[2] = {"web-a", "web-b"};
  for (int i = 0; i < 2; ++i) {
    agents[i]->StartHost({"--forward", server.url(), "--host-id", ids[i]});
    agents[i]->StartWriter(i * 1000, 150 + 50 * i);
    ASSERT_TRUE(agents[i]->WaitForWriter());
    ASSERT_TRUE(Settled(agents[i]->db(), (150 + 50 * i) * 2, seconds(60)));
    EXPECT_EQ(agents[i]->StopHost(SIGTERM), 0);
    rows[i] = LocalRows(agents[i]->db()).size();
  }

  const View all = RunView(server.url(), "", "", false);
  ASSERT_EQ(all.status, 0) << all.errors;
  EXPECT_EQ(all.lines.size(), rows[0] + rows[1]);
  EXPECT_EQ(CountStartingWith(all.lines, "web-a "), rows[0]);
  EXPECT_EQ(CountStartingWith(all.lines, "web-b "), rows[1]);
  // The printed line is the local printout's, after the host id.
  ASSERT_FALSE(all.lines.empty());
  EXPECT_NE(all.lines[0].find(" web "), std::string::npos) << all.lines[0];
  EXPECT_NE(all.lines[0].find("shop.example.com/r0"), std::string::npos) << all.lines[0];

  // The durable consumer remembers what it handed out.
  const View again = RunView(server.url(), "", "", false);
  EXPECT_EQ(again.status, 0) << again.errors;
  EXPECT_TRUE(again.lines.empty());

  // One host, as JSON: each line a message body of that host.
  const View only = RunView(server.url(), "web-b", "", true);
  ASSERT_EQ(only.status, 0) << only.errors;
  ASSERT_EQ(only.lines.size(), rows[1]);
  for (const std::string& line : only.lines) {
    std::string host_id;
    host::Table table;
    std::vector<host::Value> values;
    ASSERT_TRUE(host::forwarding::ParseMessageBody(line, &host_id, &table, &values)) << line;
    EXPECT_EQ(host_id, "web-b");
  }
}

TEST(FleetView, AnUnreachableServerIsAFailure) {
  const View view = RunView("nats://127.0.0.1:" + std::to_string(FreePort()), "", "x", false);
  EXPECT_EQ(view.status, 1);
  EXPECT_NE(view.errors.find("cannot connect"), std::string::npos) << view.errors;
}

// A certificate authority, a server certificate for 127.0.0.1 and a client
// certificate, made with the openssl program in `dir`. False (with a test
// failure) when openssl fails.
bool MakeCertificates(const std::string& dir) {
  testing_support::WriteFile(dir + "/server.ext", "subjectAltName=IP:127.0.0.1\n");
  testing_support::WriteFile(dir + "/client.ext", "extendedKeyUsage=clientAuth\n");
  const std::string key = "-newkey";
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", key, "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=fleet test CA"},
      {"req", key, "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
       dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile",
       dir + "/server.ext"},
      {"req", key, "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       dir + "/client.key", "-out", dir + "/client.csr", "-subj", "/CN=fleet test client"},
      {"x509", "-req", "-in", dir + "/client.csr", "-CA", dir + "/ca.pem", "-CAkey",
       dir + "/ca.key", "-CAcreateserial", "-out", dir + "/client.pem", "-days", "2", "-extfile",
       dir + "/client.ext"}};
  for (std::vector<std::string> step : steps) {
    step.insert(step.begin(), "/usr/bin/openssl");
    const host_test::Outcome made = host_test::RunChild(step, {}, dir);
    EXPECT_EQ(made.status, 0) << step[1] << ": " << made.err;
    if (made.status != 0) return false;
  }
  return true;
}

TEST(FleetView, OverTlsBothTakeTheConnectionFromTheConfigFile) {
  Agent agent;
  testing_support::TempTree certificates("fleet_tls");
  ASSERT_TRUE(MakeCertificates(certificates.path()));
  const std::string& dir = certificates.path();
  NatsServer server("tls", agent.root() + "/nats");
  // Clients must show a certificate of the CA.
  server.AddArguments({"--tls", "--tlscert", dir + "/server.pem", "--tlskey", dir + "/server.key",
                       "--tlscacert", dir + "/ca.pem", "--tlsverify"});
  ASSERT_TRUE(server.Start());
  const std::string url = server.url();  // nats://: the TLS settings turn TLS on
  testing_support::WriteFile(
      agent.config(), "[forward]\nforward = \"" + url + "\"\nhost_id = \"tls-host\"\ntls_ca = \"" +
                          dir + "/ca.pem\"\ntls_cert = \"" + dir + "/client.pem\"\ntls_key = \"" +
                          dir + "/client.key\"\n");
  agent.StartHost({});
  agent.StartWriter(0, 50);
  ASSERT_TRUE(agent.WaitForWriter());
  ASSERT_TRUE(Settled(agent.db(), 100, seconds(60))) << agent.HostOutput();
  EXPECT_EQ(agent.StopHost(SIGTERM), 0);
  const size_t rows = LocalRows(agent.db()).size();

  auto events = [&](const std::string& config, std::vector<std::string> more) {
    std::vector<std::string> argv = {
        host_test::kAgentHost, "--config", config, "events", "--from", url};
    argv.insert(argv.end(), more.begin(), more.end());
    return host_test::RunChild(argv, {}, agent.root());
  };
  // Without the client certificate the server refuses the reader.
  testing_support::WriteFile(dir + "/none.toml", "");
  const host_test::Outcome refused = events(dir + "/none.toml", {"--durable", "a"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("SSL"), std::string::npos) << refused.err;
  // An option given beside the config file wins over it.
  const host_test::Outcome overridden =
      events(agent.config(), {"--durable", "b", "--tls-ca", dir + "/missing.pem"});
  EXPECT_EQ(overridden.status, 1);
  EXPECT_NE(overridden.err.find(dir + "/missing.pem"), std::string::npos) << overridden.err;
  // With the config file's settings: every row of the host.
  const host_test::Outcome read = events(agent.config(), {"--durable", "c"});
  ASSERT_EQ(read.status, 0) << read.err;
  std::vector<std::string> lines;
  std::istringstream text(read.out);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), rows);
  EXPECT_EQ(CountStartingWith(lines, "tls-host "), rows);
}

// Publishes `body` on `subject` into the fleet's stream (made when
// missing), as anyone allowed on the stream's subjects could.
::testing::AssertionResult PublishRaw(const std::string& url, const std::string& subject,
                                      const std::string& body) {
  host::forwarding::ForwardSettings settings;
  settings.servers = {url};
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  std::string error;
  bool ok = host::forwarding::Connect(settings, "forger", &nc, &error) &&
            host::forwarding::OpenJetStream(nc, 5000, nullptr, nullptr, &js, &error) &&
            host::forwarding::EnsureStream(js, settings, &error);
  if (ok) {
    jsPubAck* ack = nullptr;
    const natsStatus s = js_Publish(&ack, js, subject.c_str(), body.data(),
                                    static_cast<int>(body.size()), nullptr, nullptr);
    jsPubAck_Destroy(ack);
    ok = s == NATS_OK;
    if (!ok) error = host::forwarding::StatusText(s);
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "cannot publish on " << subject << ": " << error;
}

TEST(FleetView, ForgedAndHostileMessagesAreFlaggedOrSkipped) {
  Agent agent;
  NatsServer server("forged", agent.root() + "/nats");
  ASSERT_TRUE(server.Start());
  // A login row whose texts and host id carry terminal escapes, published
  // on host-a's subject while its body claims host-b.
  host::RecordedRow row;
  row.table = host::Table::kLoginEvents;
  row.seq = 7;
  for (size_t i = 0; i < host::SchemaOf(row.table).columns.size(); ++i)
    row.values.push_back(host::Value::Text("x\x1b]0;owned\x07y"));
  const std::string forged = host::EventJsonLine(row, "host-b\x1b[2J");
  const std::string nested = std::string(200000, '[') + std::string(200000, ']');
  const std::string deep_row =
      "{\"table\":\"login_events\",\"seq\":1,\"columns\":" + std::string(40, '[') +
      std::string(40, ']') + "}";
  ASSERT_TRUE(PublishRaw(server.url(), "halvex.host-a.login_events", forged));
  ASSERT_TRUE(PublishRaw(server.url(), "halvex.host-a.web_events", nested));
  ASSERT_TRUE(PublishRaw(server.url(), "halvex.host-a.login_events", deep_row));
  ASSERT_TRUE(PublishRaw(server.url(), "halvex.host-a.login_events", "not json"));
  row.seq = 8;
  ASSERT_TRUE(
      PublishRaw(server.url(), "halvex.host-a.login_events", host::EventJsonLine(row, "host-a")));

  auto events = [&](const std::string& durable, bool json) {
    std::vector<std::string> argv = {
        host_test::kAgentHost, "--config",  "/dev/null", "events", "--from",
        server.url(),          "--durable", durable};
    if (json) argv.push_back("--json");
    return host_test::RunChild(argv, {}, agent.root());
  };
  for (bool json : {false, true}) {
    const std::string durable = json ? "forged-json" : "forged-text";
    const host_test::Outcome read = events(durable, json);
    ASSERT_EQ(read.status, 0) << read.out << read.err;
    std::vector<std::string> lines;
    std::istringstream text(read.out);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << read.out;
    // No escape reaches the terminal, from the body or the host id.
    EXPECT_EQ(read.out.find('\x1b'), std::string::npos) << read.out;
    EXPECT_EQ(read.out.find('\x07'), std::string::npos) << read.out;
    if (json) {
      EXPECT_EQ(lines[0].rfind("{\"subject_host_id\":\"host-a\",\"host_id_mismatch\":true,", 0), 0u)
          << lines[0];
      EXPECT_EQ(lines[1].find("mismatch"), std::string::npos) << lines[1];
    } else {
      // The host is the subject's; the body's claim is shown as a flag.
      EXPECT_EQ(lines[0].rfind("host-a [the body says host_id \"host-b\\x1b[2J\"] ", 0), 0u)
          << lines[0];
      EXPECT_EQ(lines[1].rfind("host-a ", 0), 0u) << lines[1];
      EXPECT_EQ(lines[1].find("[the body says"), std::string::npos) << lines[1];
    }
    // The three that are no rows: each reported once, none printed.
    size_t reports = 0;
    for (size_t at = read.err.find("is not a recorded row"); at != std::string::npos;
         at = read.err.find("is not a recorded row", at + 1))
      ++reports;
    EXPECT_EQ(reports, 3u) << read.err;
    // Terminated: a second reading on the same consumer gets none of them.
    const host_test::Outcome again = events(durable, json);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "");
  }
}

}  // namespace
