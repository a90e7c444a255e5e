// What the forwarder needs to know: where the NATS servers are, who this host
// is, how to authenticate, how the stream is made when it is missing, and how
// hard to push. Filled from the command line or the config file's
// [forward] section; the parsing helpers below check the pieces that the
// option parser cannot (URL lists, host ids that must be one subject token).
//
// Stateless helpers; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {
namespace forwarding {

// The stream every host publishes into and the subject prefix it holds.
constexpr const char kStreamName[] = "HALVEX_EVENTS";
constexpr const char kSubjectPrefix[] = "halvex";

struct ForwardSettings {
  std::vector<std::string> servers;  // nats://HOST:PORT (also tls://); empty: forwarding off
  std::string host_id;               // one subject token (HostIdProblem)
  std::string creds_file;            // NATS credentials file (JWT + seed); empty: none
  std::string user_file;             // user name and password (credentials.h); empty: none
  std::string nkey_seed_file;        // NKey seed (credentials.h); empty: none
  std::string tls_ca;                // CA bundle to verify the servers; empty: no TLS unless tls://
  std::string tls_cert, tls_key;     // client certificate chain and key; empty: none
  // The stream, when the forwarder has to create it.
  int replicas = 1;
  int64_t duplicate_window_s = 120;  // de-duplication window; at least 120
  int64_t max_age_s = 0;             // 0: no limit
  int64_t max_bytes = -1;            // -1: no limit
  int64_t max_msgs = -1;             // -1: no limit
  // Publishing.
  int window = 2048;               // messages published and not yet acknowledged, at most
  int64_t ack_wait_ms = 5000;      // an acknowledgement later than this counts as lost
  int64_t backoff_max_ms = 10000;  // retries after a failure wait 100 ms, doubling up to this
  int64_t save_interval_ms = 100;  // how often the acknowledged seq is stored, at most
};

// Splits "nats://a:4222,nats://b:4222" into its URLs. False with `*error`
// when an item is empty or has no nats:// or tls:// scheme.
bool ParseServerList(const std::string& text, std::vector<std::string>* servers,
                     std::string* error);

// Empty when `id` can be a host id: 1..64 characters of letters, digits, '_'
// and '-' (it becomes one token of a subject and part of the message ids);
// otherwise why not.
std::string HostIdProblem(const std::string& id);

// The machine id read from `path` (normally /etc/machine-id), trimmed; false
// with `*error` when it cannot be read or is not a valid host id.
bool ReadHostId(const std::string& path, std::string* id, std::string* error);

// Empty when the settings can run; otherwise the first problem found.
std::string SettingsProblem(const ForwardSettings& settings);

}  // namespace forwarding
}  // namespace host
