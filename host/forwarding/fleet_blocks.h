// Fleet blocks: a block decided on one host enforced on every host of the
// fleet, through the fleet's stream.
//
// Out: every block this host applies (from the module, the decisions, an
// administrator's `agent-host block`) and every unblock by `agent-host
// unblock` (not --local) is published on halvex.<host-id>.fleet_blocks
// (fleet_block_message.h), found in the `blocks` table (fleet_enforcement.h)
// within a fraction of a second, published once (the message id makes a
// resend a duplicate the stream drops). Blocks applied from the fleet and
// unblocks that came from it are never published again: no loops.
//
// In: a durable consumer of this host's own ("fleet-blocks-<host-id>")
// reads halvex.*.fleet_blocks from the start of the stream, so a host that
// starts or comes back sees every block and unblock it missed, in order. A
// block from another host is applied through this host's own checks with
// the time it has left (an expired one is skipped); an unblock lifts the
// blocks of its range here. The origin is the host of the subject (which
// the server's permissions vouch for; README: accounts); it is refused
// when it is not in `trust` (when given), when the body names another
// origin, when the range is wider than an IPv4 /widest_ipv4 or an IPv6
// /widest_ipv6, or when that origin sent more than `rate_per_minute`
// messages in the last minute. A refused message is reported (rate-limited)
// and acknowledged, never retried; a malformed one is terminated.
//
// Journal: "fleet block A from HOST (...)" and "fleet unblock A from HOST".
//
// Thread safety: Start and Stop from the host's main thread; the work runs
// on a thread of its own with its own NATS connection.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/enforcement/host_enforcement.h"
#include "host/forwarding/fleet_block_message.h"
#include "host/forwarding/fleet_enforcement.h"
#include "host/forwarding/forward_settings.h"
#include "platform/cond_var.h"
#include "platform/mutex.h"

namespace host {
namespace forwarding {

struct FleetBlockSettings {
  ForwardSettings connection;      // servers, credentials, this host's id
  std::string db, nft_table;       // the host's database and kernel table
  std::vector<std::string> trust;  // origins applied; empty: every host the server lets publish
  int rate_per_minute = 120;       // per origin
  int widest_ipv4 = 24, widest_ipv6 = 48;
  int64_t poll_ms = 100;  // how often the blocks table is looked at
};

// Why a message from another host was not applied (the metrics' `reason`
// label, in this order).
enum class FleetIgnored {
  kUntrusted,    // its host is not in `trust`
  kForged,       // the body names another origin than the subject
  kTooWide,      // a range wider than the widest prefix
  kRate,         // more than rate_per_minute from its host
  kAllowlisted,  // this host's allowlist or own addresses hold it
  kRefused,      // this host's other checks refused it (overlap, ...)
  kExpired,      // a block whose time had run out
  kMalformed,    // not a fleet block message
};
constexpr int kFleetIgnoredKinds = 8;
// "untrusted", "forged", "too_wide", "rate", "allowlisted", "refused",
// "expired", "malformed".
const char* FleetIgnoredName(FleetIgnored reason);

struct FleetBlockStats {
  bool connected = false;                     // the consumer is set up
  uint64_t published = 0;                     // this host's blocks and unblocks sent
  uint64_t received = 0;                      // messages of other hosts read
  uint64_t applied = 0;                       // of those, blocks applied here
  uint64_t lifted = 0;                        // of those, unblocks carried out here
  uint64_t ignored[kFleetIgnoredKinds] = {};  // the others, by FleetIgnored
};

class CFleetBlocks {
 public:
  CFleetBlocks() = default;
  ~CFleetBlocks();  // Stop()
  CFleetBlocks(const CFleetBlocks&) = delete;
  CFleetBlocks& operator=(const CFleetBlocks&) = delete;

  // `enforcement` must outlive Stop. False with `*error` when the settings
  // are wrong, enforcement is off or the database cannot be opened; an
  // unreachable server is no failure (the thread keeps trying).
  bool Start(const FleetBlockSettings& settings, enforcement::CHostEnforcement* enforcement,
             std::string* error);
  void Stop();

  FleetBlockStats Stats() const;

 private:
  void Run();
  bool Connect();
  void Disconnect();
  // Publishes what the blocks table holds unpublished; false on a failure.
  bool PublishLocal();
  // Reads and handles what the consumer has; false on a failure.
  bool Consume();
  // Handles one message; the outcome for the acknowledgement: true ack,
  // false terminate.
  bool Handle(const std::string& subject, const std::string& body);
  void Count(FleetIgnored reason) EXCLUDES(mutex_);
  bool WithinRate(const std::string& origin, int64_t now_ms);
  void Pause(int64_t ms);

  // No lock for these: Start sets them before the thread starts, then they
  // are the thread's (Stop's after the join).
  FleetBlockSettings settings_;
  std::unique_ptr<CFleetEnforcement> enforcement_;
  std::thread thread_;
  natsConnection* nc_ = nullptr;  // the thread's only
  jsCtx* js_ = nullptr;
  natsSubscription* sub_ = nullptr;
  std::map<std::string, std::vector<int64_t>> recent_;  // per origin: message times (ms)
  std::set<std::string> trust_;

  mutable platform::Mutex mutex_;
  platform::CondVar wake_;  // stopping
  bool stopping_ GUARDED_BY(mutex_) = false;
  FleetBlockStats stats_ GUARDED_BY(mutex_);
};

}  // namespace forwarding
}  // namespace host
