/*
 * Declares the command-line options of the host with CLI11 and binds each one to a field of
 * RunOptions, so the parse itself fills the structs. AddRunOptions hands each feature's block to
 * its own helper, which also sets the group its options belong to. Validators run on the option
 * text before it is converted: a check only accepts or refuses, while a transform may also rewrite
 * the text, which is how numbers reach CLI11 in plain decimal. The remaining functions supply
 * those validators, read the allowlist file during the parse, and let a subcommand take over a
 * setting given to the host.
 */
#include "host/run/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "frame/framework/objects.h"
#include "host/enforcement/ip_range.h"
#include "host/enforcement/nft_firewall.h"

namespace host {

namespace {

// The bits of --warning-mask, for --help.
constexpr char kWarningMaskHelp[] =
    "Warning mask that the global configuration hands out (decimal or 0x-hex). A set bit "
    "shows a warning window for that kind of event: bit 0 CC attack, 1 back-end protection, "
    "2 sensitive words, 3 hot-linking, 4 multi-threaded download, 5 malformed file, 6 file "
    "parsing flaw, 7 application flaw, 8 overflow, 9 SQL injection, 10 XSS, 11 file download, "
    "12 illegal request method, 13 HTTP request protection, 14 real-time browsing protection, "
    "15 scanner, 20 system login, 21 brute force (0x30ffff: all of them). Reloaded on SIGHUP.";

// The helpers in this namespace share one pattern: the field is bound by reference, and
// capture_default_str records the value it holds at this moment as the default shown in the help.
// A default is therefore changed in the struct, not here, and the fields must hold their initial
// values before the options are added.
void AddHostOptions(CLI::App& app, HostOptions* o) {
  const char* group = "Host";
  app.add_option("--install-dir", o->install_dir,
                 "Installation directory (\"apppath\"; sets HALVEX_APPPATH). Empty: "
                 "HALVEX_APPPATH, else the first line of /etc/halvex/apppath")
      ->type_name("DIR")
      ->capture_default_str()
      ->group(group);
  app.add_option("--work-dir", o->work_dir,
                 "Working directory of the agent. Empty: the current one")
      ->type_name("DIR")
      ->capture_default_str()
      ->group(group);
  app.add_option("--db", o->db, "SQLite database. Empty: agent.db in the working directory")
      ->type_name("FILE")
      ->capture_default_str()
      ->group(group);
  app.add_option("--module", o->module,
                 "Module to load. Empty: libfilter_log.so beside agent-host, else "
                 "../lib/halvex/libfilter_log.so from it")
      ->type_name("FILE")
      ->capture_default_str()
      ->group(group);
  app.add_option("--run-dir", o->run_dir,
                 "Run directory; its agent-host.pid is the lock that keeps a second host "
                 "from starting on the same queues")
      ->type_name("DIR")
      ->capture_default_str()
      ->group(group);
  // The transform turns 0x30ffff into 3211263 before CLI11 converts it; the upper limit is the
  // full range of the 64-bit field.
  app.add_option("--warning-mask", o->warning_mask, kWarningMaskHelp)
      ->type_name("MASK")
      ->transform(UnsignedUpTo(UINT64_MAX, "a 64-bit number, decimal or 0x-hex"))
      ->capture_default_str()
      ->group(group);
  app.add_option("--block-timeout", o->block_timeout,
                 "Block time in seconds, the fourth value of GetBruteForceSettings. Reloaded "
                 "on SIGHUP")
      ->type_name("SECONDS")
      ->transform(UnsignedUpTo(UINT32_MAX, "a 32-bit number of seconds"))
      ->capture_default_str()
      ->group(group);
  app.add_option("--baseline-cache-mb", o->baseline_cache_mb,
                 "Memory of the module's baseline store in MiB: LevelDB's block cache and "
                 "open tables, and the caches of what it learnt about URLs, which drop the "
                 "least recently used URLs beyond it (at least 8). Passed to the module as "
                 "HALVEX_BASELINE_CACHE_MB; read at start")
      ->type_name("MIB")
      ->check(CLI::Range(1u, 1048576u))
      ->capture_default_str()
      ->group(group);
  // Values gather in a set, so naming the same object twice has the effect of naming it once. A
  // name outside ObjectNames() is refused during the parse.
  app.add_option("--without", o->without, "Do not register this framework object (repeatable)")
      ->type_name("NAME")
      ->check(CLI::IsMember(ObjectNames()))
      ->group(group);
  app.add_option("--exit-when-idle", o->exit_when_idle_ms,
                 "Stop once the queues are empty and no framework object was called for this "
                 "many milliseconds. Default: run until SIGINT or SIGTERM")
      ->type_name("MS")
      // Empty or -1 (as --print-config shows the unset option): run until a
      // signal.
      ->transform(CLI::Validator(
          [](std::string& text) {
            // These two spellings have to be caught before the number check below, which admits no
            // sign and would refuse "-1". Both end as -1, the field's value for running until a
            // signal, whereas "0" passes as a real limit of zero milliseconds.
            if (text.empty() || text == "-1") {
              text = "-1";
              return std::string();
            }
            // Builds the validator and applies it at once. Its result is passed on as this
            // validator's own: empty when the text is accepted, else the error message.
            return UnsignedUpTo(INT32_MAX, "milliseconds")(text);
          },
          "", ""))
      ->group(group);
  app.add_flag("--blacklist-fail", o->blacklist_fail,
               "The IP blacklist manager answers every request with a failure")
      ->group(group);
  app.add_flag("--service", o->service,
               "Service mode (also when started by systemd): a queue or baseline store that "
               "cannot be opened, or a failed init, ends the run with status 1")
      ->group(group);
  // IsMember compares exactly here, so "Info" is refused.
  app.add_option("--log-level", o->log_level,
                 "Lowest priority logged: error, warning, notice, info or debug. Reloaded on "
                 "SIGHUP")
      ->type_name("LEVEL")
      ->check(CLI::IsMember({"error", "warning", "notice", "info", "debug"}))
      ->capture_default_str()
      ->group(group);
}

// Zero is admitted by all three limits and switches that limit off. The upper bounds leave room
// for unit changes in 64 bits: INT32_MAX days is about 1.9e14 seconds.
void AddRetentionOptions(CLI::App& app, RetentionOptions* o) {
  const char* group = "retention";
  app.add_option("--keep-days", o->keep_days,
                 "Rows recorded more than this many days ago are removed, a small batch at a "
                 "time between the writer's batches. 0: kept whatever their age")
      ->type_name("DAYS")
      ->transform(UnsignedUpTo(INT32_MAX, "a number of days"))
      ->capture_default_str()
      ->group(group);
  app.add_option("--keep-rows", o->keep_rows,
                 "At most this many rows are kept per table, the newest. 0: no limit")
      ->type_name("ROWS")
      ->transform(UnsignedUpTo(INT32_MAX, "a number of rows"))
      ->capture_default_str()
      ->group(group);
  // The bound of 2^30 MiB equals 2^50 bytes, so the budget still fits a signed 64-bit count when
  // it is expressed in bytes.
  app.add_option("--max-db-size", o->max_db_size,
                 "MiB the rows may take in the database file: over it the oldest rows are "
                 "removed. With forwarding, rows not yet acknowledged stay, and a warning says "
                 "so from 90% of it. 0: no budget")
      ->type_name("MIB")
      ->transform(UnsignedUpTo(1u << 30, "a number of MiB"))
      ->capture_default_str()
      ->group(group);
}

// Seconds from 1 to ten years (sums with the clock cannot overflow).
CLI::Validator Seconds() {
  // Follows the CLI11 convention that an empty string means accepted and any other text is the
  // error shown to the user. Use it with transform(), because the accepted value is written back
  // in decimal.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        uint64_t value = 0;
        // Ten years are counted as 366-day years, which gives a limit of 316224000 seconds. Zero
        // needs its own test because ParseUnsigned is given an upper limit only.
        if (!ParseUnsigned(text, 10ull * 366 * 86400, &value) || value == 0)
          return "needs seconds from 1 to ten years, not \"" + text + "\"";
        text = std::to_string(value);
        return std::string();
      },
      "", "");
}

// An address or CIDR, IPv4 or IPv6.
CLI::Validator Cidr() {
  // The parsed range is thrown away: this is a test of the text, which stays as typed. ParseCidr's
  // own explanation becomes the error message.
  return CLI::Validator(
      [](std::string& text) {
        enforcement::IpRange range;
        std::string why;
        return enforcement::ParseCidr(text, &range, &why) ? std::string() : why;
      },
      "", "");
}

void AddEnforceOptions(CLI::App& app, EnforceOptions* o) {
  // The group names the config file section these options are read from.
  const char* group = "enforce";
  app.add_option("--enforce", o->backend,
                 "nftables: drop blocked addresses in the kernel (needs root or CAP_NET_ADMIN); "
                 "none: only record the block requests. Reloaded on SIGHUP")
      ->type_name("BACKEND")
      ->check(CLI::IsMember({"nftables", "none"}))
      ->capture_default_str()
      ->group(group);
  app.add_option("--nft-table", o->nft_table, "Table of family inet that holds the blocks")
      ->type_name("NAME")
      ->check(NftTableName())
      ->capture_default_str()
      ->group(group);
  // Repeated values gather in o->allow, the same list that --allow-file appends to below.
  app.add_option("--allow", o->allow,
                 "Never block this address or CIDR, IPv4 or IPv6 (repeatable; loopback and "
                 "the machine's own addresses are never blocked). Reloaded on SIGHUP")
      ->type_name("CIDR")
      ->check(Cidr())
      ->group(group);
  // After --allow: CLI11 runs the options' callbacks in the order they were
  // added, so the file's lines join what --allow and the config gave.
  app.add_option("--allow-file", o->allow_file,
                 "File of more addresses or CIDRs never to block, one a line (# comments); a "
                 "missing file adds none. The package writes the installing SSH session's "
                 "address to /etc/halvex/allow. Reloaded on SIGHUP")
      ->type_name("FILE")
      ->each([o](const std::string& path) {
        // Runs while CLI11 processes the option. ReadAllowFile appends to o->allow, whereas the
        // callback of --allow assigns the whole list, so the entries from the file would be lost
        // if the two ran the other way round. Throwing ValidationError makes an unreadable file or
        // a bad line end the parse like any other bad option value.
        std::string why;
        if (!ReadAllowFile(path, &o->allow, &why))
          throw CLI::ValidationError("--allow-file: " + why);
      })
      ->group(group);
  app.add_option("--ban-time", o->ban_time,
                 "Block time in seconds for a request that gives none (TimeOut 0). Reloaded on "
                 "SIGHUP")
      ->type_name("SECONDS")
      ->transform(Seconds())
      ->capture_default_str()
      ->group(group);
  app.add_option("--max-ban-time", o->max_ban_time,
                 "Longest block in seconds, whatever the request asks. Reloaded on SIGHUP")
      ->type_name("SECONDS")
      ->transform(Seconds())
      ->capture_default_str()
      ->group(group);
  // The lower bound of 1.0 rules out a factor that would make a repeated block shorter than the
  // one before. With a factor of 2, a block of 600 seconds is followed by one of 1200, as long as
  // --max-ban-time allows it.
  app.add_option("--ban-time-factor", o->ban_time_factor,
                 "A new block of an address blocked before within the recidive window lasts "
                 "this many times its previous one, up to --max-ban-time (1: off). Reloaded on "
                 "SIGHUP")
      ->type_name("F")
      ->check(CLI::Range(1.0, 1000.0))
      ->capture_default_str()
      ->group(group);
  app.add_option("--recidive-window", o->recidive_window,
                 "How far back, in seconds, a previous block makes a repeat offender. Reloaded "
                 "on SIGHUP")
      ->type_name("SECONDS")
      ->transform(Seconds())
      ->capture_default_str()
      ->group(group);
  app.add_flag("--flush-on-stop", o->flush_on_stop,
               "Remove the kernel table when the host stops (else its blocks keep running out)")
      ->group(group);
  app.add_flag("--allow-wide-blocks", o->allow_wide_blocks,
               "Block ranges wider than an IPv4 /16 or an IPv6 /32 too (requests, fleet blocks "
               "and stored blocks). Reloaded on SIGHUP")
      ->group(group);
  // The lower bound of 32 matches the widest IPv6 range that may be blocked without
  // --allow-wide-blocks, so widening a single address does not go beyond that limit.
  app.add_option("--ipv6-block-prefix", o->ipv6_block_prefix,
                 "Block a single IPv6 address as its whole prefix of this length (32 to 128; "
                 "128: the address alone), unless the prefix holds an allowlisted address. "
                 "Reloaded on SIGHUP")
      ->type_name("BITS")
      ->check(CLI::Range(32, 128))
      ->capture_default_str()
      ->group(group);
  // The delimiter splits "22,2222" into two values before the check, so each port is tested by
  // itself. Port 0 is refused; leaving the option out is the way to say every port.
  app.add_option("--block-ports", o->block_ports,
                 "Drop blocked addresses only on these TCP and UDP ports (comma-separated, "
                 "e.g. 22,2222; default: every port). Reloaded on SIGHUP")
      ->type_name("PORTS")
      ->delimiter(',')
      ->check(CLI::Range(1, 65535))
      ->group(group);
  app.add_option("--block-action", o->block_action,
                 "drop: discard the packets; reject: answer with an ICMP \"administratively "
                 "prohibited\". Reloaded on SIGHUP")
      ->type_name("ACTION")
      ->check(CLI::IsMember({"drop", "reject"}))
      ->capture_default_str()
      ->group(group);
}

void AddDecisionOptions(CLI::App& app, DecisionOptions* o) {
  const char* group = "decisions";
  // Adds one score option. CLI11 keeps a reference to the field that `value` points to, not to the
  // pointer, so the binding stays good after the lambda returns. The captured `app` and `group`
  // are used only during the call. Zero is within the range because a ban score of 0 has a meaning
  // of its own.
  const auto score = [&](const char* name, int64_t* value, const char* help) {
    app.add_option(name, *value, help)
        ->type_name("SCORE")
        ->check(CLI::Range(int64_t{0}, int64_t{1000000}))
        ->capture_default_str()
        ->group(group);
  };
  app.add_option("--decisions", o->decisions,
                 "on: block the source of web attacks the rules below decide on (through "
                 "[enforce]); off: no decisions. Reloaded on SIGHUP (on after a start with off "
                 "needs a restart)")
      ->type_name("on|off")
      ->check(CLI::IsMember({"on", "off"}))
      ->capture_default_str()
      ->group(group);
  app.add_flag("--monitor", o->monitor,
               "Record and log the decisions, never block. Reloaded on SIGHUP")
      ->group(group);
  app.add_option("--decision-window", o->decision_window,
                 "Seconds within which one address's events add up. Reloaded on SIGHUP")
      ->type_name("SECONDS")
      ->transform(Seconds())
      ->capture_default_str()
      ->group(group);
  score("--ban-score", &o->ban_score,
        "Score within the window that blocks the address (0: never). Reloaded on SIGHUP");
  score("--refusal-score", &o->refusal_score,
        "Score of a web attack event (SQL injection, XSS, file download, application flaw, "
        "...) of a rule family and URL not yet seen from the address within the window; the "
        "same family at the same URL again scores nothing. Reloaded on SIGHUP");
  score("--minor-score", &o->minor_score,
        "The same for HTTP protocol, disclosure and other rules (web types 11, 12, 20). "
        "Reloaded on SIGHUP");
  score("--finding-score", &o->finding_score,
        "The same for a high-risk string or SQL finding of the collection path. Reloaded on "
        "SIGHUP");
  app.add_option("--instant-types", o->instant_types,
                 "Web types whose one event blocks, separated by commas (0 CC attack, 26 "
                 "scanner; empty: none). Reloaded on SIGHUP")
      ->type_name("LIST")
      ->check(CLI::Validator(
          [](std::string& text) {
            // The list is parsed only to find out whether it is well formed. The numbers are
            // dropped and the option text goes on unchanged.
            std::vector<int> types;
            return ParseTypeList(text, &types) ? std::string()
                                               : "needs web types 0 to 999 separated by commas";
          },
          "", ""))
      ->capture_default_str()
      ->group(group);
  app.add_option("--exploit-signature", o->exploit_signature,
                 "Text (any case) whose presence in a web event's matched data, URL, query or "
                 "user agent, or in a collection finding, blocks at once (repeatable; replaces "
                 "the built-in list: ${jndi:, () { :, /etc/passwd, ...). Reloaded on SIGHUP")
      ->type_name("TEXT")
      ->group(group);
  // Zero is refused, so there is no value here that means unlimited.
  app.add_option("--max-tracked", o->max_tracked,
                 "Addresses tracked at most; the least recently seen is dropped first")
      ->type_name("N")
      ->check(CLI::Range(int64_t{1}, int64_t{10000000}))
      ->capture_default_str()
      ->group(group);
}

void AddMetricsOptions(CLI::App& app, MetricsOptions* o) {
  app.add_option("--metrics-listen", o->listen,
                 "Address and port of the Prometheus endpoint (path /metrics). Empty: none")
      ->type_name("ADDR:PORT")
      ->capture_default_str()
      ->group("metrics");
}

void AddDashboardOptions(CLI::App& app, DashboardOptions* o) {
  const char* group = "dashboard";
  app.add_option("--dashboard-listen", o->listen,
                 "Where the dashboard (/ and /api/...) answers. Empty: on the metrics listener, "
                 "to this machine only; ADDR:PORT: there (the metrics address: to every peer); "
                 "off: nowhere. Off the loopback it needs --dashboard-token-file")
      ->type_name("ADDR:PORT")
      ->group(group);
  app.add_option("--dashboard-token-file", o->token_file,
                 "File holding the token the dashboard's JSON answers require (Authorization: "
                 "Bearer TOKEN); at least 16 characters, not readable by others")
      ->type_name("PATH")
      ->group(group);
}

// Numbers are bounded here, while URLs, names and file paths are bound as plain text. The bounds
// of the stream options fit the signed 64-bit fields they are stored in.
void AddForwardOptions(CLI::App& app, ForwardOptions* o) {
  const char* group = "forward";
  app.add_option("--forward", o->forward,
                 "Ship the recorded rows to NATS JetStream: nats://HOST:PORT or tls://HOST:PORT, "
                 "several separated by commas. Empty: no forwarding")
      ->type_name("URL[,URL]")
      ->capture_default_str()
      ->group(group);
  app.add_option("--host-id", o->host_id,
                 "This host's name in the stream's subjects and message ids (letters, digits, "
                 "'_', '-'). Empty: /etc/machine-id")
      ->type_name("ID")
      ->capture_default_str()
      ->group(group);
  app.add_option("--creds", o->creds, "NATS credentials file (user JWT and seed). Empty: none")
      ->type_name("FILE")
      ->capture_default_str()
      ->group(group);
  // Only the path is stored. The file is not opened at this point, unlike the one of --allow-file,
  // which is read during the parse.
  app.add_option("--user-file", o->user_file,
                 "File with the NATS user name on its first line and the password on its "
                 "second, readable by the host only (keeps the password out of the command "
                 "line and the URL). Empty: none")
      ->type_name("FILE")
      ->capture_default_str()
      ->group(group);
  app.add_option("--nkey-seed-file", o->nkey_seed_file,
                 "File with the NATS NKey seed (SU...), readable by the host only; the "
                 "server's account lists its public key. Empty: none")
      ->type_name("FILE")
      ->capture_default_str()
      ->group(group);
  app.add_option("--tls-ca", o->tls_ca,
                 "CA certificates that verify the NATS servers (turns on TLS)")
      ->type_name("FILE")
      ->capture_default_str()
      ->group(group);
  app.add_option("--tls-cert", o->tls_cert, "Client certificate chain for the NATS servers")
      ->type_name("FILE")
      ->capture_default_str()
      ->group(group);
  app.add_option("--tls-key", o->tls_key, "Key of the client certificate")
      ->type_name("FILE")
      ->capture_default_str()
      ->group(group);
  app.add_option("--replicas", o->replicas,
                 "Replicas of the stream when this host has to create it (3 in a cluster)")
      ->type_name("N")
      ->check(CLI::Range(1, 5))
      ->capture_default_str()
      ->group(group);
  // The range runs from two minutes to 604800 seconds, which is one week.
  app.add_option("--duplicate-window", o->duplicate_window,
                 "Seconds in which the stream drops a message sent again (at least 120), when "
                 "this host creates it")
      ->type_name("SECONDS")
      ->check(CLI::Range(int64_t{120}, int64_t{86400 * 7}))
      ->capture_default_str()
      ->group(group);
  // JetStream expresses ages in nanoseconds. INT32_MAX seconds, about 68 years, is some 2.1e18
  // nanoseconds and still fits a signed 64-bit number.
  app.add_option("--stream-max-age", o->stream_max_age,
                 "Seconds the stream keeps a message, when this host creates it. 0: no limit")
      ->type_name("SECONDS")
      ->transform(UnsignedUpTo(INT32_MAX, "a number of seconds"))
      ->capture_default_str()
      ->group(group);
  // The limit is INT64_MAX rather than UINT64_MAX because the field is signed; 9223372036854775808
  // is refused instead of turning negative.
  app.add_option("--stream-max-bytes", o->stream_max_bytes,
                 "Bytes the stream keeps (the oldest messages go first), when this host creates "
                 "it. 0: no limit")
      ->type_name("BYTES")
      ->transform(UnsignedUpTo(INT64_MAX, "a number of bytes"))
      ->capture_default_str()
      ->group(group);
  app.add_option("--stream-max-msgs", o->stream_max_msgs,
                 "Messages the stream keeps, when this host creates it. 0: no limit")
      ->type_name("N")
      ->transform(UnsignedUpTo(INT64_MAX, "a number of messages"))
      ->capture_default_str()
      ->group(group);
  // At least 1, since a window of 0 would leave no room for a message in flight.
  app.add_option("--forward-window", o->forward_window,
                 "Messages published and not yet acknowledged by the stream, at most")
      ->type_name("N")
      ->check(CLI::Range(1, 1000000))
      ->capture_default_str()
      ->group(group);
  app.add_flag("--fleet-blocks", o->fleet_blocks,
               "Share blocks with the fleet through the stream: publish every block and "
               "unblock of this host, apply the other hosts' (needs --forward and --enforce "
               "nftables)")
      ->group(group);
  app.add_option("--fleet-trust", o->fleet_trust,
                 "Apply fleet blocks only from this host id (repeatable). Default: from every "
                 "host the NATS server lets publish")
      ->type_name("ID")
      ->group(group);
  app.add_option("--fleet-rate", o->fleet_rate,
                 "Fleet block messages taken from one host per minute, at most; more are "
                 "ignored and reported")
      ->type_name("N")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str()
      ->group(group);
  // A wider range has a smaller prefix number. With the default of 24, a block of a /24 (256
  // addresses) or of a single /32 is within the limit, and a /23 (512 addresses) is ignored.
  app.add_option("--fleet-widest-ipv4", o->fleet_widest_ipv4,
                 "Fleet blocks of IPv4 ranges wider than this prefix are ignored")
      ->type_name("BITS")
      ->check(CLI::Range(8, 32))
      ->capture_default_str()
      ->group(group);
  app.add_option("--fleet-widest-ipv6", o->fleet_widest_ipv6,
                 "Fleet blocks of IPv6 ranges wider than this prefix are ignored")
      ->type_name("BITS")
      ->check(CLI::Range(16, 128))
      ->capture_default_str()
      ->group(group);
}

}  // namespace

// All features add to one app, so option names must be unique across the helpers: CLI11 throws
// when a name is added twice. Only references to the fields are taken here; the values arrive
// later, during the parse.
void AddRunOptions(CLI::App& app, RunOptions* options) {
  AddHostOptions(app, &options->host);
  AddRetentionOptions(app, &options->retention);
  AddEnforceOptions(app, &options->enforce);
  AddDecisionOptions(app, &options->decisions);
  AddMetricsOptions(app, &options->metrics);
  AddDashboardOptions(app, &options->dashboard);
  AddForwardOptions(app, &options->forward);
}

// Looks the option up by name in the subcommand and in its parent, so `subcommand` must really
// have a parent. If either one lacks the option, `*value` stays as it is.
void InheritHostSetting(const CLI::App& subcommand, const char* option, std::string* value) {
  const CLI::Option* own = subcommand.get_option_no_throw(option);
  const CLI::Option* host = subcommand.get_parent()->get_option_no_throw(option);
  // An option given to the subcommand wins, even when its value is empty, because count() is then
  // no longer 0. The host's own default is not inherited either, since count() covers given values
  // only. Example: with --db a.db on the host and none on the subcommand, `*value` becomes a.db;
  // with --db b.db on the subcommand, it keeps b.db. The last result is taken, so a repeated host
  // option counts with its final value.
  if (own != nullptr && own->count() == 0 && host != nullptr && host->count() != 0 &&
      !host->results().back().empty())
    *value = host->results().back();
}

const std::vector<std::string>& ObjectNames() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The names come from the framework's own constants, which keeps the words accepted on
  // the command line in step with them.
  static const std::vector<std::string> names = {fwbase::kObjLogOut, fwbase::kObjWarningWindow,
                                                 fwbase::kObjGlobalConfig, fwbase::kObjCloudCenter,
                                                 fwbase::kObjRpc};
  return names;
}

CLI::Validator UnsignedUpTo(uint64_t max, const std::string& what) {
  // The lambda copies `max` and `what` because the validator lives on in the option after this
  // call, while `what` may refer to a temporary string built from a literal.
  return CLI::Validator(
      [max, what](std::string& text) -> std::string {
        uint64_t value = 0;
        // With a limit of 4294967295, the text "4294967296" is refused, and the message quotes
        // what the user typed, since the text is rewritten only after it was accepted.
        if (!ParseUnsigned(text, max, &value)) return "needs " + what + ", not \"" + text + "\"";
        // This takes effect only through transform(): an option's check() works on a copy and
        // would drop the rewritten text.
        text = std::to_string(value);
        return std::string();
      },
      "", "");
}

CLI::Validator NftTableName() {
  // The rule for names is the firewall's own, so the option and the firewall share one definition.
  // The message spells that rule out in words and has to be changed along with it.
  return CLI::Validator(
      [](std::string& text) {
        return enforcement::CNftFirewall::ValidTableName(text)
                   ? std::string()
                   : "needs a letter followed by letters, digits or _, not \"" + text + "\"";
      },
      "", "");
}

// Entries are appended as they are read, without looking for duplicates. After a failure `*allow`
// still holds the entries from the lines before the bad one, so a caller that goes on must not
// take the list as unchanged.
bool ReadAllowFile(const std::string& path, std::vector<std::string>* allow, std::string* why) {
  if (path.empty()) return true;
  // The "e" opens the file close-on-exec, so a child program started meanwhile does not inherit
  // the descriptor.
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    // Only a file that does not exist counts as an empty list. Any other failure, such as missing
    // permission, is reported, because going on would silently drop addresses that must not be
    // blocked.
    if (errno == ENOENT) return true;
    *why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // Closes the file on each way out, including the return from inside the loop.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);
  char buffer[512];
  // The counter sits in the loop header so that `continue` advances it too: blank and comment
  // lines count towards the number given in an error.
  for (size_t number = 1; std::fgets(buffer, sizeof buffer, file) != nullptr; ++number) {
    std::string line = buffer;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    // The line end left by fgets is trimmed together with the blanks, and "\r" is in the set so
    // that files with CRLF line ends read the same.
    const size_t begin = line.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) continue;
    const size_t end = line.find_last_not_of(" \t\r\n");
    const std::string text = line.substr(begin, end - begin + 1);
    // Needed by ParseCidr but not used afterwards: the list keeps the text, in the same form as
    // the values of --allow.
    enforcement::IpRange range;
    std::string bad;
    if (!enforcement::ParseCidr(text, &range, &bad)) {
      *why = path + " line " + std::to_string(number) + ": " + bad;
      return false;
    }
    allow->push_back(text);
  }
  return true;
}

}  // namespace host
