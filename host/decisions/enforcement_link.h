// The decisions' only way into enforcement: a block of one address through
// the block manager's request entry point (the same path, allowlist, ban
// time, repeat-offender factor and cap as the module's requests), and the
// allowlist of [enforce] for the rules.
//
// Thread safety: Block may be called from any thread (the manager locks);
// the allowlist check is const.
#pragma once

#include <cstdint>
#include <string>

#include "host/decisions/decision_rules.h"
#include "host/options.h"

namespace host {
namespace enforcement {
class CBlockManager;
}

namespace decisions {

struct BlockOutcome {
  bool blocked = false;
  std::string reason;  // why not, when not
  int64_t until = 0;   // Unix seconds; 0 when not blocked
};

class IBlocker {
 public:
  virtual ~IBlocker() = default;
  // Blocks `address` for the [enforce] ban time; `remark` goes with the block
  // (shown by `agent-host blocks`).
  virtual BlockOutcome Block(const std::string& address, const std::string& remark) = 0;
};

class CManagerBlocker final : public IBlocker {
 public:
  // `manager` must outlive the blocker.
  explicit CManagerBlocker(enforcement::CBlockManager* manager) : manager_(manager) {}
  BlockOutcome Block(const std::string& address, const std::string& remark) override;

 private:
  enforcement::CBlockManager* const manager_;
};

// Loopback, the machine's own addresses and every `allow` CIDR of [enforce],
// as the block manager has them.
AllowedCheck AllowlistOf(const EnforceOptions& options);

}  // namespace decisions
}  // namespace host
