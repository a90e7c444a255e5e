// The login-feed program: its options and config section, a restart that
// reads nothing twice, and end to end with a real sshd.
//
// End to end: the test makes a user with a password, starts sshd (its own
// config, its own -E log) inside a network namespace, and two clients in two
// more namespaces joined to it by veth pairs. login-feed follows sshd's log
// and agent-host (--enforce nftables) takes the records, both in sshd's
// namespace and inside a private /dev/shm (unshare -m) so that the queues'
// real names meet nobody else's. One client fails to log in six times, the
// other logs in correctly; the host's database then holds the failed logins,
// one SSH brute-force event with its ip_controls request and the successful
// login, and the failing client's next TCP connect to sshd goes nowhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace host_test;

const std::string kLoginFeed = std::string(FILTER_LOG_BINARY_DIR) + "/login-feed";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool WaitUntil(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// login-feed --once over `log`, then agent-host until idle, in one private
// /dev/shm (exit 90: no private /dev/shm, 91: login-feed failed).
Outcome FeedAndHost(const Sandbox& box, const std::string& log, std::vector<std::string> extra) {
  std::string options;
  for (const std::string& option : extra) options += " '" + option + "'";
  const std::string script =
      "mount -t tmpfs none /dev/shm || exit 90\n"
      "\"$1\" --once --file \"$2\" --state-dir \"$3\"" +
      options + " || exit 91\n" + "shift 3\nexec \"$@\"\n";
  std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "/bin/sh",          "-c", script, "sh",
                                   kLoginFeed,         log,  box.root + "/state"};
  std::vector<std::string> host = HostArgs(box, {"--exit-when-idle", "1500"});
  argv.insert(argv.end(), host.begin(), host.end());
  return RunChild(argv, box.env(), box.root);
}

class LoginFeedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::geteuid(), 0u) << "the program tests run as root (unshare)"; }
  Sandbox box_;
};

TEST_F(LoginFeedProgramTest, ConfigSectionAndUsage) {
  std::ofstream(box_.root + "/agent.toml") << "[login_feed]\nmax_retry = 3\nban_time = 60\n";
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HALVEX_CONFIG", box_.root + "/agent.toml"}};
  Outcome printed = RunChild({kLoginFeed, "--print-config"}, env, box_.root);
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_TRUE(Contains(printed.out, "[login_feed]")) << printed.out;
  EXPECT_TRUE(Contains(printed.out, "max_retry = 3")) << printed.out;
  EXPECT_TRUE(Contains(printed.out, "ban_time = 60")) << printed.out;
  Outcome overridden = RunChild({kLoginFeed, "--print-config", "--max-retry=7"}, env, box_.root);
  EXPECT_TRUE(Contains(overridden.out, "max_retry = 7")) << overridden.out;

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {kLoginFeed, "--max-retry", "0"},
           {kLoginFeed, "--find-time", "soon"},
           {kLoginFeed, "--no-such-option"},
           {kLoginFeed, "--log-level", "loud"},
       }) {
    SCOPED_TRACE(bad[1]);
    EXPECT_EQ(RunChild(bad, env, box_.root).status, 2);
  }
  // --once on a file it cannot read has done nothing: a failure, not success.
  Outcome missing = RunChild({kLoginFeed, "--once", "--file", box_.root + "/no-such.log",
                              "--state-dir", box_.root + "/state"},
                             box_.env(), box_.root);
  EXPECT_EQ(missing.status, 1) << missing.err;
  EXPECT_TRUE(Contains(missing.err, "no-such.log")) << missing.err;
  std::ofstream(box_.root + "/bad.toml") << "[login_feed]\nmax_retries = 3\n";
  EXPECT_EQ(RunChild({kLoginFeed, "--print-config"}, {{"HALVEX_CONFIG", box_.root + "/bad.toml"}},
                     box_.root)
                .status,
            2);
}

// The same log read twice from one state directory: the second run reads
// only what was added, and the attacker, quiet after its reported burst, is
// not reported again although the second run would call every failure an
// attack; so the host records each login once and the burst once.
TEST_F(LoginFeedProgramTest, ARestartReadsNothingTwiceNorReportsABurstAgain) {
  const std::string log = box_.root + "/sshd.log";
  auto append_failures = [&](int first, int count) {
    std::ofstream out(log, std::ios::app);
    for (int i = first; i < first + count; ++i)
      out << "Failed password for invalid user u" << i << " from 203.0.113.77 port " << 4000 + i
          << " ssh2\r\n";
  };
  append_failures(0, 3);
  std::ofstream(log, std::ios::app) << "Connection closed by 203.0.113.77 port 4003 [preauth]\r\n";
  ASSERT_TRUE(BuildLocationTables(box_));
  Outcome first = FeedAndHost(box_, log, {"--max-retry", "3"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(Contains(first.err, "4 lines: 0 logins, 3 failed, 1 attacks")) << first.err;
  append_failures(10, 2);
  Outcome second = FeedAndHost(box_, log, {"--max-retry", "1"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(Contains(second.err, "2 lines: 0 logins, 2 failed, 0 attacks")) << second.err;

  const std::vector<DbRow> rows = ReadDatabase(box_.db);
  const auto logins = RowsOf(rows, "login_events");
  ASSERT_EQ(logins.size(), 6u);
  EXPECT_EQ(logins[3]->number.at("eventId"), 0x100006);
  for (size_t i : {0, 1, 2, 4, 5}) EXPECT_EQ(logins[i]->number.at("eventId"), 0) << i;
  EXPECT_EQ(RowsOf(rows, "ip_controls").size(), 1u);
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A user with a password, sshd in a network namespace of its own, and two
// client namespaces joined to it: the attacker at 10.201.1.2 (sshd at
// 10.201.1.1) and the user at 10.201.2.2 (sshd at 10.201.2.1). Everything is
// named after this process and removed afterwards, also after a failure.
class RealSshdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the sshd test runs as root (users, namespaces)";
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/sshpass",
                             "/usr/bin/ssh-keygen", "/usr/sbin/useradd", "/usr/sbin/chpasswd"})
      ASSERT_EQ(::access(tool, X_OK), 0)
          << tool << " is missing (openssh-server, openssh-client, sshpass, passwd: "
          << "scripts/install-deps.sh)";
    const std::string tag = std::to_string(::getpid());
    user_ = "lfe" + tag;
    server_ = "lfs" + tag;
    attacker_ = "lfa" + tag;
    client_ = "lfb" + tag;
    Cleanup("userdel " + user_);
    ASSERT_TRUE(Shell("useradd -M -N -s /bin/sh -d /nonexistent " + user_ + " && echo '" + user_ +
                      ":" + kPassword + "' | chpasswd"))
        << "cannot create the test user";
    ASSERT_TRUE(Shell("ip netns add " + server_)) << "cannot create a network namespace";
    Cleanup("ip netns del " + server_);
    int subnet = 1;
    for (const std::string& ns : {attacker_, client_}) {
      Cleanup("ip netns del " + ns);
      const std::string net = "10.201." + std::to_string(subnet++);
      ASSERT_TRUE(Shell("ip netns add " + ns + " && ip link add " + ns + "c type veth peer name " +
                        ns + "s && ip link set " + ns + "c netns " + ns + " && ip link set " + ns +
                        "s netns " + server_ + " && ip -n " + ns + " addr add " + net +
                        ".2/24 dev " + ns + "c && ip -n " + server_ + " addr add " + net +
                        ".1/24 dev " + ns + "s && ip -n " + ns + " link set " + ns +
                        "c up && ip -n " + server_ + " link set " + ns + "s up && ip -n " + ns +
                        " link set lo up"))
          << "cannot join " << ns << " to " << server_;
    }
    ASSERT_TRUE(Shell("ip -n " + server_ + " link set lo up"));
    port_ = FreePort();
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    // login-feed is the host's child inside the private /dev/shm, not ours.
    if (feed_ > 0) ::kill(feed_, SIGTERM);
    for (Child& child : children_) {
      if (child.pid > 0) ::kill(child.pid, SIGTERM);
    }
    for (Child& child : children_) {
      if (child.pid > 0) WaitChild(child);
    }
    for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it)
      Shell(*it + " >/dev/null 2>&1");
  }

  void Cleanup(const std::string& command) { cleanups_.push_back(command); }

  // Starts sshd with its own config and log; true once it listens.
  bool StartSshd(const Sandbox& box, const std::string& log) {
    const std::string dir = box.root + "/sshd";
    fs::create_directories(dir);
    fs::create_directories("/run/sshd");  // sshd's privilege separation directory
    if (!Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host_key")) return false;
    std::ofstream(dir + "/sshd_config")
        << "Port " << port_ << "\nListenAddress 0.0.0.0\nHostKey " << dir
        << "/host_key\nPidFile none\nUsePAM no\nPasswordAuthentication yes\n"
        << "KbdInteractiveAuthentication no\nPubkeyAuthentication no\nPermitRootLogin no\n"
        << "StrictModes no\nMaxAuthTries 6\nLogLevel INFO\n";
    children_.push_back(StartChild({"/usr/sbin/ip", "netns", "exec", server_, "/usr/sbin/sshd",
                                    "-D", "-f", dir + "/sshd_config", "-E", log},
                                   {}, dir));
    for (int i = 0; i < 600; ++i) {
      if (Contains(ReadFile(log), "Server listening on 0.0.0.0 port")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // One ssh login from namespace `ns` to sshd's address there; its status.
  int Login(const std::string& ns, const std::string& server_address, const std::string& password,
            const std::string& dir) {
    return RunChild({"/usr/sbin/ip",
                     "netns",
                     "exec",
                     ns,
                     "/usr/bin/sshpass",
                     "-p",
                     password,
                     "/usr/bin/ssh",
                     "-F",
                     "/dev/null",
                     "-o",
                     "StrictHostKeyChecking=no",
                     "-o",
                     "UserKnownHostsFile=/dev/null",
                     "-o",
                     "PubkeyAuthentication=no",
                     "-o",
                     "PreferredAuthentications=password",
                     "-o",
                     "NumberOfPasswordPrompts=1",
                     "-o",
                     "ConnectTimeout=10",
                     "-o",
                     "LogLevel=ERROR",
                     "-p",
                     std::to_string(port_),
                     user_ + "@" + server_address,
                     "true"},
                    {}, dir)
        .status;
  }

  // Whether a TCP connect from namespace `ns` to sshd's address there
  // succeeds within `seconds` (long enough for a loaded machine by default;
  // a short wait suits a poll for a drop).
  bool Connects(const std::string& ns, const std::string& server_address, int seconds = 20) {
    return RunChild({"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/timeout",
                     std::to_string(seconds), "/bin/bash", "-c",
                     "exec 3<>/dev/tcp/" + server_address + "/" + std::to_string(port_)},
                    {}, "/tmp")
               .status == 0;
  }

  static constexpr const char* kPassword = "Right-Pass-4711";
  std::string user_, server_, attacker_, client_;
  int port_ = 0;
  pid_t feed_ = -1;
  std::vector<Child> children_;
  std::vector<std::string> cleanups_;
};

TEST_F(RealSshdTest, FailedLoginsMakeOneAttackAndACorrectLoginSucceeds) {
  Sandbox box;
  ASSERT_TRUE(BuildLocationTables(box));
  const std::string log = box.root + "/sshd.log";
  // One line first, read by a --once run, so that the following run goes on
  // from a saved position instead of the file's end: nothing sshd writes
  // later can slip past it while it starts.
  std::ofstream(log) << "test start\r\n";
  const std::string feed_pid = box.root + "/feed.pid";
  const std::string script =
      "mount -t tmpfs none /dev/shm || exit 90\n"
      "\"$1\" --once --file \"$2\" --state-dir \"$3\" || exit 91\n"
      "\"$1\" --file \"$2\" --state-dir \"$3\" --max-retry 6 & echo $! > \"$4\"\n"
      "shift 4\nexec \"$@\"\n";
  // In sshd's namespace, where the blocks must take effect.
  std::vector<std::string> argv = {
      "/usr/sbin/ip", "netns", "exec",     server_, "/usr/bin/unshare",  "-m",    "/bin/sh", "-c",
      script,         "sh",    kLoginFeed, log,     box.root + "/state", feed_pid};
  for (const std::string& arg :
       HostArgs(box, {"--enforce", "nftables", "--nft-table", "lf" + std::to_string(::getpid())}))
    argv.push_back(arg);
  children_.push_back(StartChild(argv, box.env(), box.root));
  ASSERT_TRUE(WaitUntil([&] { return !ReadFile(feed_pid).empty(); }, 30))
      << "login-feed did not start:\n"
      << ReadFile(children_.back().base + ".err");
  feed_ = static_cast<pid_t>(std::atoi(ReadFile(feed_pid).c_str()));
  ASSERT_GT(feed_, 0);

  ASSERT_TRUE(StartSshd(box, log)) << "sshd did not start:\n" << ReadFile(log);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(Login(attacker_, "10.201.1.1", "wrong-guess", box.root), 0);
  }
  EXPECT_EQ(Login(client_, "10.201.2.1", kPassword, box.root), 0) << ReadFile(log);

  const std::string failed = Gbk("密码错误"), succeeded = Gbk("成功");
  std::vector<DbRow> rows;
  size_t failures = 0, attacks = 0, successes = 0;
  auto count = [&] {
    rows = ReadDatabase(box.db);
    failures = attacks = successes = 0;
    for (const DbRow* row : RowsOf(rows, "login_events")) {
      const std::string& ip = row->text.at("ip");
      if (row->number.at("eventId") == 0x100006 && ip == "10.201.1.2") ++attacks;
      if (row->number.at("eventId") == 0 && ip == "10.201.1.2" &&
          row->text.at("resultText") == failed && row->text.at("loginUser") == user_)
        ++failures;
      if (row->number.at("eventId") == 0 && ip == "10.201.2.2" &&
          row->text.at("resultText") == succeeded)
        ++successes;
    }
    return failures >= 6 && attacks >= 1 && successes >= 1;
  };
  EXPECT_TRUE(WaitUntil(count, 60)) << "sshd's log:\n"
                                    << ReadFile(log) << "\nlogin-feed and agent-host:\n"
                                    << ReadFile(children_.back().base + ".err");
  EXPECT_EQ(failures, 6u);
  EXPECT_EQ(attacks, 1u);
  EXPECT_EQ(successes, 1u);
  const auto controls = RowsOf(rows, "ip_controls");
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_TRUE(Contains(controls[0]->text.at("request"), "\"AddrBegin\":\"10.201.1.2\""))
      << controls[0]->text.at("request");
  // The block: the attacker's connects are dropped, the other client's not.
  EXPECT_TRUE(WaitUntil([&] { return !Connects(attacker_, "10.201.1.1", 2); }, 60))
      << "the attacker still reaches sshd:\n"
      << ReadFile(children_.back().base + ".err");
  EXPECT_TRUE(Connects(client_, "10.201.2.1"));
}

}  // namespace
