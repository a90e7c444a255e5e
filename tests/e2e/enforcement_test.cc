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
#include <sqlite3.h>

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
    // Without them the config file decides (a reload can then change it).
    std::vector<std::string> argv = host_test::HostArgs(
        box_, settings_from_file_
                  ? std::vector<std::string>{}
                  : std::vector<std::string>{"--enforce", "nftables", "--nft-table", table_});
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
  // `nft ARGS...` in the server namespace; its exit status.
  int Nft(std::vector<std::string> args) {
    args.insert(args.begin(), "nft");
    return NetworkPair::Run(net_.server(), args);
  }
  // How often the host has logged `text` so far.
  size_t Logged(const std::string& text) {
    const std::string log = ReadFile(root_ + "/host.err");
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Waits (generously) for the `n`th "kernel table repaired" line; prints
  // how long the repair took after the damage began at `start`, for the
  // reader.
  void WaitRepaired(size_t n, const char* damage, std::chrono::steady_clock::time_point start) {
    ASSERT_TRUE(transport_test::WaitFor([&] { return Logged("kernel table repaired") >= n; }, 20))
        << damage << " never repaired";
    std::printf("%s: repaired after %.0f ms\n", damage,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count());
  }
  // The kernel drops the address once the host's applier has handed the
  // block over (soon after the answer; the wait only guards a hang). A
  // connection that makes no progress for 300 ms counts as dropped.
  bool BlockedSoon(const std::string& ip) {
    return transport_test::WaitFor([&] { return !net_.Connects(ip, 300); }, 60);
  }

  // What `nft list table` prints for the table (an error when there is none).
  std::string Table() {
    const std::string log = root_ + "/table.out";
    fs::remove(log);
    NetworkPair::Run(net_.server(), {"nft", "list", "table", "inet", table_}, log);
    return ReadFile(log);
  }
  // Writes [enforce] with `lines` and reloads; waits for the reload's line.
  void Reload(const std::string& lines) {
    const size_t before = Logged("reload: ");
    std::ofstream(box_.config) << "[enforce]\nnft_table = \"" << table_ << "\"\n" << lines;
    kill(host_, SIGHUP);
    ASSERT_TRUE(transport_test::WaitFor([&] { return Logged("reload: ") > before; }, 20))
        << ReadFile(root_ + "/host.err");
  }

  bool settings_from_file_ = false;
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

TEST_F(Enforcement, ReloadTurnsEnforcementOffAndOnAndChangesItsScope) {
  settings_from_file_ = true;
  std::ofstream(box_.config) << "[enforce]\nenforce = \"nftables\"\nnft_table = \"" << table_
                             << "\"\nblock_ports = [1]\n";
  StartHost({"--block-timeout", "600"});
  Attack(kClientAddress);
  // Blocked on port 1 only: the listener's port stays open to it.
  ASSERT_TRUE(transport_test::WaitFor(
      [&] { return Table().find("th dport 1 drop") != std::string::npos; }, 20))
      << Table();
  EXPECT_TRUE(transport_test::WaitFor(
      [&] { return Table().find(kClientAddress) != std::string::npos; }, 20));
  EXPECT_TRUE(net_.Connects(kClientAddress));
  // Every port, refused instead of dropped.
  Reload("enforce = \"nftables\"\nblock_action = \"reject\"\n");
  EXPECT_NE(Table().find("ip saddr @blocked4 reject with icmpx admin-prohibited"),
            std::string::npos)
      << Table();
  EXPECT_FALSE(net_.Connects(kClientAddress));
  // Off: no table, nothing dropped; requests are only recorded.
  Reload("enforce = \"none\"\n");
  EXPECT_NE(Table().find("No such file or directory"), std::string::npos) << Table();
  EXPECT_TRUE(net_.Connects(kClientAddress));
  EXPECT_EQ(Logged("reload: enforcement off"), 1u) << ReadFile(root_ + "/host.err");
  // On again: the stored block is back with its time.
  Reload("enforce = \"nftables\"\n");
  EXPECT_TRUE(BlockedSoon(kClientAddress));
  EXPECT_EQ(Logged("reload: enforcement on"), 1u) << ReadFile(root_ + "/host.err");
}

TEST_F(Enforcement, TheHostKeepsItsKernelTableTrueWhileItRuns) {
  StartHost({"--block-timeout", "600"});
  Attack(kClientAddress);
  EXPECT_TRUE(BlockedSoon(kClientAddress));
  EXPECT_EQ(Logged(std::string("ban ") + kClientAddress + " for 600 s ("), 1u)
      << ReadFile(root_ + "/host.err");
  struct Damage {
    const char* what;
    std::vector<std::string> nft;
  } damages[] = {
      {"element deleted",
       {"delete", "element", "inet", table_, "blocked4", "{", kClientAddress, "}"}},
      {"chain flushed", {"flush", "chain", "inet", table_, "input"}},
      {"chain deleted", {"delete", "chain", "inet", table_, "input"}},
      {"table deleted", {"delete", "table", "inet", table_}},
      {"ruleset flushed", {"flush", "ruleset"}},
  };
  size_t repairs = 0;
  for (const Damage& d : damages) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Nft(d.nft), 0) << d.what;
    WaitRepaired(++repairs, d.what, start);
    EXPECT_TRUE(BlockedSoon(kClientAddress)) << d.what;
    EXPECT_TRUE(net_.Connects(kSecondClientAddress)) << d.what;
  }
  // Put back with the time it had left, not a fresh block.
  const std::string log = root_ + "/set.out";
  NetworkPair::Run(net_.server(), {"nft", "list", "set", "inet", table_, "blocked4"}, log);
  EXPECT_NE(ReadFile(log).find(std::string(kClientAddress) + " timeout 9m"), std::string::npos)
      << ReadFile(log);
  // unblock from another process is an unban, not damage to repair.
  int status = -1;
  Command({"unblock", kClientAddress, "--nft-table", table_}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(transport_test::WaitFor(
      [&] { return Logged(std::string("unban ") + kClientAddress + " (by unblock)") == 1; }, 20))
      << ReadFile(root_ + "/host.err");
  EXPECT_TRUE(net_.Connects(kClientAddress));
  EXPECT_EQ(Logged("kernel table repaired"), repairs);
}

TEST_F(Enforcement, UnblockOfARangeLetsEveryBlockInsideItGo) {
  StartHost({});
  Attack(kClientAddress);
  Attack(kSecondClientAddress);
  EXPECT_TRUE(BlockedSoon(kClientAddress));
  EXPECT_TRUE(BlockedSoon(kSecondClientAddress));
  int status = -1;
  const std::string out = Command({"unblock", "10.201.0.0/24", "--nft-table", table_}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(net_.Connects(kClientAddress));
  EXPECT_TRUE(net_.Connects(kSecondClientAddress));
  EXPECT_EQ(Command({"blocks"}), "no active blocks\n");
  // The record and the kernel agree, and the host says so once each.
  EXPECT_TRUE(transport_test::WaitFor([&] { return Logged(" (by unblock)") == 2; }, 20))
      << ReadFile(root_ + "/host.err");
  EXPECT_EQ(Table().find(kClientAddress), std::string::npos) << Table();
  EXPECT_EQ(Logged("kernel table repaired"), 0u);
}

TEST_F(Enforcement, ABlockTheKernelRefusesIsRetriedUntilItIsIn) {
  StartHost({});
  // Another process's element that overlaps the attacker: the kernel
  // refuses the host's.
  ASSERT_EQ(Nft({"add", "element", "inet", table_, "blocked4", "{", "10.201.0.2-10.201.0.3", "}"}),
            0);
  Attack(kClientAddress);
  ASSERT_TRUE(transport_test::WaitFor(
      [&] {
        return Command({"blocks", "--all"}).find("failed") != std::string::npos;
      },
      20))
      << Command({"blocks", "--all"});
  // `status` shows it while it waits.
  EXPECT_TRUE(transport_test::WaitFor(
      [&] {
        return Command({"status", "--run-dir", root_ + "/run"})
                   .find("failed (agent-host blocks --all shows why)") != std::string::npos;
      },
      20))
      << Command({"status", "--run-dir", root_ + "/run"});
  ASSERT_EQ(
      Nft({"delete", "element", "inet", table_, "blocked4", "{", "10.201.0.2-10.201.0.3", "}"}), 0);
  EXPECT_TRUE(net_.Connects(kClientAddress));
  EXPECT_TRUE(transport_test::WaitFor([&] { return !net_.Connects(kClientAddress); }, 30))
      << "the refused block never got in";
  EXPECT_NE(Command({"blocks"}).find("active"), std::string::npos);
  EXPECT_EQ(Logged("attempts"), 1u) << ReadFile(root_ + "/host.err");
}

TEST_F(Enforcement, AllowlistChangesAreHonouredAtReloadAndRestart) {
  StartHost({"--block-timeout", "600"});
  Attack(kClientAddress);
  Attack(kSecondClientAddress);
  EXPECT_TRUE(BlockedSoon(kClientAddress));
  EXPECT_TRUE(BlockedSoon(kSecondClientAddress));
  // The administrator lets the first client in and reloads.
  std::ofstream(box_.config) << "[enforce]\nallow = [\"" << kClientAddress << "/32\"]\n";
  kill(host_, SIGHUP);
  ASSERT_TRUE(transport_test::WaitFor([&] { return Logged("reload: enforcement") == 1; }, 20))
      << ReadFile(root_ + "/host.err");
  EXPECT_TRUE(net_.Connects(kClientAddress));
  EXPECT_FALSE(net_.Connects(kSecondClientAddress));
  EXPECT_EQ(Logged(std::string("unban ") + kClientAddress + " (allowlisted"), 1u);
  // ...then the second one, and restarts instead.
  StopHost();
  std::ofstream(box_.config) << "[enforce]\nallow = [\"" << kSecondClientAddress << "/32\"]\n";
  StartHost({});
  EXPECT_TRUE(net_.Connects(kSecondClientAddress));
  EXPECT_TRUE(net_.Connects(kClientAddress));
  EXPECT_EQ(Logged(std::string("not restoring the block of ") + kSecondClientAddress), 1u)
      << ReadFile(root_ + "/host.err");
  EXPECT_EQ(Command({"blocks"}), "no active blocks\n");
}

TEST_F(Enforcement, AnAddressTheMachineGainsIsLetInAtOnce) {
  StartHost({});
  Attack(kSecondClientAddress);
  EXPECT_TRUE(BlockedSoon(kSecondClientAddress));
  // The blocked address becomes one of the server's own.
  ASSERT_EQ(
      NetworkPair::Run(net_.server(), {"ip", "addr", "add",
                                       std::string(kSecondClientAddress) + "/32", "dev", "lo"}),
      0);
  EXPECT_TRUE(transport_test::WaitFor(
      [&] {
        return Logged(std::string("unban ") + kSecondClientAddress +
                      " (allowlisted (own address") == 1;
      },
      20))
      << ReadFile(root_ + "/host.err");
  EXPECT_EQ(Table().find(kSecondClientAddress), std::string::npos) << Table();
  EXPECT_NE(Command({"blocks", "--all"}).find("allowlisted"), std::string::npos);
}

TEST_F(Enforcement, StoredRowsForEveryoneOrForLoopbackAreNotRestored) {
  StartHost({});
  StopHost();
  // Rows a process that can write the database could add.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
  const char* sql =
      "INSERT INTO blocks (family, addr_begin, addr_end, key_begin, key_end, since, until,"
      " duration, state) VALUES"
      " (4, '0.0.0.0', '255.255.255.255', x'00000000', x'ffffffff', 0, 4000000000, 1, 'active'),"
      " (6, '::1', '::1', zeroblob(16), zeroblob(16), 0, 4000000000, 1, 'active'),"
      " (6, '0:0:0:0:0:ffff:7f00:1', '0:0:0:0:0:ffff:7f00:1', zeroblob(16), zeroblob(16), 0,"
      "  4000000000, 1, 'active'),"
      " (4, '172.16.0.0', '172.31.255.255', x'ac100000', x'ac1fffff', 0, 4000000000, 1, 'active')";
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  StartHost({});
  EXPECT_TRUE(net_.Connects(kClientAddress));
  EXPECT_TRUE(net_.Connects("127.0.0.1"));
  EXPECT_EQ(Logged("not restoring the block of "), 4u) << ReadFile(root_ + "/host.err");
  const std::string log = root_ + "/set.out";
  NetworkPair::Run(net_.server(), {"nft", "list", "table", "inet", table_}, log);
  EXPECT_EQ(ReadFile(log).find("elements"), std::string::npos) << ReadFile(log);
  const std::string all = Command({"blocks", "--all"});
  EXPECT_NE(all.find("allowlisted"), std::string::npos) << all;
  EXPECT_NE(all.find("refused"), std::string::npos) << all;
}

}  // namespace
