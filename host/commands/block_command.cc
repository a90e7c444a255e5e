/*
 * Takes one block from the command line to the kernel table, through steps that can each refuse
 * it: parsing, the allowlist, overlap with active blocks, the database row and the firewall
 * element. The row and the element carry the same range and the same remaining time. If the
 * firewall refuses, the row already written is set to "failed". Settings not given to the
 * subcommand come from its parent command, and the callback ends the process with the result as
 * exit status.
 */
#include "host/commands/block_command.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/enforcement/allowlist.h"
#include "host/enforcement/block_manager.h"
#include "host/enforcement/block_store.h"
#include "host/enforcement/nft_firewall.h"
#include "host/run/options.h"

namespace host {

namespace {

struct BlockOptions {
  std::string db = "agent.db";
  std::string target;
  uint64_t seconds = 0;  // 0: the host's ban time
  std::string reason;
  std::string nft_table = "halvex";
};

// The host's setting of a numeric [enforce] option, `fallback` when unset.
uint64_t HostNumber(const CLI::App& subcommand, const char* name, uint64_t fallback) {
  // An option that the parent lacks, that was not given or that does not parse yields the
  // fallback. The last value wins if there are several. The fallback itself is returned at the
  // end, so nothing depends on what a failed parse leaves in value.
  const CLI::Option* option = subcommand.get_parent()->get_option_no_throw(name);
  uint64_t value = fallback;
  if (option != nullptr && option->count() != 0 &&
      ParseUnsigned(option->results().back(), UINT64_MAX, &value))
    return value;
  return fallback;
}

int RunBlock(const BlockOptions& options, const std::vector<std::string>& allow, uint64_t ban_time,
             uint64_t max_ban_time) {
  enforcement::IpRange range;
  std::string error;
  // CIDR is tried only when the text is not accepted as a range. If both refuse, the status is 2
  // for a usage error, not the 1 of a refused block.
  if (!enforcement::ParseRange(options.target, &range, &error) &&
      !enforcement::ParseCidr(options.target, &range, &error)) {
    std::fprintf(stderr, "agent-host block: %s\n", error.c_str());
    return 2;
  }
  enforcement::CAllowlist allowlist;
  allowlist.AddInterfaceAddresses();
  for (const std::string& cidr : allow) allowlist.AddCidr(cidr, &error);
  const std::string allowed = allowlist.Find(range);
  if (!allowed.empty()) {
    std::fprintf(stderr, "agent-host block: %s is allowlisted (%s)\n", range.ToText().c_str(),
                 allowed.c_str());
    return 1;
  }
  const int64_t now = enforcement::CBlockManager::WallClock();
  // Zero selects the ban time, and the cap applies to either choice. With a longest time of
  // 2592000, a request for 5000000 seconds becomes 2592000.
  int64_t seconds = static_cast<int64_t>(options.seconds != 0 ? options.seconds : ban_time);
  seconds = std::min<int64_t>(seconds, static_cast<int64_t>(max_ban_time));
  enforcement::CBlockStore store;
  std::vector<enforcement::BlockRow> active;
  if (!store.Open(options.db, false, &error) ||
      !store.ActiveOverlapping(range, now, &active, &error)) {
    std::fprintf(stderr, "agent-host block: %s\n", error.c_str());
    return 1;
  }
  int64_t until = now + seconds;
  for (const enforcement::BlockRow& row : active) {
    // An identical range is a renewal and never shortens the block. At time 1000, a request for
    // 3600 seconds would end at 4600, but an active row ending at 9000 keeps 9000, which makes the
    // new duration 8000. Any other overlap is refused.
    if (row.range.begin == range.begin && row.range.end == range.end) {
      until = std::max(until, row.until);
      continue;
    }
    std::fprintf(stderr, "agent-host block: %s overlaps the active block %s\n",
                 range.ToText().c_str(), row.range.ToText().c_str());
    return 1;
  }
  // The record first: a running host adopts what the record holds as
  // active when the kernel announces the new element, so the row must be
  // there before the element is.
  std::vector<enforcement::BlockRow> rows(1);
  rows[0].range = range;
  rows[0].since = now;
  rows[0].until = until;
  rows[0].duration = until - now;
  rows[0].state = "active";
  rows[0].remark = "agent-host block" + (options.reason.empty() ? "" : ": " + options.reason);
  if (!store.Insert(&rows, &error)) {
    std::fprintf(stderr, "agent-host block: cannot record the block: %s\n", error.c_str());
    return 1;
  }
  enforcement::CNftFirewall firewall(options.nft_table);
  if (!firewall.Add({{range, until - now, 0}}, &error)) {
    // A separate string, so that a failure to update the row cannot overwrite the firewall's
    // error, which is printed next.
    std::string why;
    store.SetState({rows[0].id}, "failed", error, now, &why);
    std::fprintf(stderr, "agent-host block: cannot add %s to table inet %s: %s\n",
                 range.ToText().c_str(), options.nft_table.c_str(), error.c_str());
    return 1;
  }
  std::printf("blocked %s for %lld s (block #%lld)\n", range.ToText().c_str(),
              static_cast<long long>(until - now), static_cast<long long>(rows[0].id));
  return 0;
}

}  // namespace

void AddBlockCommand(CLI::App& app) {
  // Shared with the callback, because parsing writes into these fields after this function has
  // returned.
  auto options = std::make_shared<BlockOptions>();
  CLI::App* block = app.add_subcommand(
      "block",
      "Block an address now, as the host would (and share it with the fleet when "
      "fleet blocks are on)");
  block->add_option("target", options->target, "Address, range A-B or CIDR to block")
      ->type_name("ADDR|RANGE")
      ->required();
  block
      ->add_option("--for", options->seconds,
                   "Seconds to block. Default: the host's ban time; at most its longest")
      ->type_name("SECONDS")
      ->transform(UnsignedUpTo(10ull * 366 * 86400, "seconds"));
  block->add_option("--reason", options->reason, "Why, for the blocks table and the fleet")
      ->type_name("TEXT");
  block
      ->add_option("--db", options->db,
                   "SQLite database the host records in. Default: the host's db setting, else "
                   "agent.db")
      ->capture_default_str();
  block->add_option("--nft-table", options->nft_table, "Table of family inet that holds the blocks")
      ->type_name("NAME")
      ->check(NftTableName())
      ->capture_default_str();
  block->callback([options, block] {
    // Done in the callback, not during setup, because the parent's values are known only once
    // parsing has happened.
    InheritHostSetting(*block, "--db", &options->db);
    InheritHostSetting(*block, "--nft-table", &options->nft_table);
    std::vector<std::string> allow;
    const CLI::Option* host_allow = block->get_parent()->get_option_no_throw("--allow");
    if (host_allow != nullptr) allow = host_allow->results();
    // RunBlock has returned by the time exit is called, so its store and firewall objects are
    // already destroyed; exit itself would not unwind them.
    std::exit(RunBlock(*options, allow, HostNumber(*block, "--ban-time", 3600),
                       HostNumber(*block, "--max-ban-time", 30 * 86400)));
  });
}

}  // namespace host
