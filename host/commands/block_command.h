// `agent-host block ADDR|RANGE|CIDR [--for S] [--reason TEXT] [--db FILE]
// [--nft-table NAME]`: an administrator's block. Checked as the host checks
// the module's (the allowlist of [enforce] and the machine's own addresses,
// no overlap with another active block, at most the longest ban time), put
// into the running host's kernel table and recorded in the `blocks` table
// (remark "agent-host block: TEXT"); with fleet blocks on, the host then
// publishes it to the fleet.
//
// Exit status 0 when blocked, 1 when refused or the kernel or database
// failed (why on standard error), 2 on a usage error. Main thread only.
#pragma once

namespace CLI {
class App;
}

namespace host {

void AddBlockCommand(CLI::App& app);

}  // namespace host
