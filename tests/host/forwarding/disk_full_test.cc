// A database on a full file system: the host loses no row. The receivers
// wait while the database cannot take rows (the queue holds the records), a
// line says so, the metrics show it, and once space returns every row is
// recorded and forwarded, the acknowledged seq stored with them. The file
// system is a small tmpfs in a mount namespace of this test process (root
// needed; the host inherits it).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/forwarding/fleet_test_env.h"
#include "tests/support/host_sandbox.h"

using namespace fleet_test;
using std::chrono::seconds;

namespace {

// A tmpfs of `size` at `dir`, seen by this process and its children only.
::testing::AssertionResult MountSmallFileSystem(const std::string& dir, const char* size) {
  std::filesystem::create_directories(dir);
  if (unshare(CLONE_NEWNS) != 0)
    return ::testing::AssertionFailure()
           << "unshare(CLONE_NEWNS): " << std::strerror(errno) << " (the test needs root)";
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return ::testing::AssertionFailure() << "mount --make-rprivate /: " << std::strerror(errno);
  const std::string options = std::string("size=") + size;
  if (mount("none", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return ::testing::AssertionFailure() << "mount tmpfs: " << std::strerror(errno);
  return ::testing::AssertionSuccess();
}

// Fills the file system of `path` with the file `path`; the bytes written.
int64_t Fill(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::vector<char> block(64 * 1024, 'x');
  int64_t total = 0;
  for (;;) {
    const ssize_t n = write(fd, block.data(), block.size());
    if (n <= 0) break;
    total += n;
  }
  close(fd);
  return total;
}

TEST(DiskFull, RowsWaitForSpaceAndNoneIsLost) {
  constexpr int kRecords = 2000;
  constexpr int kRows = 2 * kRecords;  // the web event and the cloud centre's copy
  Agent agent;
  const std::string small = agent.root() + "/small";
  ASSERT_TRUE(MountSmallFileSystem(small, "16m"));
  NatsServer server("full", agent.root() + "/nats");
  ASSERT_TRUE(server.Start());
  agent.UseDatabase(small + "/agent.db");
  const int port = FreePort();
  agent.StartHost({"--forward", server.url(), "--host-id", "full-host", "--metrics-listen",
                   "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(WaitFor(seconds(60), [&] {
    return host_test::MetricSample(host_test::ScrapeMetrics(port),
                                   "halvex_recorder_write_blocked") == 0;
  })) << agent.HostOutput();
  ASSERT_GT(Fill(small + "/filler"), 0);

  agent.StartWriter(0, kRecords);
  std::string metrics;
  ASSERT_TRUE(WaitFor(seconds(60),
                      [&] {
                        metrics = host_test::ScrapeMetrics(port);
                        return host_test::MetricSample(metrics, "halvex_recorder_write_blocked") ==
                               1;
                      }))
      << metrics << agent.HostOutput();
  EXPECT_TRUE(WaitFor(seconds(60), [&] {
    return agent.HostOutput().find("the database cannot take rows") != std::string::npos;
  })) << agent.HostOutput();

  std::filesystem::remove(small + "/filler");
  ASSERT_TRUE(agent.WaitForWriter());
  ASSERT_TRUE(Settled(agent.db(), kRows, seconds(120))) << agent.HostOutput();
  metrics = host_test::ScrapeMetrics(port);
  EXPECT_EQ(host_test::MetricSample(metrics, "halvex_recorder_write_blocked"), 0) << metrics;
  EXPECT_GT(host_test::MetricSample(metrics, "halvex_recorder_write_retries_total"), 0) << metrics;
  EXPECT_EQ(agent.StopHost(SIGTERM), 0);
  const std::string output = agent.HostOutput();
  EXPECT_NE(output.find("the database takes rows again"), std::string::npos) << output;
  EXPECT_EQ(output.find("rows could not be recorded"), std::string::npos) << output;
  const auto rows = LocalRows(agent.db());
  EXPECT_EQ(rows.size(), static_cast<size_t>(kRows));
  EXPECT_TRUE(StreamHoldsExactly(ReadStream({server.url()}), {{"full-host", rows}}, false));
}

}  // namespace
