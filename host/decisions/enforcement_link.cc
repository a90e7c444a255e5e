/*
 * Passes a decided address to the host's enforcement and builds the allowlist check the rules use.
 * Block reduces the enforcement's answer to whether it was asked, whether it blocked, why not and
 * until when.
 */
#include "host/decisions/enforcement_link.h"

#include <memory>

#include "host/enforcement/allowlist.h"
#include "host/enforcement/block_manager.h"
#include "host/enforcement/host_enforcement.h"

namespace host {
namespace decisions {

BlockOutcome CEnforcementBlocker::Block(const std::string& address, const std::string& remark) {
  BlockOutcome outcome;
  if (!enforcement_->Enabled()) {
    outcome.enforced = false;
    return outcome;
  }
  enforcement::BlockOrder order;
  std::string why;
  // An unreadable address leaves enforced true, so the caller records a refusal with this reason.
  if (!enforcement::ParseRange(address, &order.range, &why)) {
    outcome.reason = why;
    return outcome;
  }
  order.seconds = 0;  // the ban time, with the repeat-offender factor
  order.reason = remark;
  order.origin = "decisions";
  const enforcement::BlockOutcome done = enforcement_->Block(order);
  outcome.blocked = done.state == "active";
  outcome.reason = done.reason;
  outcome.until = done.until;
  return outcome;
}

AllowedCheck AllowlistOf(const EnforceOptions& options) {
  // Shared because the returned function outlives this call and may be copied; the last copy frees
  // the list.
  auto allowlist = std::make_shared<enforcement::CAllowlist>();
  allowlist->AddInterfaceAddresses();
  std::string why;
  // The option's check has admitted every entry already.
  for (const std::string& cidr : options.allow) allowlist->AddCidr(cidr, &why);
  return [allowlist](const enforcement::IpAddress& address) {
    // A single address is looked up as a range that starts and ends at itself.
    return allowlist->Find(enforcement::IpRange{address, address});
  };
}

}  // namespace decisions
}  // namespace host
