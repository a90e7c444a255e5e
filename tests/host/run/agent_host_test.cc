// A run of agent-host as an administrator meets it: start-up that says what
// is missing and, in service mode, refuses to run blind; SIGHUP that applies
// the config file's new warning mask to the next records without a restart.
//
// These runs open the module's queues under their real names (the folder's
// USES_MODULE_QUEUES marker keeps other such programs away); each test
// removes them before and after.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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

// Polls `done` for up to 30 s (a hang guard, not a timing assertion).
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

struct QueueCleanup {
  QueueCleanup() { RemoveQueues(); }
  ~QueueCleanup() { RemoveQueues(); }
};

TEST(AgentHostStart, SaysWhatIsMissingAndRefusesToRunBlindInServiceMode) {
  QueueCleanup queues;
  Sandbox box;
  // A regular file where a directory must go.
  std::ofstream(box.root + "/file") << "x";
  // A directory the host may not write in: another user's, and the host
  // runs as root without capabilities (so that it still reads the build tree
  // wherever that lies, but file permissions hold for it).
  const std::string locked = box.root + "/locked";
  fs::create_directories(locked);
  chmod(locked.c_str(), 0755);
  ASSERT_EQ(chown(locked.c_str(), 65534, 65534), 0) << "the test runs as root, as CI does";
  const std::string nobody_run = box.root + "/nobody-run";
  fs::create_directories(nobody_run);
  // A baseline store that cannot open: a file where LevelDB wants its directory.
  Sandbox store_box;
  fs::create_directories(store_box.app + "/data/collection2");
  std::ofstream(store_box.app + "/data/collection2/dccdb") << "not a database";

  struct Case {
    const char* what;
    std::vector<std::string> args;  // full command line
    std::vector<std::pair<std::string, std::string>> env;
    int status;
    std::string message;
  } cases[] = {
      {"directory that cannot be made",
       {kAgentHost, "--service", "--install-dir", box.root + "/file/app", "--work-dir", box.work,
        "--db", box.db, "--run-dir", box.root + "/run", "--config", box.config, "--metrics-listen",
        ""},
       box.env(),
       1,
       "cannot create " + box.root + "/file/app: Not a directory"},
      {"missing rights",
       {"/usr/bin/setpriv", "--bounding-set=-all", "--inh-caps=-all", kAgentHost, "--service",
        "--install-dir", locked + "/app", "--work-dir", box.work, "--db", nobody_run + "/agent.db",
        "--run-dir", nobody_run, "--config", box.config, "--metrics-listen", ""},
       {{"HALVEX_WINDIR", nobody_run + "/win"}},
       1,
       "cannot create " + locked + "/app: Permission denied"},
      {"no installation directory",
       {kAgentHost, "--service", "--work-dir", box.work, "--db", box.db, "--run-dir",
        box.root + "/run", "--config", box.config, "--metrics-listen", ""},
       {{"HALVEX_WINDIR", box.windir}, {"HALVEX_APPPATH", ""}},
       1,
       "no installation directory"},
      {"baseline store that cannot open",
       HostArgs(store_box, {"--service", "--exit-when-idle", "100"}), store_box.env(), 1,
       "baseline store " + store_box.app + "/data/collection2/dccdb is not open"},
      {"the same outside service mode: said, and the run goes on",
       HostArgs(store_box, {"--exit-when-idle", "100"}), store_box.env(), 0,
       "baseline store " + store_box.app + "/data/collection2/dccdb is not open"},
  };
  for (const Case& c : cases) {
    const Outcome o = RunChild(c.args, c.env, box.root);
    EXPECT_EQ(o.status, c.status) << c.what << "\n" << o.err;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.what << "\n" << o.err;
  }

  // A queue block that is not one (here a directory under the queue's name).
  Sandbox queue_box;
  const std::string block = "/dev/shm/WebLogMessageQueue_V2";
  RemoveQueues();
  ASSERT_EQ(mkdir(block.c_str(), 0700), 0) << block;
  const Outcome o = RunChild(HostArgs(queue_box, {"--service", "--exit-when-idle", "100"}),
                             queue_box.env(), queue_box.root);
  rmdir(block.c_str());
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("queue WebLogMessageQueue_V2 is not open: " + block), std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.find("queue LoginLogQueue is not open"), std::string::npos) << o.err;
}

// The web record of an SQL injection (type 8: warning-mask bit 9).
std::string SqlInjection(int n) {
  return "{\"localTimestamp\":1766400000,\"result\":0,\"ip\":\"203.0.113.7\",\"http\":{"
         "\"host\":\"shop.example.com\",\"url\":\"/item" +
         std::to_string(n) +
         ".php\","
         "\"queryString\":\"id=1 union select 1\",\"type\":8,\"ruleDesc\":\"sql\","
         "\"regexMatch\":\"union select\",\"method\":\"GET\",\"userAgent\":\"sqlmap\"}}";
}

TEST(AgentHostReload, SighupAppliesTheNewWarningMaskToTheNextRecords) {
  QueueCleanup queues;
  Sandbox box;
  std::ofstream(box.config) << "[host]\nwarning_mask = 0\n";
  const Child host = StartChild(HostArgs(box, {}), box.env(), box.root);
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(host.base + ".err").find("stopped") != std::string::npos ||
           fs::exists("/dev/shm/WebLogMessageQueue_V2");
  }));
  auto write = [&](int n) {
    return RunChild({kQueueWriter, "web"}, box.env(), box.root, SqlInjection(n) + "\n").status;
  };
  auto rows = [&](const char* table) { return RowsOf(ReadDatabase(box.db), table).size(); };

  ASSERT_EQ(write(1), 0);
  ASSERT_TRUE(WaitUntil([&] { return rows("web_events") == 1; })) << ReadFile(host.base + ".err");
  EXPECT_EQ(rows("warnings"), 0u) << "mask 0 shows no warning";

  std::ofstream(box.config) << "[host]\nwarning_mask = 0x200\nlog_level = \"debug\"\n";
  ASSERT_EQ(kill(host.pid, SIGHUP), 0);
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(host.base + ".err").find("reloaded: warning mask 0x200") != std::string::npos;
  })) << ReadFile(host.base + ".err");
  ASSERT_EQ(write(2), 0);
  ASSERT_TRUE(WaitUntil([&] { return rows("web_events") == 2; }));
  EXPECT_EQ(rows("warnings"), 1u) << "the new mask shows the second record's warning";

  // A config that no longer parses keeps the settings and the run.
  std::ofstream(box.config) << "[host]\nwarning_mask = \"lots\"\n";
  ASSERT_EQ(kill(host.pid, SIGHUP), 0);
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(host.base + ".err").find("keeping the current ones") != std::string::npos;
  })) << ReadFile(host.base + ".err");
  ASSERT_EQ(write(3), 0);
  ASSERT_TRUE(WaitUntil([&] { return rows("web_events") == 3; }));
  EXPECT_EQ(rows("warnings"), 2u);

  ASSERT_EQ(kill(host.pid, SIGTERM), 0);
  const Outcome o = WaitChild(host);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("signal 15, stopping"), std::string::npos) << o.err;
}

}  // namespace
