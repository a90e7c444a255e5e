/*
 * Prints the rows of the block database, one line each. The time is read once and passed to both
 * the query and the formatting, so the choice of rows and the time left shown refer to the same
 * moment. The callback settles the database path before the listing runs, then exits with its
 * status.
 */
#include "host/commands/blocks_command.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/enforcement/block_manager.h"
#include "host/format/terminal_text.h"
#include "host/run/options.h"

namespace host {

namespace {

struct BlocksOptions {
  std::string db = "agent.db";
  bool all = false;
};

// Returns "?" when the time cannot be converted to a calendar date.
std::string LocalTime(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm parts {};
  char buffer[32] = "?";
  if (localtime_r(&t, &parts) != nullptr)
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
  return buffer;
}

// Shows the two largest units and cuts off the rest without rounding: 90061 seconds gives "1d01h"
// and 3599 gives "59m59s".
std::string Span(int64_t seconds) {
  char buffer[48];
  if (seconds >= 86400) {
    std::snprintf(buffer, sizeof buffer, "%lldd%02lldh", static_cast<long long>(seconds / 86400),
                  static_cast<long long>(seconds % 86400 / 3600));
  } else if (seconds >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%lldh%02lldm", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds % 3600 / 60));
  } else if (seconds >= 60) {
    std::snprintf(buffer, sizeof buffer, "%lldm%02llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(buffer, sizeof buffer, "%llds", static_cast<long long>(seconds));
  }
  return buffer;
}

}  // namespace

std::string FormatBlock(const enforcement::BlockRow& row, int64_t now) {
  // A row can still say "active" after its end has passed, so the state shown is worked out from
  // the time. A block whose end equals now counts as expired, which keeps the time left below at
  // one second or more.
  const bool ran_out = row.state == "active" && row.until <= now;
  const std::string state = ran_out ? "expired" : row.state;
  char head[64];
  std::snprintf(head, sizeof head, "#%-5lld ", static_cast<long long>(row.id));
  std::string line = head + row.range.ToText();
  // Pads only short lines, since resize would cut a longer one. A long IPv6 range therefore pushes
  // the later columns to the right instead of losing text.
  if (line.size() < 40) line.resize(40, ' ');
  line += " " + state;
  if (line.size() < 52) line.resize(52, ' ');
  line += " since " + LocalTime(row.since);
  // Rows in any state other than active or expired show only their start, without an end time.
  if (state == "active") {
    line += " until " + LocalTime(row.until) + " (" + Span(row.until - now) + " left)";
  } else if (state == "expired") {
    line += " until " + LocalTime(row.until) + " (for " + Span(row.duration) + ")";
  }
  if (!row.reason.empty()) line += " reason: " + DisplayText(row.reason);
  if (!row.remark.empty()) line += " remark: " + DisplayText(row.remark);
  if (row.source_seq != 0) line += " [request seq " + std::to_string(row.source_seq) + "]";
  return line;
}

static int RunBlocks(const BlocksOptions& options) {
  const std::string& path = options.db;
  enforcement::CBlockStore store;
  std::string error;
  std::vector<enforcement::BlockRow> rows;
  const int64_t now = enforcement::CBlockManager::WallClock();
  // The list is read only if the database opened, and either failure gives status 1. An empty
  // result is not a failure: it prints a message and returns 0.
  if (!store.Open(path, false, &error) || !store.List(options.all, now, &rows, &error)) {
    std::fprintf(stderr, "agent-host blocks: %s\n", error.c_str());
    return 1;
  }
  if (rows.empty()) std::printf(options.all ? "no blocks\n" : "no active blocks\n");
  for (const enforcement::BlockRow& row : rows) std::printf("%s\n", FormatBlock(row, now).c_str());
  return 0;
}

void AddBlocksCommand(CLI::App& app) {
  // The callback's copy of this pointer keeps the options alive until parsing fills them in, after
  // this function has returned.
  auto options = std::make_shared<BlocksOptions>();
  CLI::App* blocks = app.add_subcommand(
      "blocks", "List the active blocks: address, since, until and time left, the request");
  blocks
      ->add_option("--db", options->db,
                   "SQLite database the host records in. Default: the host's db setting, else "
                   "agent.db")
      ->capture_default_str();
  blocks->add_flag("--all", options->all,
                   "Every block ever made: also expired, removed, allowlisted and failed ones");
  blocks->callback([options, blocks] {
    // Without their own --db and --nft-table, the host's.
    InheritHostSetting(*blocks, "--db", &options->db);
    std::exit(RunBlocks(*options));
  });
}

}  // namespace host
