/*
 * Prints the decisions stored in the database, or replays its recorded events through a newly
 * built decision engine and prints what that engine would block. The subcommand's callback picks
 * one of the two paths once the command line is parsed and hands the path's return value to
 * std::exit, so control does not go back to the parser. Results go to stdout; a failed read goes
 * to stderr and gives status 1.
 */
#include "host/commands/decisions_command.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/decisions/decision_store.h"
#include "host/decisions/enforcement_link.h"
#include "host/decisions/host_decisions.h"
#include "host/decisions/replay.h"

namespace host {

namespace {

struct DecisionsCommandOptions {
  std::string db = "agent.db";
  bool dry_run = false;
};

// List runs only after Open has succeeded, so `error` carries the message of whichever step
// failed. An empty table is no error: it prints "no decisions" and returns 0.
int ListRecorded(const std::string& db) {
  decisions::CDecisionStore store;
  std::vector<decisions::DecisionRow> rows;
  std::string error;
  if (!store.Open(db, false, &error) || !store.List(&rows, &error)) {
    std::fprintf(stderr, "agent-host decisions: %s\n", error.c_str());
    return 1;
  }
  if (rows.empty()) std::printf("no decisions\n");
  for (const decisions::DecisionRow& row : rows)
    std::printf("#%-5lld %s -> %s\n", static_cast<long long>(row.id),
                decisions::DecisionText(row.decision).c_str(), row.action.c_str());
  return 0;
}

// The rules come from `options`, the events from `db`. Each decision is printed as the replay
// reaches it, so lines already written stay on stdout if the read fails later.
int DryRun(const std::string& db, const RunOptions& options) {
  decisions::CDecisionEngine engine(decisions::SettingsOf(options.decisions, options.enforce),
                                    decisions::AllowlistOf(options.enforce));
  uint64_t made = 0;
  decisions::ReplayCounts counts;
  std::string error;
  const bool read = decisions::ReplayRecordedEvents(
      db,
      [&](const decisions::DecisionEvent& event) {
        if (auto decision = engine.Observe(event)) {
          ++made;
          std::printf("%s -> would block\n", decisions::DecisionText(*decision).c_str());
        }
      },
      &counts, &error);
  if (!read) {
    std::fprintf(stderr, "agent-host decisions: %s\n", error.c_str());
    return 1;
  }
  // Taken after the replay so that the figures cover the whole run.
  const decisions::CDecisionEngine::Stats stats = engine.stats();
  std::printf(
      "dry run: %llu decisions over %llu web events and %llu collection findings (%llu from "
      "allowlisted addresses, %llu without a usable address, %llu rows without a time)\n",
      static_cast<unsigned long long>(made), static_cast<unsigned long long>(counts.web_events),
      static_cast<unsigned long long>(counts.findings),
      static_cast<unsigned long long>(stats.allowlisted),
      static_cast<unsigned long long>(stats.unusable),
      static_cast<unsigned long long>(counts.skipped));
  return 0;
}

}  // namespace

void AddDecisionsCommand(CLI::App& app, const RunOptions* run) {
  auto options = std::make_shared<DecisionsCommandOptions>();
  CLI::App* command =
      app.add_subcommand("decisions",
                         "List the host's decisions to block web attackers, or replay the recorded "
                         "events through the current rules (--dry-run)");
  command
      ->add_option("--db", options->db,
                   "SQLite database the host records in. Default: the host's db setting, else "
                   "agent.db")
      ->capture_default_str();
  command->add_flag("--dry-run", options->dry_run,
                    "Replay the recorded web events and collection findings through the rules "
                    "of [decisions] as they are set now and print whom they would block and why");
  // `run` is dereferenced only here, so DryRun sees the settings as the parse left them.
  command->callback([options, command, run] {
    InheritHostSetting(*command, "--db", &options->db);
    std::exit(options->dry_run ? DryRun(options->db, *run) : ListRecorded(options->db));
  });
}

}  // namespace host
