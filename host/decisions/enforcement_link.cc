#include "host/decisions/enforcement_link.h"

#include <memory>

#include "frame/json_writer.h"
#include "host/enforcement/allowlist.h"
#include "host/enforcement/block_manager.h"

namespace host {
namespace decisions {

BlockOutcome CManagerBlocker::Block(const std::string& address, const std::string& remark) {
  // TimeOut 0: the manager's ban time, with the repeat-offender factor.
  std::string request = "{\"list\":[{\"AddrBegin\":";
  AppendJsonString(address, &request);
  request += ",\"AddrEnd\":";
  AppendJsonString(address, &request);
  request += ",\"Remark\":";
  AppendJsonString(remark, &request);
  request += ",\"TimeOut\":0}]}";
  // No ip_controls row: the decision's own record names the block.
  const enforcement::Decision d =
      manager_->Handle(request, [](const enforcement::Decision&) { return int64_t{0}; });
  BlockOutcome outcome;
  outcome.blocked = d.success;
  outcome.reason = d.reason;
  outcome.until = d.expires;
  return outcome;
}

AllowedCheck AllowlistOf(const EnforceOptions& options) {
  auto allowlist = std::make_shared<enforcement::CAllowlist>();
  allowlist->AddInterfaceAddresses();
  std::string why;
  // The option's check has admitted every entry already.
  for (const std::string& cidr : options.allow) allowlist->AddCidr(cidr, &why);
  return [allowlist](const enforcement::IpAddress& address) {
    return allowlist->Find(enforcement::IpRange{address, address});
  };
}

}  // namespace decisions
}  // namespace host
