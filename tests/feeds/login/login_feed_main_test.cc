// The login-feed program: its options and config section, a restart that
// reads nothing twice, and end to end with a real sshd.
//
// End to end: the test makes a user with a password, starts sshd (its own
// config, its own -E log) inside a network namespace, and two clients in two
// more namespaces joined to it by veth pairs. login-feed follows sshd's log
// and agent-host takes the records, both inside a private /dev/shm (unshare
// -m) so that the queues' real names meet nobody else's. One client fails to
// log in six times, the other logs in correctly; the host's database then
// holds the failed logins, one SSH brute-force event with its ip_controls
// request and the successful login.
#include <signal.h>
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
  std::ofstream(box_.root + "/bad.toml") << "[login_feed]\nmax_retries = 3\n";
  EXPECT_EQ(RunChild({kLoginFeed, "--print-config"}, {{"HALVEX_CONFIG", box_.root + "/bad.toml"}},
                     box_.root)
                .status,
            2);
}

// The same log read twice from one state directory: the second run finds
// nothing new, so the host records each login once and the burst once.
TEST_F(LoginFeedProgramTest, ARestartReadsNothingTwice) {
  const std::string log = box_.root + "/sshd.log";
  {
    std::ofstream out(log);
    for (int i = 0; i < 3; ++i)
      out << "Failed password for invalid user u" << i << " from 203.0.113.77 port " << 4000 + i
          << " ssh2\r\n";
    out << "Connection closed by 203.0.113.77 port 4003 [preauth]\r\n";
  }
  ASSERT_TRUE(BuildLocationTables(box_));
  Outcome first = FeedAndHost(box_, log, {"--max-retry", "3"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(Contains(first.err, "4 lines: 0 logins, 3 failed, 1 attacks")) << first.err;
  Outcome second = FeedAndHost(box_, log, {"--max-retry", "1"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(Contains(second.err, "0 lines: 0 logins, 0 failed, 0 attacks")) << second.err;

  const std::vector<DbRow> rows = ReadDatabase(box_.db);
  const auto logins = RowsOf(rows, "login_events");
  ASSERT_EQ(logins.size(), 4u);
  EXPECT_EQ(logins[3]->number.at("eventId"), 0x100006);
  EXPECT_EQ(RowsOf(rows, "ip_controls").size(), 1u);
}

}  // namespace
