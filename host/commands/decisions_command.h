// `agent-host decisions [--db FILE] [--dry-run]`: the decisions the host
// recorded, or, with --dry-run, the decisions the current rules ([decisions]
// and [enforce] as the config file and the command line give them now) come
// to over the events recorded in the database, replayed in order: whom they
// would block and why, so that the rules can be tuned before they are on.
#pragma once

#include <CLI/CLI.hpp>

#include "host/run/options.h"

namespace host {

// `options` (the host's settings, bound to the main command) must outlive
// the parse.
void AddDecisionsCommand(CLI::App& app, const RunOptions* options);

}  // namespace host
