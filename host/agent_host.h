// One run of the agent host: plays the agent framework for the module.
//
//  1. HALVEX_APPPATH from --install-dir; enter --work-dir.
//  2. Load the module and call its factory (failure: message, exit 1).
//  3. Open the database; register the recording framework objects, the RPC
//     facility "obj.fws.rpc" and, on its transport, the IP blacklist manager
//     (each unless named by --without); route the run log to the database.
//  4. init; print its result code; keep running whatever it is.
//  5. Run until SIGINT or SIGTERM, or, with --exit-when-idle MS, until idle:
//     no framework object was called and no queue's count changed for MS ms,
//     and all three queues are empty. A queue that keeps records the module
//     does not take (its receiver did not start) ends the run MS + 5000 ms
//     after the last change, with a note saying so.
//  6. fini; unregister and give back the objects; write what is left to the
//     database; unload the module. Exit 0.
//
// Relative --db and --module paths are taken from the directory agent-host
// was started in, before --work-dir is entered; the default database is
// "agent.db" in the working directory.
#pragma once

#include "host/options.h"

namespace host {

// Returns the process exit status. Main thread only; installs handlers for
// SIGINT and SIGTERM for the time of the run (a second signal kills).
int RunAgentHost(const RunOptions& options);

}  // namespace host
