// Addresses that are never blocked, whoever asks: the addresses no packet
// can come from or that name more than one host (unspecified 0.0.0.0/8 and
// ::, the broadcast 255.255.255.255, multicast 224.0.0.0/4 and ff00::/8),
// loopback (127.0.0.0/8, ::1), the machine's own addresses with its
// subnets' broadcasts (CLocalAddresses, kept current by the kernel's
// announcements), and the CIDRs an administrator names. Addresses reach
// it normalised (ip_range.h: mapped IPv6 as IPv4, no zone), so that every
// spelling of one address meets the same entry.
//
// Thread safety: built before use; Find is const and may run on any thread
// (the local addresses hand out snapshots). Replace the whole object
// (under the owner's lock) to change it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/enforcement/ip_range.h"
#include "host/enforcement/local_addresses.h"

namespace host {
namespace enforcement {

class CAllowlist {
 public:
  // The fixed entries (unspecified, broadcast, multicast, loopback) only.
  CAllowlist();

  // Adds "A/N" or an address. False with `*why` when it does not parse.
  bool AddCidr(const std::string& text, std::string* why);
  // Adds the addresses of every interface of the machine as they are now.
  // Returns how many were added.
  int AddInterfaceAddresses();
  // Consults `local` on every Find (its current list, not a copy).
  void UseLocalAddresses(std::shared_ptr<const CLocalAddresses> local);

  // The text of the first allowed range that overlaps `range` ("loopback
  // 127.0.0.0/8", "own address 10.0.0.1", "allowed 192.0.2.0/24"), or ""
  // when none does: a range that merely touches an allowed address is not
  // blocked either.
  std::string Find(const IpRange& range) const;

 private:
  void AddFixed(const char* cidr, const char* label);

  std::vector<LabelledRange> entries_;
  std::shared_ptr<const CLocalAddresses> local_;
};

}  // namespace enforcement
}  // namespace host
