#include "host/commands/unblock_command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/enforcement/block_manager.h"
#include "host/enforcement/block_store.h"
#include "host/enforcement/nft_firewall.h"
#include "host/run/options.h"

namespace host {

namespace {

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
  const int64_t now = enforcement::CBlockManager::WallClock();
  std::vector<enforcement::BlockRow> rows;
  if (!store.Open(path, false, &error) || !store.ActiveOverlapping(range, now, &rows, &error)) {
    std::fprintf(stderr, "agent-host unblock: %s\n", error.c_str());
    return 1;
  }
  enforcement::CNftFirewall firewall(options.nft_table);
  int status = 0;
  // In batches, each one transaction of the record that commits only after
  // the kernel let go of its blocks: a run stopped half way leaves the
  // record and the kernel agreeing (the running host puts back whatever
  // the record still holds as active).
  constexpr size_t kBatch = 512;
  for (size_t first = 0; first < rows.size(); first += kBatch) {
    const size_t last = std::min(rows.size(), first + kBatch);
    std::vector<int64_t> ids;
    std::vector<enforcement::FirewallElement> elements;
    for (size_t i = first; i < last; ++i) {
      ids.push_back(rows[i].id);
      elements.push_back({rows[i].range, 0, 0});
    }
    std::string kernel_error;
    const bool stored = store.SetStateAndThen(
        ids, "removed", options.local ? "unblock --local" : "unblock", now,
        [&] {
          if (firewall.Remove(elements, &kernel_error)) return true;
          // Some ran out or went already: the others one by one.
          for (const enforcement::FirewallElement& e : elements) {
            bool was_there = false;
            if (!RemoveFromKernel(&firewall, e.range, &was_there, &kernel_error)) return false;
          }
          kernel_error.clear();
          return true;
        },
        &error);
    if (!stored) {
      std::fprintf(stderr,
                   "agent-host unblock: cannot remove %zu block(s) from table inet %s: %s\n",
                   last - first, options.nft_table.c_str(),
                   kernel_error.empty() ? error.c_str() : kernel_error.c_str());
      status = 1;
      continue;
    }
    for (size_t i = first; i < last; ++i)
      std::printf("unblocked %s (block #%lld)\n", rows[i].range.ToText().c_str(),
                  static_cast<long long>(rows[i].id));
  }
  if (rows.empty()) {
    // No record of it, but the kernel may still hold it (a block made by an
    // earlier database): take it out all the same.
    bool was_there = false;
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
    std::exit(RunUnblock(*options));
  });
}

}  // namespace host
