// Fleet blocks between three hosts: each agent-host in a network namespace
// of its own (joined to this one by a bridge), with its own nft table and
// its metrics listener as the TCP service an attacker tries, and one
// nats-server here. The attacker's addresses sit on the bridge in this
// namespace, so a refused connection is a SYN the host's table dropped.
// A block on host 1 shuts the attacker out of hosts 2 and 3; an unblock on
// host 2 lets it in everywhere; an address allowlisted on host 3 stays open
// there; host 3, down during two blocks, applies the one still running with
// its remaining time and skips the one that expired; a block published
// under the name of a host not in fleet_trust is ignored and reported.
// The same core on a three-node cluster across the loss of the stream's
// leader, and with per-host users whose permissions keep a host off the
// other hosts' subjects.
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/forwarding/fleet_block_message.h"
#include "host/forwarding/forward_settings.h"
#include "host/forwarding/nats_link.h"
#include "tests/host/forwarding/fleet_network.h"
#include "tests/host/forwarding/fleet_test_env.h"
#include "tests/support/host_sandbox.h"

using namespace fleet_test;
using std::chrono::seconds;

namespace {

constexpr int kMetricsPort = 9467;
constexpr char kControl[] = "10.210.0.205";
constexpr int kRate = 20;  // fleet messages per origin and minute

// Attackers: 200 (blocked, then unblocked), 201 (allowlisted on host 3),
// 202 (blocked by a forger), 203 and 204 (while host 3 is down); 205 is
// never blocked: it tells a dropped connection from a host not listening.
std::string Attacker(int i) { return "10.210.0." + std::to_string(200 + i); }
std::vector<std::string> Sources() {
  std::vector<std::string> sources;
  for (int a = 0; a < 6; ++a) sources.push_back(Attacker(a));
  return sources;
}

// A TCP connection from `source` to host `i`'s listener, given 500 ms.
bool Connects(const std::string& source, int i) {
  return fleet_test::Connects(source, HostAddress(i), kMetricsPort, 500);
}

using host::forwarding::FleetBlockMessage;

// A block of `address` for 600 s that claims to come from `origin`.
FleetBlockMessage BlockOf(const std::string& address, const std::string& origin) {
  FleetBlockMessage m;
  std::string why;
  EXPECT_TRUE(host::enforcement::ParseRange(address, &m.range, &why)) << why;
  m.until = std::time(nullptr) + 600;
  m.origin_host = origin;
  m.origin_event = "block 1";
  m.sent = std::time(nullptr);
  return m;
}

// A client of the fleet's servers that publishes fleet block messages by
// hand, as `user_file`'s user (empty: none).
class Publisher {
 public:
  Publisher(const std::vector<std::string>& urls, const std::string& user_file) {
    host::forwarding::ForwardSettings settings;
    settings.servers = urls;
    settings.user_file = user_file;
    std::string why;
    if (!host::forwarding::Connect(settings, "fleet test publisher", &nc_, &why) ||
        !host::forwarding::OpenJetStream(nc_, 5000, nullptr, nullptr, &js_, &why))
      ADD_FAILURE() << why;
  }
  ~Publisher() {
    jsCtx_Destroy(js_);
    natsConnection_Destroy(nc_);
  }
  natsStatus Publish(const std::string& subject, const FleetBlockMessage& message) {
    if (js_ == nullptr) return NATS_ERR;
    const std::string body = host::forwarding::FleetBlockBody(message);
    jsPubAck* ack = nullptr;
    const natsStatus s = js_Publish(&ack, js_, subject.c_str(), body.data(),
                                    static_cast<int>(body.size()), nullptr, nullptr);
    jsPubAck_Destroy(ack);
    return s;
  }
  natsConnection* connection() const { return nc_; }

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

class FleetBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(network_.ok()) << "cannot make the bridge and network namespaces (needs root)";
    ASSERT_NO_FATAL_FAILURE(StartServers());
    for (int i = 1; i <= 3; ++i) StartHost(i);
    for (int i = 1; i <= 3; ++i)
      ASSERT_TRUE(WaitFor(seconds(60), [&] { return Connects(kControl, i); }))
          << "host " << i << " does not listen:\n"
          << agents_[i - 1].HostOutput();
  }
  // The fleet's servers: one nats-server unless a fixture below says
  // otherwise.
  virtual void StartServers() {
    servers_.push_back(std::make_unique<NatsServer>("fleet", agents_[0].root() + "/nats"));
    ASSERT_NO_FATAL_FAILURE(Serve(servers_.back().get()));
  }
  // Starts `server` listening on the bridge too; the hosts connect to it.
  void Serve(NatsServer* server) {
    server->AddArguments({"-a", "0.0.0.0"});
    ASSERT_TRUE(server->Start());
    url_ += std::string(url_.empty() ? "" : ",") + "nats://" + kBridgeAddress + ":" +
            server->url().substr(server->url().rfind(':') + 1);
  }
  // More arguments for host `i`.
  virtual std::vector<std::string> HostExtra(int /*i*/) { return {}; }
  // The servers' addresses in this namespace.
  std::vector<std::string> LocalUrls() const {
    std::vector<std::string> urls;
    for (const auto& server : servers_)
      if (server->running()) urls.push_back(server->url());
    return urls;
  }
  void StartHost(int i) {
    std::vector<std::string> args = FleetHostArgs(i, url_, kMetricsPort);
    const std::vector<std::string> extra = HostExtra(i);
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--fleet-trust", "host-1", "--fleet-trust", "host-2", "--fleet-trust",
                             "host-3", "--fleet-rate", std::to_string(kRate)});
    if (i == 3) args.insert(args.end(), {"--allow", Attacker(1) + "/32"});
    agents_[i - 1].StartHostWith(InHostNamespace(i), args);
  }
  // Runs an agent-host subcommand on host `i`.
  host_test::Outcome Command(int i, std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "/usr/sbin/ip",        "netns",    "exec",     HostNamespace(i),
        host_test::kAgentHost, "--config", "/dev/null"};
    const bool kernel = args[0] != "blocks" && args[0] != "events";
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--db", agents_[i - 1].db()});
    if (kernel) argv.insert(argv.end(), {"--nft-table", "fleet" + std::to_string(i)});
    return host_test::RunChild(argv, {}, agents_[i - 1].root());
  }
  bool Refused(const std::string& attacker, std::vector<int> hosts) {
    return WaitFor(seconds(60), [&] {
      for (int i : hosts)
        if (Connects(attacker, i) || !Connects(kControl, i)) return false;
      return true;
    });
  }
  // A blocked address never connects; one let in does within the deadline
  // (a single try may time out on a loaded machine).
  bool LetIn(const std::string& attacker, std::vector<int> hosts) {
    return WaitFor(seconds(60), [&] {
      for (int i : hosts)
        if (!Connects(attacker, i)) return false;
      return true;
    });
  }
  // Host `i`'s sample `name{labels}` (-1 when absent or no answer).
  double Metric(int i, const std::string& sample) {
    return host_test::MetricSample(host_test::ScrapeMetrics(kMetricsPort, HostAddress(i)), sample);
  }
  // Waits until host `i`'s sample reaches `value`; then it must stay there
  // (the callers check counters nothing more may move).
  ::testing::AssertionResult MetricIs(int i, const std::string& sample, double value) {
    double seen = -1;
    if (WaitFor(seconds(60), [&] { return (seen = Metric(i, sample)) >= value; }) && seen == value)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "host " << i << ": " << sample << " is " << seen << ", not " << value;
  }
  // Waits until `agent-host status` of host `i` shows `text` (the status
  // file is rewritten every second).
  ::testing::AssertionResult StatusShows(int i, const std::string& text) {
    std::string status;
    if (WaitFor(seconds(60), [&] {
          status = agents_[i - 1].Status();
          return status.find(text) != std::string::npos;
        }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << text << "\" in:\n" << status;
  }
  bool Logged(int i, const std::string& text) {
    return WaitFor(seconds(60),
                   [&] { return agents_[i - 1].HostOutput().find(text) != std::string::npos; });
  }

  FleetNetwork network_{3, Sources()};
  Agent agents_[3];
  std::vector<std::unique_ptr<NatsServer>> servers_;
  std::string url_;  // the hosts' --forward
};

TEST_F(FleetBlocks, ABlockOnOneHostIsEnforcedOnEveryHost) {
  // Host 1 blocks: hosts 2 and 3 refuse the attacker too.
  host_test::Outcome blocked =
      Command(1, {"block", Attacker(0), "--for", "600", "--reason", "ssh brute force"});
  ASSERT_EQ(blocked.status, 0) << blocked.err;
  EXPECT_TRUE(Refused(Attacker(0), {1, 2, 3}));
  EXPECT_TRUE(Logged(2, "fleet block " + Attacker(0) + " from host-1"));
  const host_test::Outcome listed = Command(2, {"blocks"});
  EXPECT_NE(listed.out.find("fleet host-1 (block "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("ssh brute force"), std::string::npos) << listed.out;

  // Allowlisted on host 3: refused on host 2, open on host 3.
  ASSERT_EQ(Command(1, {"block", Attacker(1), "--for", "600"}).status, 0);
  EXPECT_TRUE(Refused(Attacker(1), {1, 2}));
  EXPECT_TRUE(Logged(3, "fleet block " + Attacker(1) + " from host-1 not applied"));
  EXPECT_TRUE(LetIn(Attacker(1), {3}));

  // An unblock on host 2 lets the attacker in everywhere.
  const host_test::Outcome unblocked = Command(2, {"unblock", Attacker(0)});
  ASSERT_EQ(unblocked.status, 0) << unblocked.err;
  EXPECT_TRUE(LetIn(Attacker(0), {1, 2, 3}));
  // With --local only where it ran.
  ASSERT_EQ(Command(2, {"unblock", "--local", Attacker(1)}).status, 0);
  EXPECT_TRUE(LetIn(Attacker(1), {2}));
  EXPECT_TRUE(Refused(Attacker(1), {1}));

  // What the metrics counted so far: host 3 applied host 1's first block
  // and kept the allowlisted address open.
  EXPECT_TRUE(MetricIs(3, "halvex_fleet_blocks_ignored_total{reason=\"allowlisted\"}", 1));
  EXPECT_GE(Metric(3, "halvex_fleet_blocks_applied_total{kind=\"block\"}"), 1);
  EXPECT_TRUE(MetricIs(3, "halvex_fleet_blocks_applied_total{kind=\"unblock\"}", 1));

  // Host 3 down: one block that outlives its absence, one that does not.
  EXPECT_EQ(agents_[2].StopHost(SIGTERM), 0);
  ASSERT_EQ(Command(1, {"block", Attacker(3), "--for", "600"}).status, 0);
  ASSERT_EQ(Command(1, {"block", Attacker(4), "--for", "2"}).status, 0);
  EXPECT_TRUE(Refused(Attacker(3), {1, 2}));
  EXPECT_TRUE(LetIn(Attacker(4), {1, 2}));  // ran out
  StartHost(3);
  EXPECT_TRUE(Refused(Attacker(3), {3}));
  EXPECT_TRUE(Logged(3, "fleet block " + Attacker(3) + " from host-1 for "));
  EXPECT_TRUE(LetIn(Attacker(4), {3}));
  const std::string output = agents_[2].HostOutput();
  const std::string line = "fleet block " + Attacker(3) + " from host-1 for ";
  const size_t at = output.find(line);
  ASSERT_NE(at, std::string::npos) << output;
  // The remaining time, not the block's whole time.
  EXPECT_LT(std::stoll(output.substr(at + line.size())), 600) << output.substr(at, 120);
  EXPECT_EQ(output.find("fleet block " + Attacker(4)), std::string::npos) << output;

  // The counters: host 2 published its one unblock (not the --local one)
  // and applied host 1's blocks; host 1 sent its four blocks (the short one
  // only when it was still running when host 1 looked) and took host 2's
  // unblock.
  EXPECT_TRUE(MetricIs(2, "halvex_fleet_blocks_published_total", 1));
  EXPECT_GE(Metric(2, "halvex_fleet_blocks_applied_total{kind=\"block\"}"), 3);
  EXPECT_GE(Metric(2, "halvex_fleet_blocks_received_total"), 3);
  EXPECT_EQ(Metric(2, "halvex_fleet_blocks_connected"), 1);
  const double published = Metric(1, "halvex_fleet_blocks_published_total");
  EXPECT_TRUE(published == 3 || published == 4) << published;
  EXPECT_TRUE(MetricIs(1, "halvex_fleet_blocks_applied_total{kind=\"unblock\"}", 1));
  // The restarted host 3 read what it missed: one block applied, the other
  // one skipped as expired if host 1 sent it.
  EXPECT_TRUE(MetricIs(3, "halvex_fleet_blocks_ignored_total{reason=\"expired\"}", published - 3));
  EXPECT_TRUE(StatusShows(2, "fleet blocks: connected, 1 published, "));

  // The fleet view shows the blocks and unblocks as they travelled.
  const host_test::Outcome view = Command(1, {"events", "--from", url_, "--durable", "view"});
  EXPECT_EQ(view.status, 0) << view.err;
  EXPECT_NE(view.out.find("host-1 fleet block " + Attacker(0) + " until "), std::string::npos)
      << view.out;
  EXPECT_NE(view.out.find("host-2 fleet unblock " + Attacker(0) + " (unblock "), std::string::npos)
      << view.out;
  EXPECT_EQ(view.err.find("not a recorded row"), std::string::npos) << view.err;
}

TEST_F(FleetBlocks, ABlockFromAHostNotTrustedIsIgnoredAndReported) {
  // The origin claimed; the subject says who sent it.
  FleetBlockMessage m = BlockOf(Attacker(2), "host-1");
  m.reason = "forged";
  std::string why;
  Publisher publisher(LocalUrls(), "");
  auto publish = [&](const std::string& subject, const FleetBlockMessage& message) {
    EXPECT_EQ(publisher.Publish(subject, message), NATS_OK);
  };
  publish(host::forwarding::FleetBlocksSubject("intruder"), m);
  publish(host::forwarding::FleetBlocksSubject("host-3"), m);
  // From a trusted host, but wider than the fleet's limit, then more
  // messages than its rate allows.
  FleetBlockMessage wide = m;
  wide.origin_host = "host-3";
  ASSERT_TRUE(host::enforcement::ParseCidr("10.210.0.0/16", &wide.range, &why));
  publish(host::forwarding::FleetBlocksSubject("host-3"), wide);
  FleetBlockMessage unblock = wide;
  unblock.unblock = true;
  unblock.until = 0;
  ASSERT_TRUE(host::enforcement::ParseRange("192.0.2.1", &unblock.range, &why));
  for (int i = 0; i < kRate + 5; ++i) {
    unblock.origin_event = "unblock " + std::to_string(i);
    publish(host::forwarding::FleetBlocksSubject("host-3"), unblock);
  }
  EXPECT_TRUE(Logged(2, "from intruder ignored: the host is not in fleet_trust"));
  EXPECT_TRUE(Logged(2, "from host-3 ignored: the message claims the origin \"host-1\""));
  EXPECT_TRUE(Logged(2, "block 10.210.0.0-10.210.255.255 from host-3 ignored: wider than a /24"));
  EXPECT_TRUE(Logged(2, "from host-3 ignored: more than " + std::to_string(kRate) +
                            " messages from it in a minute"));
  EXPECT_TRUE(LetIn(Attacker(2), {1, 2}));
  // Every message read and counted once, under its reason.
  EXPECT_TRUE(MetricIs(2, "halvex_fleet_blocks_received_total", 3 + kRate + 5));
  for (const char* reason : {"untrusted", "forged", "too_wide"})
    EXPECT_EQ(
        Metric(2, std::string("halvex_fleet_blocks_ignored_total{reason=\"") + reason + "\"}"), 1)
        << reason;
  const double rate = Metric(2, "halvex_fleet_blocks_ignored_total{reason=\"rate\"}");
  EXPECT_GE(rate, 1);
  EXPECT_EQ(rate + Metric(2, "halvex_fleet_blocks_applied_total{kind=\"unblock\"}"), kRate + 5);
  EXPECT_EQ(Metric(2, "halvex_fleet_blocks_applied_total{kind=\"block\"}"), 0);
  EXPECT_TRUE(StatusShows(2, " ignored (1 forged, "));
}

// The same fleet on a three-node JetStream cluster, the stream and the
// hosts' consumers with three replicas: blocks and unblocks go on reaching
// every host after the stream's leader is killed.
class FleetBlocksOnACluster : public FleetBlocks {
 protected:
  void StartServers() override {
    const int ports[3] = {FreePort(), FreePort(), FreePort()};
    for (int n = 0; n < 3; ++n) {
      std::vector<int> routes;
      for (int m = 0; m < 3; ++m)
        if (m != n) routes.push_back(ports[m]);
      servers_.push_back(std::make_unique<NatsServer>(
          "node" + std::to_string(n), agents_[0].root() + "/nats" + std::to_string(n), ports[n],
          routes));
    }
    for (auto& server : servers_) ASSERT_NO_FATAL_FAILURE(Serve(server.get()));
    // The hosts start once the cluster has a JetStream leader: before, each
    // of their requests would wait out its whole timeout.
    ASSERT_TRUE(WaitFor(seconds(60), [&] { return JetStreamAnswers(LocalUrls()); }))
        << "the cluster's JetStream does not answer";
  }
  std::vector<std::string> HostExtra(int /*i*/) override { return {"--replicas", "3"}; }
};

TEST_F(FleetBlocksOnACluster, BlocksAndUnblocksReachEveryHostAcrossALeaderLoss) {
  ASSERT_EQ(Command(1, {"block", Attacker(0), "--for", "600"}).status, 0);
  EXPECT_TRUE(Refused(Attacker(0), {1, 2, 3}));

  const std::string leader = StreamLeader(LocalUrls());
  bool killed = false;
  for (auto& server : servers_) {
    if (server->name() == leader) {
      server->Kill();
      killed = true;
    }
  }
  ASSERT_TRUE(killed) << "no stream leader found (\"" << leader << "\")";
  ASSERT_EQ(Command(2, {"unblock", Attacker(0)}).status, 0);
  EXPECT_TRUE(LetIn(Attacker(0), {1, 2, 3}));
  ASSERT_EQ(Command(3, {"block", Attacker(3), "--for", "600"}).status, 0);
  EXPECT_TRUE(Refused(Attacker(3), {1, 2, 3}));
  EXPECT_NE(StreamLeader(LocalUrls()), leader);
}

// The fleet with the server's accounts of README ("A fleet that defends
// together"): one account for the fleet, a user per host that may publish
// only halvex.<its host id>.> and the JetStream API and acknowledgements,
// and subscribe only to its inboxes.
class FleetBlocksWithAccounts : public FleetBlocks {
 protected:
  void StartServers() override {
    std::string users;
    for (int i = 1; i <= 3; ++i) {
      const std::string id = "host-" + std::to_string(i);
      users += "      { user: " + id + ", password: \"secret-" + id +
               "\"\n        permissions { publish { allow: [\"halvex." + id +
               ".>\", \"$JS.API.>\", \"$JS.ACK.>\"] }\n"
               "                      subscribe { allow: [\"_INBOX.>\"] } } }\n";
      std::ofstream(UserFile(i)) << id << "\nsecret-" << id << "\n";
      chmod(UserFile(i).c_str(), 0600);
    }
    const std::string config = agents_[0].root() + "/fleet.conf";
    std::ofstream(config) << "accounts {\n  FLEET {\n    jetstream: enabled\n    users = [\n"
                          << users << "    ]\n  }\n}\n";
    servers_.push_back(std::make_unique<NatsServer>("fleet", agents_[0].root() + "/nats"));
    servers_.back()->AddArguments({"-c", config});
    ASSERT_NO_FATAL_FAILURE(Serve(servers_.back().get()));
  }
  std::vector<std::string> HostExtra(int i) override { return {"--user-file", UserFile(i)}; }
  std::string UserFile(int i) const {
    return agents_[0].root() + "/host-" + std::to_string(i) + ".user";
  }
};

TEST_F(FleetBlocksWithAccounts, AHostMayPublishOnlyOnItsOwnSubjects) {
  // The hosts' permissions carry the whole path: the stream, the rows, the
  // block, the consumers and their acknowledgements.
  ASSERT_EQ(Command(1, {"block", Attacker(0), "--for", "600"}).status, 0);
  EXPECT_TRUE(Refused(Attacker(0), {1, 2, 3}));

  // With host 2's user, a block under host 1's name: the server refuses it.
  const FleetBlockMessage m = BlockOf(Attacker(2), "host-1");
  Publisher host2(LocalUrls(), UserFile(2));
  EXPECT_NE(host2.Publish(host::forwarding::FleetBlocksSubject("host-1"), m), NATS_OK);
  EXPECT_TRUE(WaitFor(seconds(30), [&] {
    const char* text = nullptr;
    return natsConnection_GetLastError(host2.connection(), &text) == NATS_NOT_PERMITTED;
  }));
  // Its own subject is open to it: the hosts take the message and see
  // through the claimed origin.
  EXPECT_EQ(host2.Publish(host::forwarding::FleetBlocksSubject("host-2"), m), NATS_OK);
  EXPECT_TRUE(MetricIs(3, "halvex_fleet_blocks_ignored_total{reason=\"forged\"}", 1));
  EXPECT_TRUE(MetricIs(3, "halvex_fleet_blocks_received_total", 2));
  EXPECT_TRUE(LetIn(Attacker(2), {1, 3}));
}

}  // namespace
