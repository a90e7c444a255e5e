/*
 * Adds the `events` subcommand, which prints recorded rows from a SQLite database to stdout.
 * Parsing fills a shared options struct; the callback then settles the database path, runs the
 * print loop and ends the process with its result. The printer remembers the last seq it printed,
 * so each pass of the loop prints just the rows added since.
 */
#include "host/events_command.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "host/event_printer.h"
#include "host/options.h"

namespace host {

namespace {

struct EventsOptions {
  std::string db = "agent.db";
  bool follow = false;
  bool json = false;
  int64_t since = 0;  // rows with a seq above this one
};

int RunEvents(const EventsOptions& options) {
  CEventPrinter printer(options.json ? CEventPrinter::Format::kJson : CEventPrinter::Format::kText,
                        options.since);
  std::string error;
  // With --follow, wait for a database that a starting host has yet to create.
  while (!printer.Open(options.db, &error)) {
    if (!options.follow) {
      std::fprintf(stderr, "agent-host events: %s\n", error.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The body runs once even without --follow, so a plain call prints what is there and returns 0.
  do {
    if (printer.PrintNew(stdout, &error) < 0) {
      std::fprintf(stderr, "agent-host events: %s\n", error.c_str());
      return 1;
    }
    std::fflush(stdout);
    if (options.follow) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } while (options.follow);
  return 0;
}

}  // namespace

void AddEventsCommand(CLI::App& app) {
  // Shared, because the options are written and read after this function has returned; the
  // callback's copy keeps them alive.
  auto options = std::make_shared<EventsOptions>();
  CLI::App* events = app.add_subcommand("events", "Print the recorded rows, oldest first");
  events->add_option("--db", options->db,
                     "SQLite database the host records in. Default: the host's db setting, "
                     "else agent.db")
      ->capture_default_str();
  events->add_flag("--follow", options->follow,
                   "Keep printing new rows as they are recorded (waits for the database)");
  events->add_flag("--json", options->json,
                   "One JSON object per line, texts as UTF-8 (docs/EVENTS.md)");
  events->add_option("--since", options->since, "Only the rows with a seq above this one")
      ->type_name("SEQ")
      ->transform(UnsignedUpTo(INT64_MAX, "a seq number"))
      ->capture_default_str();
  events->callback([options, events] {
    // Without its own --db, the database the host records in.
    InheritHostSetting(*events, "--db", &options->db);
    // Exits here, so nothing after the parse in the caller runs once this subcommand was chosen.
    std::exit(RunEvents(*options));
  });
}

}  // namespace host
