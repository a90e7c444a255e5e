// IFirewall on the kernel's nftables through libnftables: table `inet
// <table>`, sets blocked4 (ipv4_addr) and blocked6 (ipv6_addr), both with
// flags interval and timeout, and chain input (type filter, hook input,
// priority filter - 10) holding "ip saddr @blocked4 drop" and
// "ip6 saddr @blocked6 drop". A scope narrows the rules to some ports
// ("ip saddr @blocked4 meta l4proto { tcp, udp } th dport { 22, 2222 }
// drop") or rejects instead of dropping ("reject with icmpx
// admin-prohibited"), keeping the two sets. No other table is read or
// written.
//
// Each call is one transaction. Add goes straight through netlink
// (nft_elements.h: no read of the sets, the same cost at any set size);
// the others are libnftables command buffers, which load the table's
// elements first and so cost in proportion to the set's size (Check lists
// the table without them).
//
// Thread safety: one thread at a time (see firewall.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/enforcement/firewall.h"
#include "host/enforcement/nft_elements.h"

struct nft_ctx;

namespace host {
namespace enforcement {

// What a block stops: packets to every port (no ports) or to these TCP and
// UDP ports; dropped, or refused with an ICMP answer.
struct BlockScope {
  std::vector<uint16_t> ports;
  bool reject = false;
};

class CNftFirewall final : public IFirewall {
 public:
  // `table`: the table's name in family inet (letters, digits, "_"; checked
  // by ValidTableName).
  explicit CNftFirewall(std::string table, BlockScope scope = BlockScope());
  ~CNftFirewall() override;
  CNftFirewall(const CNftFirewall&) = delete;
  CNftFirewall& operator=(const CNftFirewall&) = delete;

  // A table name nft accepts unquoted: a letter, then letters, digits, "_"
  // (at most 64 bytes).
  static bool ValidTableName(const std::string& name);

  bool Prepare(const std::vector<FirewallElement>& elements, std::string* error) override;
  bool Add(const std::vector<FirewallElement>& elements, std::string* error) override;
  bool Remove(const std::vector<FirewallElement>& elements, std::string* error) override;
  bool DeleteTable(std::string* error) override;
  bool List(std::vector<FirewallElement>* elements, std::string* error) override;
  bool Check(std::string* missing, std::string* error) override;

  // The rule text after "ip saddr @blocked4 " for this scope.
  std::string RuleTail() const;

 private:
  // Runs `commands`; false with libnftables' error text.
  bool Run(const std::string& commands, std::string* error);
  std::string ElementCommands(const char* verb, const std::vector<FirewallElement>& elements,
                              bool with_timeout) const;

  const std::string table_;
  const BlockScope scope_;
  nft_ctx* ctx_ = nullptr;
  CNftElementWriter writer_;  // Add: straight to the kernel
};

}  // namespace enforcement
}  // namespace host
