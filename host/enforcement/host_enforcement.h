// Enforcement as one run of the host has it: the blocks table, the kernel
// back end, the manager, the watchers of the machine's addresses and of the
// kernel's table, made from the [enforce] options. With --enforce none it
// holds nothing (requests are only recorded).
//
// This is the door for every part of the host that blocks or lifts:
//   Block(order)        apply a block: address or range, seconds, reason,
//                       origin (fleet, decisions); same checks as the
//                       module's requests (block_manager.h)
//   Lift(range, reason) lift every active block that overlaps the range
//   Handle(request, …)  the module's add_ip_control request text
// They may be called from any thread, also while a reload turns enforcement
// on or off or changes its table (a shared lock; the reload waits for the
// calls under way).
//
// Start, Reload and Stop on the main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/enforcement/block_manager.h"
#include "host/enforcement/block_store.h"
#include "host/enforcement/enforce_options.h"
#include "host/enforcement/local_addresses.h"
#include "host/enforcement/nft_events.h"
#include "host/enforcement/nft_firewall.h"
#include "platform/mutex.h"

namespace host {
namespace enforcement {

class CHostEnforcement {
 public:
  CHostEnforcement() = default;
  ~CHostEnforcement();  // Stop()

  // Opens the blocks table in `db`, sets up the kernel table and puts the
  // stored blocks back (those that pass the checks). False with a readable
  // `*error` (which says what the host needs) when enforcement was asked
  // for and cannot work.
  bool Start(const EnforceOptions& options, const std::string& db, std::string* error);
  // SIGHUP: every [enforce] setting. The allowlist and the ban times go to
  // the running manager, and every active block is checked again (blocks
  // that became allowlisted leave the kernel); a change of --enforce,
  // --nft-table, --block-ports or --block-action restarts enforcement with
  // the new settings (turning it off removes the kernel table). Logs what it
  // did; a failure to start keeps enforcement off and says so.
  void Reload(const EnforceOptions& options);
  // Lets queued blocks reach the kernel; with --flush-on-stop removes the
  // table. Idempotent.
  void Stop();

  bool Enabled() const;
  // The module's request: false (and `record` not called) when enforcement
  // is off; else the manager's decision in `*decision`.
  bool Handle(const std::string& request, const std::function<int64_t(const Decision&)>& record,
              Decision* decision);
  // state "refused" with reason "enforcement is off" when it is off.
  BlockOutcome Block(const BlockOrder& order);
  // 0 when enforcement is off (nothing is in the kernel by this host).
  int64_t Lift(const IpRange& range, const std::string& reason, std::string* error);
  // Zeros when off.
  CBlockManager::Stats Stats() const;

 private:
  CAllowlist AllowlistOf(const EnforceOptions& options) const REQUIRES_SHARED(mutex_);
  static BanPolicy PolicyOf(const EnforceOptions& options);
  bool StartLocked(const EnforceOptions& options, std::string* error) REQUIRES(mutex_);
  void StopLocked(bool delete_table) REQUIRES(mutex_);

  // The parts below are made and dropped under the writer's lock, used
  // under the reader's.
  mutable platform::SharedMutex mutex_;
  EnforceOptions options_ GUARDED_BY(mutex_);
  std::string db_ GUARDED_BY(mutex_);
  CBlockStore store_ GUARDED_BY(mutex_);
  std::shared_ptr<CLocalAddresses> local_ GUARDED_BY(mutex_);
  std::unique_ptr<CNftFirewall> firewall_ GUARDED_BY(mutex_);
  std::unique_ptr<CBlockManager> manager_ GUARDED_BY(mutex_);
  std::unique_ptr<CNftEvents> events_ GUARDED_BY(mutex_);
};

}  // namespace enforcement
}  // namespace host
