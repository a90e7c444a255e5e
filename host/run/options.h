// The run options of agent-host: one block per feature, each with the
// function that adds its options to the command line (and so to the config
// file's section of the same name).
//
// Stateless; any thread. The structs are filled while the command line is
// parsed and read afterwards.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "host/dashboard/dashboard_options.h"
#include "host/decisions/decision_options.h"
#include "host/enforcement/enforce_options.h"
#include "host/format/number_text.h"

namespace host {

// [host]
struct HostOptions {
  std::string install_dir;              // empty: HALVEX_APPPATH or /etc/halvex/apppath as they are
  std::string work_dir;                 // empty: the current directory
  std::string db;                       // empty: "agent.db" in the working directory
  std::string module;                   // empty: libfilter_log.so beside the program
  std::string run_dir = "/run/halvex";  // holds the instance lock
  uint64_t warning_mask = 0;
  uint32_t block_timeout = 3600;    // seconds
  uint32_t baseline_cache_mb = 64;  // the module's baseline store budget (HALVEX_BASELINE_CACHE_MB)
  std::set<std::string> without;    // object names not to register
  int64_t exit_when_idle_ms = -1;   // < 0: run until a signal
  bool blacklist_fail = false;
  bool service = false;  // a failed start-up check ends the run
  std::string log_level = "info";
};

// [retention]: rows removed from the database (0: no limit).
struct RetentionOptions {
  int64_t keep_days = 30;
  int64_t keep_rows = 0;    // per table
  int64_t max_db_size = 0;  // MiB the rows may take; 0: no budget
};

// [metrics]
struct MetricsOptions {
  std::string listen = "127.0.0.1:9467";  // empty: no endpoint
};

// [forward]: the fleet's NATS JetStream (off while `forward` is empty).
struct ForwardOptions {
  std::string forward;                    // nats://HOST:PORT[,...]
  std::string host_id;                    // empty: /etc/machine-id
  std::string creds;                      // NATS credentials file
  std::string user_file, nkey_seed_file;  // forwarding/credentials.h
  std::string tls_ca, tls_cert, tls_key;
  int64_t replicas = 1;
  int64_t duplicate_window = 120;  // seconds
  int64_t stream_max_age = 0;      // seconds, 0: no limit
  int64_t stream_max_bytes = 0;    // 0: no limit
  int64_t stream_max_msgs = 0;     // 0: no limit
  int64_t forward_window = 2048;   // messages
  bool fleet_blocks = false;       // forwarding/fleet_blocks.h
  std::vector<std::string> fleet_trust;
  int64_t fleet_rate = 120;  // messages per origin and minute
  int64_t fleet_widest_ipv4 = 24, fleet_widest_ipv6 = 48;
};

struct RunOptions {
  HostOptions host;
  RetentionOptions retention;
  EnforceOptions enforce;
  DecisionOptions decisions;
  MetricsOptions metrics;
  ForwardOptions forward;
  DashboardOptions dashboard;
};

// Adds every feature's run options to `app` (the main command), bound to
// `*options`, which must outlive the parse.
void AddRunOptions(CLI::App& app, RunOptions* options);

// For a subcommand's option that the host has too (--db, --run-dir, the
// NATS connection's --creds and --tls-*): when
// the subcommand was not given it, `*value` becomes the host's setting (its
// [host] key in the config file, or the host's option), if one is set and
// not empty. Call from the subcommand's callback.
void InheritHostSetting(const CLI::App& subcommand, const char* option, std::string* value);

// The names that --without accepts.
const std::vector<std::string>& ObjectNames();

// Appends the addresses and CIDRs of the allowlist file `path` (one a line,
// "#" starts a comment) to `*allow`. A missing file (or an empty path) adds
// none; false with `*why` (the line) when it cannot be read or a line is no
// address or CIDR.
bool ReadAllowFile(const std::string& path, std::vector<std::string>* allow, std::string* why);

// A CLI11 transform that admits what ParseUnsigned does and hands the number
// on in decimal (so that "010" is ten, not octal, and "-1" does not wrap);
// otherwise the option's message says it "needs `what`".
CLI::Validator UnsignedUpTo(uint64_t max, const std::string& what);

// A CLI11 check for an nft table name (enforcement::CNftFirewall::ValidTableName).
CLI::Validator NftTableName();

}  // namespace host
