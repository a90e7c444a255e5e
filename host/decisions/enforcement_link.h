// The decisions' only way into enforcement: a block of one address through
// the host's enforcement (the same checks, allowlist, ban time,
// repeat-offender factor and cap as the module's requests), and the
// allowlist of [enforce] for the rules.
//
// Thread safety: Block may be called from any thread (the enforcement
// locks); the allowlist check is const.
#pragma once

#include <cstdint>
#include <string>

#include "host/decisions/decision_rules.h"
#include "host/enforcement/enforce_options.h"

namespace host {
namespace enforcement {
class CHostEnforcement;
}

namespace decisions {

struct BlockOutcome {
  bool enforced = true;  // false: enforcement is off, nothing was asked of it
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

class CEnforcementBlocker final : public IBlocker {
 public:
  // `enforcement` must outlive the blocker; it may be off, or turned on and
  // off by reloads, while the blocker lives.
  explicit CEnforcementBlocker(enforcement::CHostEnforcement* enforcement)
      : enforcement_(enforcement) {}
  BlockOutcome Block(const std::string& address, const std::string& remark) override;

 private:
  enforcement::CHostEnforcement* const enforcement_;
};

// Loopback, the machine's own addresses and every `allow` CIDR of [enforce],
// as the block manager has them.
AllowedCheck AllowlistOf(const EnforceOptions& options);

}  // namespace decisions
}  // namespace host
