// `agent-host blocks [--db FILE] [--all]`: the blocks of the `blocks` table,
// one readable line each: the address or range, since, until and the time
// left, state, reason and the request (ip_controls seq) that caused it.
// Active blocks only, or with --all every block ever made. Reads while a
// host runs (WAL).
//
// Exit status: 0 listed; 1 the database cannot be read. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "host/enforcement/block_store.h"

namespace CLI {
class App;
}

namespace host {

// Registers the subcommand on `app`; its callback ends the process with the
// exit status above.
void AddBlocksCommand(CLI::App& app);

// One line of the listing (without line feed); `now` in Unix seconds. An
// active block whose time is over shows as expired.
std::string FormatBlock(const enforcement::BlockRow& row, int64_t now);

}  // namespace host
