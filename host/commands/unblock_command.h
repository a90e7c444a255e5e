// `agent-host unblock ADDR|RANGE [--db FILE] [--nft-table NAME]`: lets an
// address in again at once. Every active block that overlaps ADDR|RANGE is
// removed from the kernel set and marked "removed" in the `blocks` table; an
// element the kernel no longer holds (it ran out, or the table is gone) is
// no obstacle. Works while the host runs (WAL; the kernel serialises).
// With fleet blocks on, the running host publishes the unblock and every
// host lifts the block; `--local` marks it so that it stays on this host.
//
// Exit status 0 when something was unblocked, 1 when nothing matched or the
// kernel refused (its text on standard error), 2 when the argument is not an
// address, range or CIDR. Main thread only.
#pragma once

namespace CLI {
class App;
}

namespace host {

// Registers the subcommand on `app`; its callback ends the process with the
// exit status above.
void AddUnblockCommand(CLI::App& app);

}  // namespace host
