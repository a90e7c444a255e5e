// One run of the agent host: plays the agent framework for the module.
//
//  1. Places: HALVEX_APPPATH from --install-dir; enter --work-dir; the
//     module, database and directory paths.
//  2. One instance: the lock in the run directory (instance_lock.h).
//  3. Directories: the module's (directories.h), with their problems.
//  4. Module: load it and call its factory.
//  5. Framework: open the database; register the recording framework
//     objects, the RPC facility "obj.fws.rpc" and, on its transport, the IP
//     blacklist manager (each unless named by --without); route the run log
//     to the database. With --enforce nftables, first the kernel table and
//     the stored blocks (enforcement/host_enforcement.h); failing that, the
//     run ends with status 1. With --decisions on (the default), the
//     decisions table and rules, told of every recorded web and cloud event
//     (decisions/host_decisions.h).
//  6. Start: init, then check that the module opened its three queues and
//     its baseline store (open_checks.h). In service mode (--service, or
//     started by systemd) a failed init or a failed check ends the run here,
//     after fini; otherwise each problem is logged and the run goes on.
//     Then READY=1 to systemd.
//  7. Main loop until SIGINT or SIGTERM, or, with --exit-when-idle MS, until
//     idle: no framework object was called and no queue's count changed for
//     MS ms, and all three queues are empty. A queue that keeps records the
//     module does not take ends the run MS + 5000 ms after the last change,
//     with a note saying so. SIGHUP reloads the settings (reload_hooks.h).
//     Watchdog pings; the queue counters logged every minute.
//  8. Stop: STOPPING=1; fini; unregister and give back the objects; write
//     what is left to the database; unload the module.
//
// Relative --db and --module paths are taken from the directory agent-host
// was started in, before --work-dir is entered; the default database is
// "agent.db" in the working directory.
#pragma once

#include <functional>

#include "host/run/options.h"

namespace host {

// Reads the settings again as the command line and the config file give them
// now (for SIGHUP). False when they do not parse (the reason already shown).
using SettingsReader = std::function<bool(RunOptions* now)>;

// Returns the process exit status: 0 after a run that ended by signal or
// idle; 1 when a phase before the main loop fails (see above). Main thread
// only; installs handlers for SIGINT, SIGTERM and SIGHUP for the time of the
// run (a second SIGINT or SIGTERM kills).
int RunAgentHost(const RunOptions& options, const SettingsReader& reread);

}  // namespace host
