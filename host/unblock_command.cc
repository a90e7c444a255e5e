/*
 * Adds the `unblock` subcommand, which lifts blocks from the kernel's nftables table and then
 * records that in the database. The parser fills a shared options object, the callback completes
 * it with the host's settings, and RunUnblock does the work and supplies the exit status. The
 * kernel comes first and the database second, so a row is marked removed only once its element is
 * gone. A target without rows is still tried in the kernel.
 */
#include "host/unblock_command.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/enforcement/block_manager.h"
#include "host/enforcement/block_store.h"
#include "host/enforcement/nft_firewall.h"
#include "host/options.h"

namespace host {

namespace {

// The initial values double as the defaults shown in the help, as capture_default_str reads them
// when the options are added.
struct UnblockOptions {
  std::string db = "agent.db";
  std::string target;  // ADDR, RANGE or CIDR
  std::string nft_table = "halvex";
  bool local = false;  // not lifted on the other hosts of the fleet
};

// Removes `range` from the kernel. True when it is gone afterwards: removed
// now, or not there any more.
bool RemoveFromKernel(enforcement::IFirewall* firewall, const enforcement::IpRange& range,
                      bool* was_there, std::string* error) {
  *was_there = false;
  if (firewall->Remove({{range, 0, 0}}, error)) {
    *was_there = true;
    return true;
  }
  // The element ran out, or the table went with a reboot: nothing to undo.
  return error->find("No such file or directory") != std::string::npos ||
         error->find("does not exist") != std::string::npos;
}

}  // namespace

// Returns the exit status: 0 when the target was let in, 1 when a store or kernel step failed or
// nothing was blocked, 2 when the target cannot be parsed.
static int RunUnblock(const UnblockOptions& options) {
  enforcement::IpRange range;
  std::string error;
  if (!enforcement::ParseRange(options.target, &range, &error) &&
      !enforcement::ParseCidr(options.target, &range, &error)) {
    std::fprintf(stderr, "agent-host unblock: %s\n", error.c_str());
    return 2;
  }
  const std::string& path = options.db;
  enforcement::CBlockStore store;
  // Taken once, so the search for active blocks and the removal mark use the same time.
  const int64_t now = enforcement::CBlockManager::WallClock();
  std::vector<enforcement::BlockRow> rows;
  if (!store.Open(path, false, &error) || !store.ActiveOverlapping(range, now, &rows, &error)) {
    std::fprintf(stderr, "agent-host unblock: %s\n", error.c_str());
    return 1;
  }
  enforcement::CNftFirewall firewall(options.nft_table);
  int status = 0;
  std::vector<int64_t> removed;
  for (const enforcement::BlockRow& row : rows) {
    bool was_there = false;
    if (!RemoveFromKernel(&firewall, row.range, &was_there, &error)) {
      std::fprintf(stderr, "agent-host unblock: cannot remove %s from table inet %s: %s\n",
                   row.range.ToText().c_str(), options.nft_table.c_str(), error.c_str());
      status = 1;
      // The row keeps its state, so a later run can find it again; the other rows are still
      // handled.
      continue;
    }
    // `was_there` does not matter here: a row whose element had already gone must be marked as
    // well.
    removed.push_back(row.id);
    std::printf("unblocked %s (block #%lld)\n", row.range.ToText().c_str(),
                static_cast<long long>(row.id));
  }
  // The reason text is the one place where --local has an effect in this command.
  if (!removed.empty() &&
      !store.SetState(removed, "removed", options.local ? "unblock --local" : "unblock", now,
                      &error)) {
    std::fprintf(stderr,
                 "agent-host unblock: removed from the kernel, but cannot mark the "
                 "blocks removed: %s\n",
                 error.c_str());
    return 1;
  }
  if (rows.empty()) {
    // No record of it, but the kernel may still hold it (a block made by an
    // earlier database): take it out all the same.
    bool was_there = false;
    // RemoveFromKernel also succeeds when there was nothing to remove, so without `was_there` an
    // address that was never blocked would be reported as unblocked.
    if (RemoveFromKernel(&firewall, range, &was_there, &error) && was_there) {
      std::printf("unblocked %s (in the kernel, not in the blocks table)\n",
                  range.ToText().c_str());
      return 0;
    }
    std::fprintf(stderr, "agent-host unblock: no active block of %s\n", range.ToText().c_str());
    return 1;
  }
  return status;
}

void AddUnblockCommand(CLI::App& app) {
  // Shared with the callback, which runs during parsing, after this function has returned.
  auto options = std::make_shared<UnblockOptions>();
  CLI::App* unblock = app.add_subcommand(
      "unblock",
      "Let an address in again at once: remove its blocks from the kernel and mark "
      "them removed");
  unblock->add_option("target", options->target, "Address, range A-B or CIDR to let in")
      ->type_name("ADDR|RANGE")
      ->required();
  unblock
      ->add_option("--db", options->db,
                   "SQLite database the host records in. Default: the host's db setting, else "
                   "agent.db")
      ->capture_default_str();
  unblock
      ->add_option("--nft-table", options->nft_table, "Table of family inet that holds the blocks")
      ->type_name("NAME")
      ->check(NftTableName())
      ->capture_default_str();
  unblock->add_flag("--local", options->local,
                    "With fleet blocks: lift the block on this host only (else the host "
                    "publishes the unblock and every host lifts it)");
  unblock->callback([options, unblock] {
    // Without their own --db and --nft-table, the host's.
    InheritHostSetting(*unblock, "--db", &options->db);
    InheritHostSetting(*unblock, "--nft-table", &options->nft_table);
    // Ends the process inside the parse, so the code after it in the caller does not run for this
    // subcommand.
    std::exit(RunUnblock(*options));
  });
}

}  // namespace host
