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
#include <json/json.h>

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
           {kLoginFeed, "--mode", "paranoid"},
           {kLoginFeed, "--ipv6-prefix", "129"},
           {kLoginFeed, "--known-good-factor", "0"},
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

// The same log read three times from one state directory: each run reads
// only what was added. The attacker's burst is reported once: its own
// connections' later failures (lines sshd writes after the block was asked
// for) are its repeats, also after the restart, although the second run
// would call every failure an attack. A failure on a new connection (the
// block was lifted, or it got through) is counted and reported again. So the
// host records each login once and the two reports.
TEST_F(LoginFeedProgramTest, ARestartReadsNothingTwiceNorReportsABurstAgain) {
  const std::string log = box_.root + "/sshd.log";
  auto append_failures = [&](int first, int count, int port) {
    std::ofstream out(log, std::ios::app);
    for (int i = first; i < first + count; ++i)
      out << "Failed password for invalid user u" << i << " from 203.0.113.77 port "
          << port + i - first << " ssh2\r\n";
  };
  append_failures(0, 3, 4000);
  std::ofstream(log, std::ios::app) << "Connection closed by 203.0.113.77 port 4003 [preauth]\r\n";
  ASSERT_TRUE(BuildLocationTables(box_));
  Outcome first = FeedAndHost(box_, log, {"--max-retry", "3"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(Contains(first.err, "4 lines: 0 logins, 3 failed, 1 attacks")) << first.err;
  append_failures(10, 2, 4001);
  Outcome second = FeedAndHost(box_, log, {"--max-retry", "1"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(Contains(second.err, "2 lines: 0 logins, 2 failed, 0 attacks")) << second.err;
  append_failures(20, 1, 4020);
  Outcome third = FeedAndHost(box_, log, {"--max-retry", "1"});
  ASSERT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_TRUE(Contains(third.err, "1 lines: 0 logins, 1 failed, 1 attacks")) << third.err;

  const std::vector<DbRow> rows = ReadDatabase(box_.db);
  const auto logins = RowsOf(rows, "login_events");
  ASSERT_EQ(logins.size(), 8u);
  EXPECT_EQ(logins[3]->number.at("eventId"), 0x100006);
  EXPECT_EQ(logins[7]->number.at("eventId"), 0x100006);
  for (size_t i : {0, 1, 2, 4, 5, 6}) EXPECT_EQ(logins[i]->number.at("eventId"), 0) << i;
  EXPECT_EQ(RowsOf(rows, "ip_controls").size(), 2u);
}

// A source that logged in is known good, also after a restart: it needs
// three times max_retry failures, and the attack follows the fifteenth.
// Without the saved known good sources the second run would report it at
// the fifth, tenth and fifteenth failure.
TEST_F(LoginFeedProgramTest, AKnownGoodSourceNeedsMoreFailuresAlsoAfterARestart) {
  const std::string log = box_.root + "/sshd.log";
  std::ofstream(log) << "Accepted password for alice from 203.0.113.50 port 3999 ssh2\r\n";
  ASSERT_TRUE(BuildLocationTables(box_));
  Outcome first = FeedAndHost(box_, log, {});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  {
    std::ofstream out(log, std::ios::app);
    for (int i = 0; i < 15; ++i)
      out << "Failed password for alice from 203.0.113.50 port " << 4000 + i << " ssh2\r\n";
  }
  Outcome second = FeedAndHost(box_, log, {"--max-retry", "5"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(Contains(second.err, "15 lines: 0 logins, 15 failed, 1 attacks")) << second.err;
  EXPECT_TRUE(Contains(second.err,
                       "brute force from 203.0.113.50: 15 failures (failed-password "
                       "15) after a good login"))
      << second.err;
  // One success, fifteen failures, one attack (the log line says at which).
  const std::vector<DbRow> rows = ReadDatabase(box_.db);
  const auto logins = RowsOf(rows, "login_events");
  EXPECT_EQ(logins.size(), 17u);
  size_t attacks = 0;
  for (const DbRow* row : logins) attacks += row->number.at("eventId") == 0x100006 ? 1 : 0;
  EXPECT_EQ(attacks, 1u);
}

// --explain: the unknown sshd lines first, each line's verdict, the totals;
// a file it cannot read is a failure.
TEST_F(LoginFeedProgramTest, ExplainShowsTheUnknownLinesFirst) {
  const std::string log = box_.root + "/auth.log";
  std::ofstream(log) << "Jan  3 10:00:00 web1 sshd[7]: Failed password for root from 192.0.2.9 "
                        "port 1 ssh2\n"
                     << "Jan  3 10:00:01 web1 sshd[7]: Something sshd never says\x1b[2J\n"
                     << "Jan  3 10:00:02 web1 CRON[8]: (root) CMD (true)\n";
  Outcome out = RunChild({kLoginFeed, "--explain", log}, box_.env(), box_.root);
  ASSERT_EQ(out.status, 0) << out.err;
  const size_t unknown = out.out.find("unknown sshd lines: 1\n  2: ");
  const size_t counted = out.out.find("1 counted failed-password (normal): ");
  EXPECT_NE(unknown, std::string::npos) << out.out;
  EXPECT_NE(counted, std::string::npos) << out.out;
  EXPECT_LT(unknown, counted) << out.out;
  EXPECT_TRUE(Contains(out.out, "never says\\x1b[2J")) << "control bytes escaped: " << out.out;
  EXPECT_TRUE(Contains(out.out, "3 ignored: ")) << out.out;
  EXPECT_TRUE(Contains(out.out, "totals: 3 lines, 0 attacks; counted 1 ignored 1 unknown 1"))
      << out.out;
  EXPECT_EQ(
      RunChild({kLoginFeed, "--explain", box_.root + "/none.log"}, box_.env(), box_.root).status,
      1);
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
    if (!WriteSshdConfig(dir, "UsePAM no\n")) return false;
    children_.push_back(StartChild({"/usr/sbin/ip", "netns", "exec", server_, "/usr/sbin/sshd",
                                    "-D", "-f", dir + "/sshd_config", "-E", log},
                                   {}, dir));
    for (int i = 0; i < 600; ++i) {
      if (Contains(ReadFile(log), "Server listening on 0.0.0.0 port")) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The test's sshd_config and host key in `dir`, with `more` appended.
  bool WriteSshdConfig(const std::string& dir, const std::string& more) {
    fs::create_directories(dir);
    fs::create_directories("/run/sshd");  // sshd's privilege separation directory
    if (!Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host_key")) return false;
    std::ofstream(dir + "/sshd_config")
        << "Port " << port_ << "\nListenAddress 0.0.0.0\nHostKey " << dir
        << "/host_key\nPidFile none\nPasswordAuthentication yes\n"
        << "KbdInteractiveAuthentication no\nPubkeyAuthentication no\nPermitRootLogin no\n"
        << "StrictModes no\nMaxAuthTries 6\nLogLevel INFO\n"
        << more;
    return true;
  }

  // ssh from namespace `ns` to `target` (user@address) with `options`, the
  // password given by sshpass; its status.
  int Ssh(const std::string& ns, const std::string& password,
          const std::vector<std::string>& options, const std::string& target,
          const std::string& dir) {
    std::vector<std::string> argv = {"/usr/sbin/ip",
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
                                     "ConnectTimeout=10",
                                     "-o",
                                     "LogLevel=ERROR",
                                     "-p",
                                     std::to_string(port_)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(target);
    argv.push_back("true");
    return RunChild(argv, {}, dir).status;
  }

  // One password login from namespace `ns` to sshd's address there; its status.
  int Login(const std::string& ns, const std::string& server_address, const std::string& password,
            const std::string& dir) {
    return Ssh(ns, password,
               {"-o", "PubkeyAuthentication=no", "-o", "PreferredAuthentications=password", "-o",
                "NumberOfPasswordPrompts=1"},
               user_ + "@" + server_address, dir);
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

// sshd logging through a private journald (its own /run/systemd, /run/log
// and /dev/log in a mount namespace), with PAM. Before sshd starts, an
// unprivileged user forges sshd's lines: five with `logger -t sshd`, five
// more with logger copied to a program named sshd. Then the attacker fails
// three times, and the user mistypes twice and logs in. login-feed --once
// (ddos mode, which also counts the closing lines, max-retry 3) reads the
// journal: the forged entries are refused and said so, the attacker is
// reported and blocked, the user who mistyped twice is not (each typo gives
// PAM's line, the Failed line and the close: one failure each).
TEST_F(RealSshdTest, TheJournalTrustsSshdNotItsImitators) {
  for (const char* tool : {"/lib/systemd/systemd-journald", "/usr/bin/logger", "/usr/bin/setpriv",
                           "/usr/bin/journalctl"})
    ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is missing (systemd, bsdutils, util-linux)";
  Sandbox box;
  ASSERT_TRUE(BuildLocationTables(box));
  const std::string dir = box.root + "/jd";
  ASSERT_TRUE(WriteSshdConfig(dir + "/sshd", "UsePAM yes\n"));
  const std::string ssh =
      "/usr/bin/ssh -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
      "-o PubkeyAuthentication=no -o PreferredAuthentications=password "
      "-o NumberOfPasswordPrompts=1 -o ConnectTimeout=10 -o LogLevel=ERROR -p \"$PORT\"";
  const std::string script =
      "set -e\n"
      "D=$1 SERVER=$2 ATTACKER=$3 CLIENT=$4 PORT=$5 USER_=$6 PASS=$7 FEED=$8 STATE=$9\n"
      "shift 9\n"
      // journald's places, private.
      "mount -t tmpfs none /run/systemd\n"
      "mkdir -p /run/systemd/journal /run/log\n"
      "mount -t tmpfs none /run/log\n"
      "if [ -d /var/log/journal ]; then mount -t tmpfs none /var/log/journal; fi\n"
      // A /dev of its own for /dev/log, with the devices sshd needs.
      "mkdir -p \"$D/dev\"\n"
      "mount --rbind /dev \"$D/dev\"\n"
      "mount -t tmpfs -o mode=755 none /dev\n"
      "for n in null zero urandom random full tty; do\n"
      "  touch /dev/$n; mount --bind \"$D/dev/$n\" /dev/$n\n"
      "done\n"
      "mkdir /dev/shm /dev/pts\n"
      "mount -t tmpfs none /dev/shm\n"
      "mount --rbind \"$D/dev/pts\" /dev/pts\n"
      "ln -s pts/ptmx /dev/ptmx\n"
      "ln -s /run/systemd/journal/dev-log /dev/log\n"
      "/lib/systemd/systemd-journald </dev/null >\"$D/journald.log\" 2>&1 &\n"
      "JOURNALD=$!\n"
      "trap 'kill $JOURNALD 2>/dev/null' EXIT\n"
      "for i in $(seq 300); do [ -S /run/systemd/journal/dev-log ] && break; sleep 0.1; done\n"
      "[ -S /run/systemd/journal/dev-log ] || exit 92\n"
      // The forgeries, as nobody.
      "mkdir -m 755 /run/systemd/fake\n"
      "cp /usr/bin/logger /run/systemd/fake/sshd\n"
      "for i in 1 2 3 4 5; do\n"
      "  setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/logger -t sshd "
      "\"Failed password for root from 198.51.100.77 port 424$i ssh2\"\n"
      "  setpriv --reuid=65534 --regid=65534 --clear-groups /run/systemd/fake/sshd -t sshd "
      "\"Failed password for root from 198.51.100.78 port 424$i ssh2\"\n"
      "done\n"
      "ip netns exec \"$SERVER\" /usr/sbin/sshd -D -f \"$D/sshd/sshd_config\" &\n"
      "SSHD=$!\n"
      "trap 'kill $SSHD $JOURNALD 2>/dev/null' EXIT\n"
      "for i in $(seq 300); do\n"
      "  ip netns exec \"$ATTACKER\" /usr/bin/timeout 2 /bin/bash -c "
      "\"exec 3<>/dev/tcp/10.201.1.1/$PORT\" 2>/dev/null && break\n"
      "  sleep 0.1\n"
      "done\n"
      // Both at once (each PAM failure takes its delay).
      "(for i in 1 2 3; do\n"
      "  ! ip netns exec \"$ATTACKER\" /usr/bin/sshpass -p wrong-guess " +
      ssh +
      " \"$USER_@10.201.1.1\" true\n"
      "done) &\n"
      "ATTACK=$!\n"
      "for i in 1 2; do\n"
      "  ! ip netns exec \"$CLIENT\" /usr/bin/sshpass -p mistyped " +
      ssh +
      " \"$USER_@10.201.2.1\" true\n"
      "done\n"
      "wait $ATTACK\n"
      "ip netns exec \"$CLIENT\" /usr/bin/sshpass -p \"$PASS\" " +
      ssh +
      " \"$USER_@10.201.2.1\" true || exit 93\n"
      "kill $SSHD; wait $SSHD || true\n"
      "journalctl --sync\n"
      "\"$FEED\" --once --state-dir \"$STATE\" --max-retry 3 --mode ddos || exit 91\n"
      "journalctl -o short --no-pager > \"$D/journal.txt\" || true\n"
      "kill $JOURNALD; trap - EXIT\n"
      "exec \"$@\"\n";
  std::vector<std::string> argv = {"/usr/bin/unshare",
                                   "-m",
                                   "--propagation",
                                   "private",
                                   "/bin/sh",
                                   "-c",
                                   script,
                                   "sh",
                                   dir,
                                   server_,
                                   attacker_,
                                   client_,
                                   std::to_string(port_),
                                   user_,
                                   kPassword,
                                   kLoginFeed,
                                   box.root + "/state"};
  for (const std::string& arg : HostArgs(box, {"--exit-when-idle", "1500"})) argv.push_back(arg);
  Outcome outcome = RunChild(argv, box.env(), box.root);
  ASSERT_EQ(outcome.status, 0) << "exit 91: login-feed failed, 92: journald did not start, "
                                  "93: the correct login failed\n"
                               << outcome.err << "\njournald:\n"
                               << ReadFile(dir + "/journald.log") << "\njournal:\n"
                               << ReadFile(dir + "/journal.txt");
  const std::string context = outcome.err + "\njournal:\n" + ReadFile(dir + "/journal.txt");
  // Ten forged; their reasons depend on whether journald read the
  // sender's name before it ended. The user's own sshd process (after the
  // login, under the user's uid) adds its two lines.
  EXPECT_TRUE(Contains(outcome.err, "journal entries refused: 12 (")) << context;
  EXPECT_TRUE(Contains(outcome.err, "warning: refused journal entries that claim to be sshd's"))
      << context;
  const std::vector<DbRow> rows = ReadDatabase(box.db);
  size_t attacker_failures = 0, attacks = 0, user_failures = 0, successes = 0;
  for (const DbRow* row : RowsOf(rows, "login_events")) {
    const std::string& ip = row->text.at("ip");
    EXPECT_EQ(ip.find("198.51.100.7"), std::string::npos) << "a forged entry was taken";
    const bool attack = row->number.at("eventId") == 0x100006;
    if (ip == "10.201.1.2") (attack ? attacks : attacker_failures) += 1;
    if (ip == "10.201.2.2" && attack) ADD_FAILURE() << "the user who mistyped twice was reported";
    if (ip == "10.201.2.2" && !attack)
      (row->text.at("resultText") == Gbk("成功") ? successes : user_failures) += 1;
  }
  EXPECT_EQ(attacker_failures, 3u) << context;
  EXPECT_EQ(attacks, 1u) << context;
  EXPECT_EQ(user_failures, 2u) << context;
  EXPECT_EQ(successes, 1u) << context;
  const auto controls = RowsOf(rows, "ip_controls");
  ASSERT_EQ(controls.size(), 1u) << context;
  EXPECT_TRUE(Contains(controls[0]->text.at("request"), "\"AddrBegin\":\"10.201.1.2\""));
}

// The shape table against the lines a real sshd writes: one attacker makes
// each class it can (wrong password, invalid user, publickey for an invalid
// user, root refused with PermitRootLogin no, DenyUsers, too many attempts
// with MaxAuthTries 1, a scanner's bad banner over a raw TCP
// connection, a client offering only an unknown kex) into sshd's -E log;
// login-feed --explain --json reads it in each mode. Every expected class is
// read, no line of sshd's is unknown, and a class is counted only from its
// mode on (and, for the first line of its connection, from then on).
TEST_F(RealSshdTest, ExplainReadsTheLinesOfARealSshdByClassAndMode) {
  Sandbox box;
  const std::string dir = box.root + "/sshd";
  const std::string log = box.root + "/sshd.log";
  ASSERT_TRUE(WriteSshdConfig(dir, "UsePAM no\nDenyUsers nobody\n"));
  {
    std::string config = ReadFile(dir + "/sshd_config");
    for (auto [from, to] : {std::pair<std::string, std::string>{"PubkeyAuthentication no",
                                                                "PubkeyAuthentication yes"},
                            {"MaxAuthTries 6", "MaxAuthTries 1"}})
      config.replace(config.find(from), from.size(), to);
    std::ofstream(dir + "/sshd_config") << config;
  }
  ASSERT_TRUE(Shell("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/client_key"));
  children_.push_back(StartChild({"/usr/sbin/ip", "netns", "exec", server_, "/usr/sbin/sshd", "-D",
                                  "-f", dir + "/sshd_config", "-E", log},
                                 {}, dir));
  ASSERT_TRUE(WaitUntil([&] { return Contains(ReadFile(log), "Server listening on"); }, 30))
      << ReadFile(log);
  const std::string port = std::to_string(port_);
  auto ssh = [&](const std::string& password, const std::vector<std::string>& options,
                 const std::string& login) {
    return Ssh(attacker_, password, options, login + "@10.201.1.1", box.root);
  };
  const std::vector<std::string> password = {"-o", "PubkeyAuthentication=no",
                                             "-o", "PreferredAuthentications=password",
                                             "-o", "NumberOfPasswordPrompts=1"};
  EXPECT_NE(ssh("wrong", password, user_), 0);
  EXPECT_NE(ssh("wrong", password, "nosuchuser"), 0);
  EXPECT_NE(ssh("wrong", password, "root"), 0);
  EXPECT_NE(ssh("wrong", password, "nobody"), 0);
  EXPECT_NE(ssh("x",
                {"-i", dir + "/client_key", "-o", "PasswordAuthentication=no", "-o",
                 "PreferredAuthentications=publickey"},
                "nosuchkeyuser"),
            0);
  EXPECT_NE(ssh("x", {"-o", "KexAlgorithms=diffie-hellman-group1-sha1"}, user_), 0);
  RunChild({"/usr/sbin/ip", "netns", "exec", attacker_, "/usr/bin/timeout", "5", "/bin/bash", "-c",
            "exec 3<>/dev/tcp/10.201.1.1/" + port +
                "; printf 'GET / HTTP/1.0\\r\\n\\r\\n' >&3; cat <&3 >/dev/null"},
           {}, box.root);
  // sshd writes a connection's last lines as it ends: wait for the scanner's.
  ASSERT_TRUE(WaitUntil([&] { return Contains(ReadFile(log), "banner exchange"); }, 30))
      << ReadFile(log);

  struct Expected {
    const char* class_name;
    const char* mode;  // from which it counts
    bool first_line;   // the first line of its connection: counted from its mode on
  };
  const Expected expected[] = {
      {"failed-password", "normal", true},
      {"invalid-user", "normal", true},
      {"failed-password-invalid-user", "normal", false},
      {"user-not-allowed", "normal", true},
      {"max-auth-tries", "normal", false},
      {"too-many-auth-failures", "normal", false},
      {"banner-exchange", "ddos", true},
      {"unable-to-negotiate", "aggressive", true},
  };
  const char* modes[] = {"normal", "ddos", "aggressive"};
  for (int m = 0; m < 3; ++m) {
    SCOPED_TRACE(modes[m]);
    Outcome explained =
        RunChild({kLoginFeed, "--explain", log, "--json", "--mode", modes[m]}, box.env(), box.root);
    ASSERT_EQ(explained.status, 0) << explained.err;
    Json::Value root;
    ASSERT_TRUE(Json::Reader().parse(explained.out, root)) << explained.out;
    EXPECT_EQ(root["unknown"].size(), 0u) << root["unknown"].toStyledString() << ReadFile(log);
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.class_name);
      int mode_rank = 0;
      while (std::string(modes[mode_rank]) != e.mode) ++mode_rank;
      bool seen = false, counted = false;
      for (const Json::Value& line : root["lines"]) {
        if (line["class"].asString() != e.class_name) continue;
        seen = true;
        EXPECT_EQ(line["mode"].asString(), e.mode);
        counted = counted || line["verdict"].asString() == "counted";
      }
      EXPECT_TRUE(seen) << ReadFile(log);
      if (m < mode_rank) {
        EXPECT_FALSE(counted);
      } else if (e.first_line) {
        EXPECT_TRUE(counted) << ReadFile(log);
      }
    }
  }
}

}  // namespace
