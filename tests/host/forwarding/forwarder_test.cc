// Forwarding end to end: records written into the module's web queue by the
// real queue-writer, agent-host recording them and forwarding the rows to a
// real nats-server (JetStream on, free loopback ports, its own store), and
// the stream read back and compared with the host's database: every row once,
// in seq order per host, with its content. The faults: the server killed and
// started again mid-flood, the host killed with SIGKILL mid-forwarding, the
// stream leader of a three-node cluster killed.
//
// The module reads its queues under their real names, hence the folder's
// USES_MODULE_QUEUES marker.
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nats/nats.h>

#include "host/forwarding/event_message.h"
#include "host/forwarding/forward_settings.h"
#include "host/forwarding/nats_link.h"
#include "tests/host/forwarding/fleet_test_env.h"
#include "tests/support/host_sandbox.h"

using namespace fleet_test;
using std::chrono::seconds;

namespace {

// Two web rows per record (the web event and the cloud centre's copy).
constexpr int kRowsPerRecord = 2;

// What the last run of a host did not store again: the rows it found in the
// stream at its start plus the messages the stream dropped as duplicates
// (from its log).
int64_t NotSentAgain(const std::string& output) {
  int64_t total = 0;
  const size_t dropped = output.rfind(" already in the stream)");
  if (dropped != std::string::npos) {
    const size_t open = output.rfind('(', dropped);
    total += std::stoll(output.substr(open + 1, dropped - open - 1));
  }
  const std::string found = " rows after the stored seq ";
  const size_t at = output.rfind(found);
  const size_t run = output.rfind("starting (PID");
  if (at != std::string::npos && (run == std::string::npos || at > run)) {
    const size_t line = output.rfind('\n', at);
    const size_t number = output.find_last_of(' ', output.find(found, line + 1) - 1);
    total += std::stoll(output.substr(number + 1));
  }
  return total;
}

// The stream's messages whose row seq is above `seq` (a test failure for an
// id that names no seq).
int64_t MessagesBeyond(const std::vector<StreamMessage>& messages, int64_t seq) {
  int64_t beyond = 0;
  for (const StreamMessage& message : messages) {
    int64_t row = 0;
    EXPECT_TRUE(host::forwarding::SeqOfMessageId(message.id.substr(message.id.find(':')), &row))
        << message.id;
    beyond += row > seq;
  }
  return beyond;
}

class Forwarding : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = agent_.root() + "/nats";
    server_ = std::make_unique<NatsServer>("single", store_);
    // The server's monitoring endpoint: counts of its own.
    monitor_port_ = FreePort();
    ASSERT_GT(monitor_port_, 0);
    server_->AddArguments({"-m", std::to_string(monitor_port_)});
    ASSERT_TRUE(server_->Start());
  }
  std::vector<std::string> urls() const { return {server_->url()}; }
  void StartHost(const std::string& host_id) {
    agent_.StartHost({"--forward", server_->url(), "--host-id", host_id});
  }
  // Waits until the stream holds `count` messages; false after `limit`.
  bool StreamReaches(int64_t count, seconds limit) {
    return WaitFor(limit, [&] { return StreamCount(urls()) >= count; });
  }
  bool AllAcknowledged(size_t count, seconds limit) { return Settled(agent_.db(), count, limit); }

  Agent agent_;
  int monitor_port_ = 0;
  std::string store_;
  std::unique_ptr<NatsServer> server_;
};

TEST_F(Forwarding, AFloodOfFiftyThousandRecordsReachesTheStreamOnceAndInOrder) {
  constexpr int kRecords = 50000;
  StartHost("flood-host");
  agent_.StartWriter(0, kRecords);
  ASSERT_TRUE(agent_.WaitForWriter());
  ASSERT_TRUE(AllAcknowledged(kRecords * kRowsPerRecord, seconds(120)));
  EXPECT_EQ(agent_.StopHost(SIGTERM), 0);

  const auto rows = LocalRows(agent_.db());
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRecords * kRowsPerRecord));
  EXPECT_TRUE(StreamHoldsExactly(ReadStream(urls()), {{"flood-host", rows}}, true));
}

// After a fault the stream holds every row once, but a stretch sent again
// may follow rows sent after it: these tests check the rows, not their order.
TEST_F(Forwarding, TheServerKilledMidFloodLosesAndDoublesNothing) {
  constexpr int kRecords = 10000;  // before the kill, and as many while the server is away
  StartHost("restart-host");
  agent_.StartWriter(0, kRecords);
  ASSERT_TRUE(StreamReaches(2000, seconds(60)));
  server_->Kill();
  ASSERT_TRUE(agent_.WaitForWriter());
  // The host goes on recording while the server is away.
  agent_.StartWriter(kRecords, kRecords);
  ASSERT_TRUE(agent_.WaitForWriter());
  ASSERT_TRUE(WaitFor(seconds(60), [&] {
    return LocalRows(agent_.db()).size() >= static_cast<size_t>(2 * kRecords * kRowsPerRecord);
  }));
  ASSERT_TRUE(server_->Start());
  ASSERT_TRUE(AllAcknowledged(2 * kRecords * kRowsPerRecord, seconds(120)));
  EXPECT_EQ(agent_.StopHost(SIGTERM), 0);

  EXPECT_TRUE(
      StreamHoldsExactly(ReadStream(urls()), {{"restart-host", LocalRows(agent_.db())}}, false));
}

// What an administrator sees of forwarding: `agent-host status` and the
// metrics show the lag growing while the server is away and back to 0 once
// it returned.
TEST_F(Forwarding, StatusAndMetricsShowTheLagWhileTheServerIsAway) {
  constexpr int kRecords = 500;
  constexpr int kRows = kRecords * kRowsPerRecord;
  const int port = FreePort();
  ASSERT_GT(port, 0);
  agent_.StartHost({"--forward", server_->url(), "--host-id", "lag-host", "--metrics-listen",
                    "127.0.0.1:" + std::to_string(port)});
  std::string status, metrics;
  // Both views agree on the lag and the connection, seen at about once.
  auto shows = [&](const std::string& connection, int64_t lag) {
    status = agent_.Status();
    metrics = host_test::ScrapeMetrics(port);
    return status.find("forwarding: " + connection) != std::string::npos &&
           status.find(", " + std::to_string(lag) + " rows waiting for the stream") !=
               std::string::npos &&
           host_test::MetricSample(metrics, "halvex_forward_lag_rows") == lag &&
           host_test::MetricSample(metrics, "halvex_forward_connected") ==
               (connection == "connected" ? 1 : 0);
  };
  agent_.StartWriter(0, kRecords);
  ASSERT_TRUE(agent_.WaitForWriter());
  ASSERT_TRUE(AllAcknowledged(kRows, seconds(60)));
  ASSERT_TRUE(WaitFor(seconds(30), [&] { return shows("connected", 0); })) << status << metrics;
  EXPECT_NE(status.find("rows up to seq " + std::to_string(AcknowledgedSeq(agent_.db())) +
                        " acknowledged"),
            std::string::npos)
      << status;
  EXPECT_GE(host_test::MetricSample(metrics, "halvex_forward_messages_acknowledged_total"), kRows)
      << metrics;
  EXPECT_GE(host_test::MetricSample(metrics, "halvex_forward_messages_published_total"), kRows)
      << metrics;

  server_->Kill();
  agent_.StartWriter(kRecords, kRecords);
  ASSERT_TRUE(agent_.WaitForWriter());
  ASSERT_TRUE(WaitFor(seconds(30), [&] { return shows("not connected (last error: ", kRows); }))
      << status << metrics;
  EXPECT_NE(status.find("(the oldest recorded "), std::string::npos) << status;
  EXPECT_GE(host_test::MetricSample(metrics, "halvex_forward_oldest_unacknowledged_age_seconds"), 0)
      << metrics;

  ASSERT_TRUE(server_->Start());
  ASSERT_TRUE(WaitFor(seconds(60), [&] { return shows("connected", 0); })) << status << metrics;
  EXPECT_EQ(host_test::MetricSample(metrics, "halvex_forward_oldest_unacknowledged_age_seconds"), 0)
      << metrics;
  EXPECT_GE(host_test::MetricSample(metrics, "halvex_forward_messages_acknowledged_total"),
            2 * kRows)
      << metrics;
  EXPECT_EQ(agent_.StopHost(SIGTERM), 0);
  EXPECT_EQ(StreamCount(urls()), 2 * kRows);
}

TEST_F(Forwarding, AHostKilledMidForwardingResumesFromTheAcknowledgedSeq) {
  constexpr int kRecords = 20000;
  StartHost("killed-host");
  agent_.StartWriter(0, kRecords);
  ASSERT_TRUE(StreamReaches(4000, seconds(60)));
  agent_.StopHost(SIGKILL);
  const int64_t acknowledged = AcknowledgedSeq(agent_.db());
  const int64_t in_stream = StreamCount(urls());
  // Only what the stream holds may have been acknowledged.
  EXPECT_GT(acknowledged, 0);
  EXPECT_LE(acknowledged, LocalRows(agent_.db()).back().seq);

  StartHost("killed-host");
  ASSERT_TRUE(agent_.WaitForWriter());
  // Records the module had taken from the queue and not yet handed over
  // died with the host: the database, not the record count, is the measure.
  ASSERT_TRUE(AllAcknowledged(0, seconds(120)));
  EXPECT_EQ(agent_.StopHost(SIGTERM), 0);
  EXPECT_GE(StreamCount(urls()), in_stream);
  EXPECT_TRUE(
      StreamHoldsExactly(ReadStream(urls()), {{"killed-host", LocalRows(agent_.db())}}, false));
}

// The acknowledged seq is stored as it moves: what a killed host sends again
// is bounded by its window and the recorder's batches, not by how long the
// forwarder took between two saves.
TEST_F(Forwarding, AKilledHostSendsAtMostAboutAWindowAgain) {
  constexpr int kRecords = 20000;
  constexpr int kWindow = 256;
  // In the stream but not yet acknowledged (the window), acknowledged but
  // handed to the recorder's writer after it took its batch (two batches of
  // at most 1024 rows), and one chunk of room taken at once.
  constexpr int64_t kBound = kWindow + 2 * 1024 + 64;
  const std::vector<std::string> args = {"--forward",        server_->url(),
                                         "--host-id",        "window-host",
                                         "--forward-window", std::to_string(kWindow)};
  agent_.StartHost(args);
  agent_.StartWriter(0, kRecords);
  ASSERT_TRUE(StreamReaches(8000, seconds(60)));
  agent_.StopHost(SIGKILL);
  const int64_t acknowledged = AcknowledgedSeq(agent_.db());
  const int64_t beyond = MessagesBeyond(ReadStream(urls()), acknowledged);
  EXPECT_LE(beyond, kBound) << "acknowledged seq " << acknowledged;

  agent_.StartHost(args);
  ASSERT_TRUE(agent_.WaitForWriter());
  ASSERT_TRUE(AllAcknowledged(0, seconds(120)));
  EXPECT_EQ(agent_.StopHost(SIGTERM), 0);
  // Every message beyond the stored seq was found in the stream at the
  // start or went out again and was dropped (a retry under load may add a
  // few more).
  EXPECT_GE(NotSentAgain(agent_.HostOutput()), beyond) << agent_.HostOutput();
  EXPECT_TRUE(
      StreamHoldsExactly(ReadStream(urls()), {{"window-host", LocalRows(agent_.db())}}, false));
}

// Back after the stream's duplicate window: what the killed host had in
// flight is in the stream, and the stream would no longer drop it. The host
// looks first and sends only what is missing.
TEST_F(Forwarding, AHostBackAfterTheDuplicateWindowStoresNothingTwice) {
  constexpr int kRecords = 20000;
  {
    // The stream made here with a duplicate window of one second (the host
    // leaves an existing stream as it is).
    host::forwarding::ForwardSettings settings;
    settings.servers = urls();
    natsConnection* nc = nullptr;
    jsCtx* js = nullptr;
    std::string error;
    ASSERT_TRUE(host::forwarding::Connect(settings, "test", &nc, &error)) << error;
    ASSERT_TRUE(host::forwarding::OpenJetStream(nc, 5000, nullptr, nullptr, &js, &error)) << error;
    const char* subjects[] = {"halvex.>"};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    config.Name = host::forwarding::kStreamName;
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    config.Duplicates = 1000000000LL;
    jsStreamInfo* info = nullptr;
    EXPECT_EQ(js_AddStream(&info, js, &config, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(info);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
  const std::vector<std::string> args = {"--forward", server_->url(),     "--host-id",
                                         "late-host", "--forward-window", "4096"};
  agent_.StartHost(args);
  agent_.StartWriter(0, kRecords);
  ASSERT_TRUE(StreamReaches(8000, seconds(60)));
  agent_.StopHost(SIGKILL);
  const int64_t acknowledged = AcknowledgedSeq(agent_.db());
  // Whether the kill left rows in the stream beyond the stored seq depends
  // on where it fell (the seq is stored as it moves); only then has the
  // host anything to find. Either way nothing may be stored twice.
  const int64_t beyond = MessagesBeyond(ReadStream(urls()), acknowledged);
  // The window passes (longer only makes the check stricter).
  struct timespec pause = {2, 0};
  nanosleep(&pause, nullptr);

  agent_.StartHost(args);
  ASSERT_TRUE(agent_.WaitForWriter());
  ASSERT_TRUE(AllAcknowledged(0, seconds(120)));
  EXPECT_EQ(agent_.StopHost(SIGTERM), 0);
  const std::string output = agent_.HostOutput();
  if (beyond > 0) {
    EXPECT_NE(output.find(" rows after the stored seq " + std::to_string(acknowledged) +
                          " are in the stream already"),
              std::string::npos)
        << output;
  }
  const std::vector<host::RecordedRow> rows = LocalRows(agent_.db());
  EXPECT_TRUE(StreamHoldsExactly(ReadStream(urls()), {{"late-host", rows}}, false));
  // The server's own count: as many messages as rows, stored under seqs
  // 1..N with none deleted (a message stored twice would be one more).
  const MonitoredStream stream = StreamOnMonitor(monitor_port_);
  EXPECT_EQ(stream.messages, static_cast<int64_t>(rows.size()));
  EXPECT_EQ(stream.first_seq, 1);
  EXPECT_EQ(stream.last_seq, static_cast<int64_t>(rows.size()));
  EXPECT_EQ(stream.num_deleted, 0);
}

TEST_F(Forwarding, RowsSentAgainAreDroppedByTheStream) {
  constexpr int kRecords = 500;
  StartHost("resend-host");
  agent_.StartWriter(0, kRecords);
  ASSERT_TRUE(agent_.WaitForWriter());
  ASSERT_TRUE(AllAcknowledged(kRecords * kRowsPerRecord, seconds(60)));
  EXPECT_EQ(agent_.StopHost(SIGTERM), 0);

  // As if no acknowledgement had been stored: everything goes out again.
  SetAcknowledgedSeq(agent_.db(), 0);
  StartHost("resend-host");
  ASSERT_TRUE(AllAcknowledged(kRecords * kRowsPerRecord, seconds(60)));
  EXPECT_EQ(agent_.StopHost(SIGTERM), 0);
  EXPECT_EQ(StreamCount(urls()), kRecords * kRowsPerRecord);
  // Each either found in the stream at the start or sent and dropped by it.
  EXPECT_EQ(NotSentAgain(agent_.HostOutput()), kRecords * kRowsPerRecord) << agent_.HostOutput();
  EXPECT_TRUE(
      StreamHoldsExactly(ReadStream(urls()), {{"resend-host", LocalRows(agent_.db())}}, true));
}

TEST(ForwardingCluster, TheStreamLeaderKilledMidFloodLosesNothing) {
  constexpr int kRecords = 20000;
  Agent agent;
  const int cluster_ports[3] = {FreePort(), FreePort(), FreePort()};
  std::vector<std::unique_ptr<NatsServer>> nodes;
  for (int i = 0; i < 3; ++i) {
    std::vector<int> routes;
    for (int j = 0; j < 3; ++j)
      if (j != i) routes.push_back(cluster_ports[j]);
    nodes.push_back(std::make_unique<NatsServer>("node" + std::to_string(i),
                                                 agent.root() + "/nats" + std::to_string(i),
                                                 cluster_ports[i], routes));
  }
  for (auto& node : nodes) ASSERT_TRUE(node->Start());
  std::vector<std::string> urls;
  std::string forward;
  for (auto& node : nodes) {
    urls.push_back(node->url());
    forward += (forward.empty() ? "" : ",") + node->url();
  }
  agent.StartHost({"--forward", forward, "--host-id", "cluster-host", "--replicas", "3"});
  agent.StartWriter(0, kRecords);
  ASSERT_TRUE(WaitFor(seconds(60), [&] { return StreamCount(urls) >= 4000; }));
  const std::string leader = StreamLeader(urls);
  bool killed = false;
  for (auto& node : nodes) {
    if (node->name() == leader) {
      node->Kill();
      killed = true;
    }
  }
  ASSERT_TRUE(killed) << "no stream leader found (\"" << leader << "\")";
  std::vector<std::string> survivors;
  for (auto& node : nodes)
    if (node->running()) survivors.push_back(node->url());

  ASSERT_TRUE(agent.WaitForWriter());
  ASSERT_TRUE(Settled(agent.db(), kRecords * kRowsPerRecord, seconds(120)));
  EXPECT_EQ(agent.StopHost(SIGTERM), 0);
  EXPECT_NE(StreamLeader(survivors), leader);
  EXPECT_TRUE(
      StreamHoldsExactly(ReadStream(survivors), {{"cluster-host", LocalRows(agent.db())}}, false));
}

}  // namespace
