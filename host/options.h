// Command line of agent-host: the run options and the `events` subcommand.
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace host {

struct RunOptions {
  std::string install_dir;  // empty: HALVEX_APPPATH left as it is
  std::string work_dir;     // empty: the current directory
  std::string db;           // empty: "agent.db" in the working directory
  std::string module;       // empty: libfilter_log.so beside the program
  uint64_t warning_mask = 0;
  uint32_t block_timeout = 3600;
  std::set<std::string> without;  // object names not to register
  int64_t exit_when_idle_ms = -1;  // < 0: run until a signal
  bool blacklist_fail = false;
};

struct EventsOptions {
  std::string db;  // empty: "agent.db" in the current directory
  bool follow = false;
  bool json = false;
  int64_t since = 0;  // rows with a seq above this one
};

struct CommandLine {
  enum Command { kRun, kEvents, kHelp } command = kRun;
  RunOptions run;
  EventsOptions events;
};

// The names that --without accepts.
const std::vector<std::string>& ObjectNames();

// Parses argv[1..argc-1]. False with a readable `*error` on a usage error.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLine* line, std::string* error);

// Unsigned number in decimal or 0x-hex, the whole text; false otherwise
// (also on overflow past `max`).
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value);

const char* UsageText();

}  // namespace host
