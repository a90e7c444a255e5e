// Blocks that take effect, with real packets: agent-host runs with
// --enforce nftables in the server namespace of a NetworkPair, a brute-force
// login record goes into the real login queue through the queue-writer, and
// TCP connections from the client namespace show what the kernel drops.
//
// The host uses the module's real queue names in /dev/shm (this folder holds
// USES_MODULE_QUEUES); each test makes its own namespaces, sandbox and nft
// table.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/network_pair.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/queue_test_env.h"

namespace {

namespace fs = std::filesystem;
using e2e_test::kClientAddress;
using e2e_test::kSecondClientAddress;
using e2e_test::NetworkPair;
using host_test::kAgentHost;
using host_test::kQueueWriter;
using host_test::ReadFile;

std::string BruteForce(const std::string& ip) {
  return "{\"eventId\":1048581,\"ip\":\"" + ip + "\",\"localTimestamp\":1766400200,\"result\":0}";
}

// One column of every ip_controls row as text ("" for NULL), in seq order.
std::vector<std::string> IpControls(const std::string& db, const char* column) {
  std::vector<std::string> out;
  const std::vector<host_test::DbRow> rows = host_test::ReadDatabase(db);
  for (const host_test::DbRow* row : host_test::RowsOf(rows, "ip_controls")) {
    if (row->number.count(column) != 0) {
      out.push_back(std::to_string(row->number.at(column)));
    } else {
      out.push_back(row->text.count(column) != 0 ? row->text.at(column) : "");
    }
  }
  return out;
}

class Enforcement : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kAgentHost)) << kAgentHost << " is not built";
    ASSERT_TRUE(fs::exists(kQueueWriter)) << kQueueWriter << " is not built";
    ASSERT_TRUE(net_.ok()) << net_.error();
    host_test::RemoveQueues();
    // The host and the queue-writer inherit the sandbox's directories.
    for (const auto& [name, value] : box_.env()) setenv(name.c_str(), value.c_str(), 1);
    root_ = box_.root;
    work_ = box_.work;
    db_ = box_.db;
    table_ = "halvex_e2e_" + std::to_string(getpid());
  }
  void TearDown() override {
    StopHost();
    if (HasFailure()) {
      std::fprintf(stderr, "host output:\n%s%s\nblocks:\n%s", ReadFile(root_ + "/host.out").c_str(),
                   ReadFile(root_ + "/host.err").c_str(), Command({"blocks", "--all"}).c_str());
    }
    host_test::RemoveQueues();
  }

  void StartHost(std::vector<std::string> more) {
    std::vector<std::string> argv =
        host_test::HostArgs(box_, {"--enforce", "nftables", "--nft-table", table_});
    argv.insert(argv.end(), more.begin(), more.end());
    // The host logs on standard error; a restart appends to the same file.
    const size_t before = ReadFile(root_ + "/host.err").size();
    host_ = NetworkPair::Start(net_.server(), argv, root_ + "/host.out", root_ + "/host.err");
    ASSERT_GT(host_, 0);
    ASSERT_TRUE(transport_test::WaitFor(
        [&] {
          return ReadFile(root_ + "/host.err").find("init returned", before) != std::string::npos;
        },
        60))
        << "agent-host did not start: " << ReadFile(root_ + "/host.err");
  }
  void StopHost() {
    if (host_ <= 0) return;
    kill(host_, SIGTERM);
    int status = 0;
    waitpid(host_, &status, 0);
    host_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Writes the brute-force record of `ip` with the queue-writer and waits
  // for the host to have answered the block request it causes.
  void Attack(const std::string& ip) {
    const size_t before = fs::exists(db_) ? IpControls(db_, "seq").size() : 0;
    std::ofstream(root_ + "/record") << BruteForce(ip) << "\n";
    ASSERT_EQ(NetworkPair::Run("", {kQueueWriter, "login", root_ + "/record"}), 0);
    ASSERT_TRUE(transport_test::WaitFor([&] { return IpControls(db_, "seq").size() > before; }, 60))
        << "no block request for " << ip;
  }
  // `agent-host <args> --db DB` in the server namespace; its output.
  std::string Command(std::vector<std::string> args, int* status = nullptr) {
    std::vector<std::string> argv = {kAgentHost};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--db", db_});
    const std::string log = root_ + "/command.out";
    fs::remove(log);
    const int rc = NetworkPair::Run(net_.server(), argv, log);
    if (status != nullptr) *status = rc;
    return ReadFile(log);
  }
  // The kernel drops the address once the host's applier has handed the
  // block over (soon after the answer; the wait only guards a hang). A
  // connection that makes no progress for 300 ms counts as dropped.
  bool BlockedSoon(const std::string& ip) {
    return transport_test::WaitFor([&] { return !net_.Connects(ip, 300); }, 60);
  }

  NetworkPair net_;
  host_test::Sandbox box_;
  std::string root_, work_, db_, table_;
  pid_t host_ = -1;
};

TEST_F(Enforcement, BruteForceRecordDropsTheAttackerUntilUnblocked) {
  ASSERT_TRUE(net_.Connects(kClientAddress));
  // Past the block's first second, so that the time left reads below 600 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  StartHost({});
  Attack(kClientAddress);
  EXPECT_TRUE(BlockedSoon(kClientAddress));
  EXPECT_TRUE(net_.Connects(kSecondClientAddress));
  EXPECT_EQ(IpControls(db_, "applied"), (std::vector<std::string>{"1"}));
  EXPECT_EQ(IpControls(db_, "elements"),
            (std::vector<std::string>{std::string(kClientAddress) + " timeout 3600s"}));

  const std::string listed = Command({"blocks"});
  EXPECT_NE(listed.find(kClientAddress), std::string::npos) << listed;
  EXPECT_NE(listed.find("active"), std::string::npos) << listed;
  EXPECT_NE(listed.find("left"), std::string::npos) << listed;

  int status = -1;
  const std::string unblocked =
      Command({"unblock", kClientAddress, "--nft-table", table_}, &status);
  EXPECT_EQ(status, 0) << unblocked;
  EXPECT_TRUE(net_.Connects(kClientAddress));
  EXPECT_NE(Command({"blocks", "--all"}).find("removed"), std::string::npos);
  EXPECT_EQ(Command({"blocks"}), "no active blocks\n");
}

TEST_F(Enforcement, BlockRunsOutAfterItsTimeOut) {
  StartHost({"--block-timeout", "2"});
  Attack(kClientAddress);
  EXPECT_TRUE(BlockedSoon(kClientAddress));
  EXPECT_TRUE(transport_test::WaitFor([&] { return net_.Connects(kClientAddress); }, 60))
      << "still dropped after the block's two seconds";
  const std::string listed = Command({"blocks", "--all"});
  EXPECT_NE(listed.find("expired"), std::string::npos) << listed;
}

TEST_F(Enforcement, AllowlistedAndLoopbackAddressesAreNeverDropped) {
  StartHost({"--allow", std::string(kClientAddress) + "/32"});
  Attack(kClientAddress);
  Attack("127.0.0.2");  // the module sends every loopback address but 127.0.0.1
  // The second client proves the host had time to act on both.
  Attack(kSecondClientAddress);
  EXPECT_TRUE(BlockedSoon(kSecondClientAddress));
  EXPECT_TRUE(net_.Connects(kClientAddress));
  EXPECT_TRUE(net_.Connects("127.0.0.2"));
  EXPECT_EQ(IpControls(db_, "applied"), (std::vector<std::string>{"0", "0", "1"}));
  const std::vector<std::string> reasons = IpControls(db_, "reason");
  ASSERT_EQ(reasons.size(), 3u);
  EXPECT_NE(reasons[0].find("allowlisted (allowed 10.201.0.2/32)"), std::string::npos)
      << reasons[0];
  EXPECT_NE(reasons[1].find("allowlisted (loopback 127.0.0.0/8)"), std::string::npos) << reasons[1];
  const std::string listed = Command({"blocks", "--all"});
  EXPECT_NE(listed.find("allowlisted"), std::string::npos) << listed;
}

TEST_F(Enforcement, RestartAfterTheKernelTableWentPutsTheBlockBack) {
  StartHost({"--block-timeout", "600"});
  Attack(kClientAddress);
  EXPECT_TRUE(BlockedSoon(kClientAddress));
  StopHost();
  // A reboot: the kernel holds nothing any more.
  ASSERT_EQ(NetworkPair::Run(net_.server(), {"nft", "delete", "table", "inet", table_}), 0);
  ASSERT_TRUE(net_.Connects(kClientAddress));
  // Past the block's first second, so that the time left reads below 600 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  StartHost({});
  EXPECT_TRUE(BlockedSoon(kClientAddress));
  const std::string log = root_ + "/set.out";
  NetworkPair::Run(net_.server(), {"nft", "list", "set", "inet", table_, "blocked4"}, log);
  const std::string set = ReadFile(log);
  // The remaining time, not a fresh 600 s or the default hour.
  EXPECT_NE(set.find(std::string(kClientAddress) + " timeout 9m"), std::string::npos) << set;
}

TEST_F(Enforcement, WithoutTheRightsTheHostRefusesToStart) {
  const std::string out = root_ + "/norights.out";
  const int status = NetworkPair::Run(
      net_.server(),
      [&] {
        std::vector<std::string> argv = {"setpriv", "--inh-caps=-net_admin",
                                         "--bounding-set=-net_admin"};
        for (const std::string& a : host_test::HostArgs(
                 box_, {"--enforce", "nftables", "--nft-table", table_, "--exit-when-idle", "100"}))
          argv.push_back(a);
        return argv;
      }(),
      out);
  EXPECT_EQ(status, 1);
  EXPECT_NE(ReadFile(out).find("needs root (or CAP_NET_ADMIN)"), std::string::npos)
      << ReadFile(out);
}

TEST_F(Enforcement, ReloadTakesTheNewAllowlistAndBanTime) {
  StartHost({});
  std::ofstream(box_.config) << "[enforce]\nallow = [\"" << kClientAddress
                             << "/32\"]\nmax_ban_time = 60\n";
  kill(host_, SIGHUP);
  ASSERT_TRUE(transport_test::WaitFor(
      [&] { return ReadFile(root_ + "/host.err").find("reloaded") != std::string::npos; }, 60))
      << ReadFile(root_ + "/host.err");
  Attack(kClientAddress);
  Attack(kSecondClientAddress);
  EXPECT_TRUE(BlockedSoon(kSecondClientAddress));
  EXPECT_TRUE(net_.Connects(kClientAddress));
  EXPECT_EQ(IpControls(db_, "applied"), (std::vector<std::string>{"0", "1"}));
  // The module asks for an hour; the new cap holds it to a minute.
  EXPECT_EQ(IpControls(db_, "elements")[1], std::string(kSecondClientAddress) + " timeout 60s");
}

}  // namespace
