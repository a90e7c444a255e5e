// Helpers of the tests that run agent-host and the tools as child processes:
// one agent's directories below a temporary root, a child runner with a hang
// guard, a forked writer of the module's three queues (real names) and the
// host's database read back row by row.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/gbk.h"

#include "tests/support/temp_tree.h"

namespace host_test {

extern const std::string kBinaryDir;
extern const std::string kAgentHost;
extern const std::string kIpdbBuild;
extern const std::string kQueueWriter;

// Removes the module's three queues and their semaphores.
void RemoveQueues();

// One agent's directories below a fresh temporary root (removed with it):
// windir/Temp, app/runlog, work/config/other with a statistical.xml, and an
// empty config file agent.toml.
struct Sandbox {
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  // HALVEX_WINDIR, HALVEX_APPPATH and TZ=UTC for the children.
  std::vector<std::pair<std::string, std::string>> env() const;
  std::string root, windir, app, work, db, config;
};

struct Outcome {
  int status = -1;  // exit status; -1 killed or not started
  std::string out, err;
};

using testing_support::ReadFile;

// A child process started by StartChild.
struct Child {
  pid_t pid = -1;
  std::string name;  // argv[0]
  std::string base;  // its output: base + ".out", base + ".err"
};

// Starts `argv` with the environment additions, its output in files of `dir`.
Child StartChild(const std::vector<std::string>& argv,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 const std::string& dir, const std::string& input = "");

// Kills (SIGKILL) and reaps a child when it goes out of scope, unless
// `pid` was set to -1 (the test stopped the child itself).
struct KillOnExit {
  pid_t pid;
  ~KillOnExit();
};

// Waits for the child; one that has not ended after two minutes is killed
// (a hang is a fault).
Outcome WaitChild(const Child& child);

// StartChild, then WaitChild.
Outcome RunChild(const std::vector<std::string>& argv,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 const std::string& dir, const std::string& input = "");

// Writes the records into the three queues from a forked child, as the
// agent's filter modules and login monitor would. True when all were written.
bool WriteQueues(const Sandbox& box, const std::vector<std::string>& web,
                 const std::vector<std::string>& login, const std::vector<std::string>& collection);

// One recorded row: its table and its columns by name (seq included).
struct DbRow {
  std::string table;
  int64_t seq = 0;
  std::map<std::string, std::string> text;
  std::map<std::string, int64_t> number;
  std::map<std::string, bool> null;
};

// Every row of the host's tables, in seq order.
std::vector<DbRow> ReadDatabase(const std::string& path);
std::vector<const DbRow*> RowsOf(const std::vector<DbRow>& rows, const std::string& table);

// A TCP port on 127.0.0.1 that no test process takes until this one ends
// (below the kernel's own range, reserved by a lock file in
// /tmp/halvex-test-ports) and that nothing else held a moment ago; 0 when
// none could be had.
int FreePort();

// The body of GET /metrics from `address`:`port`, or "" when nothing answers.
std::string ScrapeMetrics(int port, const std::string& address = "127.0.0.1");
// The body of GET `path` from `address`:`port`, or "" when nothing answers.
std::string HttpGet(int port, const std::string& path, const std::string& address = "127.0.0.1");
// The value of the sample `name{labels}` in a scrape; -1 when absent.
double MetricSample(const std::string& text, const std::string& name_and_labels);

// A let-through web record whose url is "/r<i>", for floods whose rows can
// be told apart.
std::string WebRecord(int i);

// Builds the IP location tables of the working directory from a small table
// of documentation ranges (203.0.113.0/24, 192.0.2.0/24). False (with a
// test failure) when ipdb-build fails.
bool BuildLocationTables(const Sandbox& box);

// agent-host with the sandbox's directories, database, run directory and
// config file, no metrics endpoint unless `more` names one, then `more`.
std::vector<std::string> HostArgs(const Sandbox& box, std::vector<std::string> more);

}  // namespace host_test
