// The running host's figures as an administrator sees them, during a flood
// through the real queue-writer: the Prometheus endpoint's counters move as
// the records do and end at the records written, and `agent-host status`
// shows the running host, then none once it stopped.
#include "host/monitor/host_monitor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/host_sandbox.h"

namespace {

using namespace host_test;

const char kWeb[] = "WebLogMessageQueue_V2";

TEST(HostMonitor, MetricsAndStatusFollowAFlood) {
  const int kRecords = 20000;
  Sandbox box;
  RemoveQueues();
  ASSERT_TRUE(BuildLocationTables(box));
  // Two halves, the second written once the host has taken the first: the
  // counter is seen between them whatever the machine's speed.
  for (int half = 0; half < 2; ++half) {
    std::ofstream file(box.root + "/web" + std::to_string(half) + ".jsonl", std::ios::binary);
    for (int i = half * kRecords / 2; i < (half + 1) * kRecords / 2; ++i)
      file << WebRecord(i) << "\n";
  }
  const std::string run_dir = box.root + "/run";  // HostArgs's
  const int port = FreePort();
  ASSERT_GT(port, 0);
  Child host = StartChild(HostArgs(box, {"--warning-mask", "0", "--metrics-listen",
                                         "127.0.0.1:" + std::to_string(port)}),
                          box.env(), box.root);
  KillOnExit guard{host.pid};

  const std::string taken = std::string("halvex_queue_records_taken_total{queue=\"") + kWeb + "\"}";
  const std::string rows = "halvex_recorder_rows_total{table=\"web_events\"}";
  const std::string histogram_count =
      std::string("halvex_record_processing_seconds_count{queue=\"") + kWeb + "\"}";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  while ((text = ScrapeMetrics(port)).empty() || MetricSample(text, taken) < 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "no metrics on port " << port << ": " << ReadFile(host.base + ".err");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(MetricSample(text, taken), 0) << text;
  // The host publishes its status once it runs (after init).
  const std::vector<std::string> status_args = {kAgentHost, "status", "--run-dir",
                                                run_dir,    "--db",   box.db};
  while (RunChild(status_args, {}, box.root).status != 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadFile(host.base + ".err");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The flood, in its two halves; the writer waits while the queue is full.
  // Each half's count shows in the scrapes (0, then half, then all).
  for (int half = 0; half < 2; ++half) {
    Child writer = StartChild(
        {kQueueWriter, "--wait", "web", box.root + "/web" + std::to_string(half) + ".jsonl"},
        box.env(), box.root);
    const double want = (half + 1) * kRecords / 2;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (MetricSample(text = ScrapeMetrics(port), taken) < want) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(MetricSample(text, taken), want) << text;
    EXPECT_EQ(WaitChild(writer).status, 0);
    if (half == 0) {
      // Between the halves: status shows the running host and its queue.
      Outcome status = RunChild(status_args, {}, box.root);
      EXPECT_EQ(status.status, 0) << status.out << status.err;
      EXPECT_NE(status.out.find("running, PID " + std::to_string(host.pid)), std::string::npos)
          << status.out;
      EXPECT_TRUE(std::regex_search(status.out, std::regex(std::string(kWeb) + " +[0-9]+ +0 ")))
          << status.out;
      EXPECT_TRUE(std::regex_search(status.out, std::regex("\nweb_events +[0-9]+ +[0-9]+\n")))
          << status.out;
    }
  }
  EXPECT_EQ(MetricSample(text, taken), kRecords) << text;
  EXPECT_EQ(MetricSample(text, histogram_count), kRecords) << text;
  // Every record became a row: wait for the writer's last batch.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (MetricSample(text = ScrapeMetrics(port), rows) < kRecords) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(MetricSample(text, rows), kRecords) << text;
  // status counts the rows of the last minute and hour from what the host
  // publishes (no walk over the database), and says enforcement is off.
  const std::regex recent("\nweb_events +" + std::to_string(kRecords) + " +" +
                          std::to_string(kRecords) + "\n");
  Outcome recent_status;
  while (!std::regex_search((recent_status = RunChild(status_args, {}, box.root)).out, recent)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << recent_status.out << recent_status.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(recent_status.out.find("enforcement: off"), std::string::npos) << recent_status.out;
  EXPECT_NE(recent_status.out.find("blocks: 0 active, 0 failed"), std::string::npos)
      << recent_status.out;
  EXPECT_NE(recent_status.out.find("the counts are this run's"), std::string::npos)
      << recent_status.out;
  EXPECT_NE(recent_status.out.find("\nlogin-feed: "), std::string::npos) << recent_status.out;
  EXPECT_EQ(MetricSample(text, "halvex_blocks_active"), 0) << text;  // let-through records only
  EXPECT_EQ(
      MetricSample(text, std::string("halvex_queue_waiting_records{queue=\"") + kWeb + "\"}") >= 0,
      true)
      << text;

  kill(host.pid, SIGTERM);
  guard.pid = -1;
  Outcome stopped = WaitChild(host);
  RemoveQueues();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  Outcome status = RunChild(status_args, {}, box.root);
  EXPECT_EQ(status.status, 3) << status.out;
  EXPECT_NE(status.out.find("not running"), std::string::npos) << status.out;
}

}  // namespace
