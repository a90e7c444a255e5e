// `agent-host status`: whether a host is running (its PID, uptime), per
// queue the records its receivers took and dropped and the records waiting,
// the recorder's backlog, and from the database the rows each table gained
// in the last minute and hour.
//
// The running host's figures come from its status file in the run directory
// (status_file.h); the rows from the database (read-only).
//
// Exit status: 0 a host is running; 3 none is (no status file, its PID gone,
// or the file not rewritten for 10 s); 2 usage. Main thread only.
#pragma once

namespace CLI {
class App;
}

namespace host {

void AddStatusCommand(CLI::App& app);

}  // namespace host
