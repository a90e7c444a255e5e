// agent-host: runs the application-filter log module as the agent framework
// would, and records in SQLite what the module hands to the framework's
// objects. This file only assembles the command line: the run options are in
// options.h, each subcommand in its own <name>_command.h, a run in
// agent_host.h.
//
// Exit status: 0 after a run that ended by signal or idle, and after a
// subcommand that did its work; 1 on a failure (module, directories, lock,
// database, a start-up check in service mode); 2 on a usage error.
#include <optional>

#include <CLI/CLI.hpp>

#include "host/commands/block_command.h"
#include "host/commands/blocks_command.h"
#include "host/commands/decisions_command.h"
#include "host/commands/events_command.h"
#include "host/commands/status_command.h"
#include "host/commands/unblock_command.h"
#include "host/run/agent_host.h"
#include "host/run/options.h"
#include "platform/safe_file.h"
#include "service/program_options.h"

namespace {

const service::ProgramSpec kSpec = {
    "agent-host", {"host", "enforce", "decisions", "forward", "metrics", "retention"}};

// The whole command line of agent-host, bound to `*options`.
void AddCommandLine(CLI::App& app, host::RunOptions* options) {
  service::AddStandardOptions(app, kSpec);
  host::AddRunOptions(app, options);
  host::AddEventsCommand(app);
  host::AddBlockCommand(app);
  host::AddBlocksCommand(app);
  host::AddDecisionsCommand(app, options);
  host::AddUnblockCommand(app);
  host::AddStatusCommand(app);
}

// Parses argv into `*options`. std::nullopt: run; otherwise the exit status
// (help, version, a usage or config error). A subcommand ends the process
// from its callback.
std::optional<int> Parse(int argc, char** argv, host::RunOptions* options) {
  CLI::App app("Runs the application-filter log module and records what it hands over.",
               kSpec.name);
  AddCommandLine(app, options);
  return service::ParseCommandLine(app, argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  platform::RestrictNewFileModes();  // database, logs and stores: not for other users
  host::RunOptions options;
  if (std::optional<int> status = Parse(argc, argv, &options)) return *status;
  // On SIGHUP the same command line is read again over the config file as it
  // is now.
  auto reread = [argc, argv](host::RunOptions* now) {
    *now = host::RunOptions();
    return !Parse(argc, argv, now).has_value();
  };
  return host::RunAgentHost(options, reread);
}
