// `agent-host events`: prints the recorded rows, one line each, oldest first,
// as text or with --json as JSON lines (event_printer.h); --since SEQ starts
// after that row; with --follow keeps printing rows as they arrive.
//
// Exit status: 0 printed; 1 the database cannot be opened or read.
// Main thread only.
#pragma once

namespace CLI {
class App;
}

namespace host {

// Registers the subcommand on `app`: its options and the callback that runs
// it once the command line is parsed and ends the process with the exit
// status above (so that no parse wrapper can change it).
void AddEventsCommand(CLI::App& app);

}  // namespace host
