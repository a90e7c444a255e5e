// Enforcement as one run of the host has it: the blocks table, the kernel
// back end and the manager, made from the [enforce] options. With --enforce
// none it holds nothing and manager() is null (requests are only recorded).
//
// Main thread only (Start, Reload, Stop); the manager it hands out is
// thread-safe (block_manager.h).
#pragma once

#include <memory>
#include <string>

#include "host/enforcement/block_manager.h"
#include "host/enforcement/block_store.h"
#include "host/enforcement/nft_firewall.h"
#include "host/options.h"

namespace host {
namespace enforcement {

class CHostEnforcement {
 public:
  CHostEnforcement() = default;
  ~CHostEnforcement();  // Stop()

  // Opens the blocks table in `db`, sets up the kernel table and puts the
  // stored blocks back. False with a readable `*error` (which says what the
  // host needs) when enforcement was asked for and cannot work.
  bool Start(const EnforceOptions& options, const std::string& db, std::string* error);
  // SIGHUP: the allowlist (interface addresses read again) and the ban times.
  void Reload(const EnforceOptions& options);
  // Lets queued blocks reach the kernel; with --flush-on-stop removes the
  // table. Idempotent.
  void Stop();

  CBlockManager* manager() { return manager_.get(); }

 private:
  static CAllowlist AllowlistOf(const EnforceOptions& options);
  static BanPolicy PolicyOf(const EnforceOptions& options);

  bool flush_on_stop_ = false;
  CBlockStore store_;
  std::unique_ptr<CNftFirewall> firewall_;
  std::unique_ptr<CBlockManager> manager_;
};

}  // namespace enforcement
}  // namespace host
