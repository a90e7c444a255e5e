/*
 * Prints recorded rows from one of two sources: the local database through a CEventPrinter, or the
 * fleet's stream through RunFleetView when --from is given. The callback first fills in the host's
 * settings, then runs the chosen path and ends the process with its status. The database path has
 * two stages, opening and printing, and --follow turns both into polling loops. Failures are
 * reported on stderr and end the command, except that a following run keeps retrying the open.
 */
#include "host/commands/events_command.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "host/format/event_printer.h"
#include "host/forwarding/fleet_view.h"
#include "host/run/options.h"

namespace host {

namespace {

// Bound to the command line by AddEventsCommand and only read afterwards. An empty string stands
// for "not given", and an empty `from` selects the database.
struct EventsOptions {
  std::string db = "agent.db";
  bool follow = false;
  bool json = false;
  bool verbose = false;
  std::string lang;   // "en", "zh"; empty: from the locale
  int64_t since = 0;  // rows with a seq above this one
  // The fleet's stream instead of the database.
  std::string from;     // nats://HOST:PORT[,...]
  std::string host_id;  // only this host's rows
  std::string durable;  // the durable consumer's name
  std::string creds, user_file, nkey_seed_file, tls_ca, tls_cert, tls_key;
};

// Copies the connection settings, host id, durable name, follow and json into the view's options.
// `db`, `since`, `lang` and `verbose` are not passed on, so they have no effect on this path. A
// server list that does not parse returns 2 before the view is started; otherwise the view's own
// status is returned unchanged.
int RunFleetEvents(const EventsOptions& options) {
  forwarding::FleetViewOptions view;
  std::string error;
  if (!forwarding::ParseServerList(options.from, &view.connection.servers, &error)) {
    std::fprintf(stderr, "agent-host events: --from: %s\n", error.c_str());
    return 2;
  }
  view.connection.creds_file = options.creds;
  view.connection.user_file = options.user_file;
  view.connection.nkey_seed_file = options.nkey_seed_file;
  view.connection.tls_ca = options.tls_ca;
  view.connection.tls_cert = options.tls_cert;
  view.connection.tls_key = options.tls_key;
  view.host_id = options.host_id;
  view.durable = options.durable;
  view.follow = options.follow;
  view.json = options.json;
  return forwarding::RunFleetView(view, stdout, stderr, nullptr);
}

int RunEvents(const EventsOptions& options) {
  if (!options.from.empty()) return RunFleetEvents(options);
  // The locale is asked only when --lang is absent. --json then outranks the language: `--json
  // --lang zh` gives kJson, while `--lang zh` alone gives kText.
  const bool chinese = options.lang.empty() ? LocaleIsChinese() : options.lang == "zh";
  const CEventPrinter::Format format = options.json ? CEventPrinter::Format::kJson
                                       : chinese    ? CEventPrinter::Format::kText
                                                    : CEventPrinter::Format::kEnglish;
  CEventPrinter printer(format, options.since, options.verbose);
  std::string error;
  // With --follow, wait for a database that a starting host has yet to create.
  while (!printer.Open(options.db, &error)) {
    // Without --follow the first failed open is final. With it, any failure is retried every half
    // second without limit and without a message, so a wrong path waits just as a late database
    // does.
    if (!options.follow) {
      std::fprintf(stderr, "agent-host events: %s\n", error.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The body runs at least once, which is the whole job without --follow. The same printer serves
  // each round. A negative result from PrintNew ends the command even while following.
  do {
    if (printer.PrintNew(stdout, &error) < 0) {
      std::fprintf(stderr, "agent-host events: %s\n", error.c_str());
      return 1;
    }
    // Into a pipe or file stdout is block buffered; without the flush, a reader of a followed run
    // would see rows only once the buffer had filled.
    std::fflush(stdout);
    if (options.follow) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } while (options.follow);
  return 0;
}

}  // namespace

void AddEventsCommand(CLI::App& app) {
  // The options below bind to members of this object by reference, and the callback's copy of the
  // pointer keeps it alive after this function returns.
  auto options = std::make_shared<EventsOptions>();
  CLI::App* events = app.add_subcommand("events", "Print the recorded rows, oldest first");
  events
      ->add_option("--db", options->db,
                   "SQLite database the host records in. Default: the host's db setting, "
                   "else agent.db")
      ->capture_default_str();
  events->add_flag("--follow", options->follow,
                   "Keep printing new rows as they are recorded (waits for the database)");
  events->add_flag("--json", options->json,
                   "One JSON object per line, texts as UTF-8 (docs/EVENTS.md)");
  // The check applies to a given value only; without the option `lang` stays empty, which
  // RunEvents reads as "ask the locale".
  events
      ->add_option("--lang", options->lang,
                   "en: one English sentence per event, with the host's outcome of each block "
                   "request; zh: every row with the module's own Chinese sentence. Default: zh "
                   "when the locale is Chinese, else en")
      ->check(CLI::IsMember({"en", "zh"}));
  events->add_flag("--verbose", options->verbose,
                   "With --lang en: the framework's internals too (configuration queries, "
                   "warning windows, cloud copies, the module's run log, RPC addresses)");
  // The upper bound is the largest value the signed 64-bit `since` can hold.
  events->add_option("--since", options->since, "Only the rows with a seq above this one")
      ->type_name("SEQ")
      ->transform(UnsignedUpTo(INT64_MAX, "a seq number"))
      ->capture_default_str();
  events
      ->add_option("--from", options->from,
                   "Read the fleet's rows from NATS JetStream (nats://HOST:PORT[,...]) through "
                   "a durable consumer instead of the database; each line starts with the "
                   "host id")
      ->type_name("URL");
  events->add_option("--host-id", options->host_id, "With --from: only this host's rows")
      ->type_name("ID");
  events
      ->add_option("--durable", options->durable,
                   "With --from: the durable consumer, which remembers what it printed. "
                   "Default: agent-host-events, or agent-host-events-ID with --host-id")
      ->type_name("NAME");
  // The connection settings are the host's own (its [forward] section)
  // unless given here: one NATS account and one set of certificates per
  // machine.
  events
      ->add_option("--creds", options->creds,
                   "With --from: NATS credentials file. Default: the host's creds setting")
      ->type_name("FILE");
  events
      ->add_option("--user-file", options->user_file,
                   "With --from: NATS user file. Default: the host's user_file setting")
      ->type_name("FILE");
  events
      ->add_option("--nkey-seed-file", options->nkey_seed_file,
                   "With --from: NATS NKey seed file. Default: the host's nkey_seed_file setting")
      ->type_name("FILE");
  events
      ->add_option("--tls-ca", options->tls_ca,
                   "With --from: CA certificates of the servers. Default: the host's tls_ca "
                   "setting")
      ->type_name("FILE");
  events
      ->add_option("--tls-cert", options->tls_cert,
                   "With --from: client certificate chain. Default: the host's tls_cert setting")
      ->type_name("FILE");
  events
      ->add_option("--tls-key", options->tls_key,
                   "With --from: key of the client certificate. Default: the host's tls_key "
                   "setting")
      ->type_name("FILE");
  // The inheriting must come before RunEvents, which sees only the finished struct. --from,
  // --host-id and --durable are not inherited, so a machine whose host forwards to the fleet still
  // prints its own database unless --from is typed.
  events->callback([options, events] {
    // Without its own --db, the database the host records in.
    InheritHostSetting(*events, "--db", &options->db);
    InheritHostSetting(*events, "--creds", &options->creds);
    InheritHostSetting(*events, "--user-file", &options->user_file);
    InheritHostSetting(*events, "--nkey-seed-file", &options->nkey_seed_file);
    InheritHostSetting(*events, "--tls-ca", &options->tls_ca);
    InheritHostSetting(*events, "--tls-cert", &options->tls_cert);
    InheritHostSetting(*events, "--tls-key", &options->tls_key);
    // RunEvents has returned, and its printer has been destroyed, before std::exit starts; exit
    // itself does not unwind the stack.
    std::exit(RunEvents(*options));
  });
}

}  // namespace host
