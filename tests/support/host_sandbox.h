// Helpers of the tests that run agent-host and the tools as child processes:
// one agent's directories below a temporary root, a child runner with a hang
// guard, a forked writer of the module's three queues (real names) and the
// host's database read back row by row.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace host_test {

extern const std::string kBinaryDir;
extern const std::string kAgentHost;
extern const std::string kIpdbBuild;
extern const std::string kQueueWriter;

// `utf8` converted to GBK (a failed conversion fails the test).
std::string Gbk(const std::string& utf8);

// Removes the module's three queues and their semaphores.
void RemoveQueues();

// One agent's directories below a fresh temporary root (removed with it):
// windir/Temp, app/runlog, work/config/other with a statistical.xml.
struct Sandbox {
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  // HALVEX_WINDIR, HALVEX_APPPATH and TZ=UTC for the children.
  std::vector<std::pair<std::string, std::string>> env() const;
  std::string root, windir, app, work, db;
};

struct Outcome {
  int status = -1;  // exit status; -1 killed or not started
  std::string out, err;
};

std::string ReadFile(const std::string& path);

// Runs `argv` with the environment additions, its output in files of `dir`.
// A child that has not ended after two minutes is killed (a hang is a fault).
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

// agent-host with the sandbox's directories and database, then `more`.
std::vector<std::string> HostArgs(const Sandbox& box, std::vector<std::string> more);

}  // namespace host_test
