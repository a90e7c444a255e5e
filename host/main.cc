// agent-host: runs the application-filter log module as the agent framework
// would, and records in SQLite what the module hands to the framework's
// objects; `agent-host events` prints that record. See agent_host.h for a run
// and event_printer.h for the printout.
//
// Exit status: 0 after a run that ended by signal or idle, and after events;
// 1 when the module cannot be loaded (or has no factory), the working
// directory cannot be entered or the database cannot be opened; 2 on a usage
// error.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/agent_host.h"
#include "host/event_printer.h"
#include "host/options.h"

namespace {

int RunEvents(const host::EventsOptions& options) {
  const std::string path = options.db.empty() ? "agent.db" : options.db;
  host::CEventPrinter printer(
      options.json ? host::CEventPrinter::Format::kJson : host::CEventPrinter::Format::kText,
      options.since);
  std::string error;
  // With --follow, wait for a database that a starting host has yet to create.
  while (!printer.Open(path, &error)) {
    if (!options.follow) {
      std::fprintf(stderr, "agent-host events: %s\n", error.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  do {
    if (printer.PrintNew(stdout, &error) < 0) {
      std::fprintf(stderr, "agent-host events: %s\n", error.c_str());
      return 1;
    }
    if (options.follow) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } while (options.follow);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  host::CommandLine line;
  std::string error;
  if (!host::ParseCommandLine(args, &line, &error)) {
    std::fprintf(stderr, "agent-host: %s\n%s", error.c_str(), host::UsageText());
    return 2;
  }
  switch (line.command) {
    case host::CommandLine::kHelp:
      std::fputs(host::UsageText(), stdout);
      return 0;
    case host::CommandLine::kEvents:
      return RunEvents(line.events);
    case host::CommandLine::kRun:
      break;
  }
  return host::RunAgentHost(line.run);
}
