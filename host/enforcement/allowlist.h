// Addresses that are never blocked: loopback (127.0.0.0/8, ::1), the
// machine's own interface addresses, and the CIDRs an administrator names.
//
// Thread safety: built before use; Find is const and may run on any thread.
// Replace the whole object (under the owner's lock) to change it.
#pragma once

#include <string>
#include <vector>

#include "host/enforcement/ip_range.h"

namespace host {
namespace enforcement {

class CAllowlist {
 public:
  // Loopback only.
  CAllowlist();

  // Adds "A/N" or an address. False with `*why` when it does not parse.
  bool AddCidr(const std::string& text, std::string* why);
  // Adds the addresses of every interface of the machine (getifaddrs), each
  // as a single address. Returns how many were added.
  int AddInterfaceAddresses();

  // The text of the first allowed range that overlaps `range` ("loopback
  // 127.0.0.0/8", "own address 10.0.0.1", "allowed 192.0.2.0/24"), or ""
  // when none does: a range that merely touches an allowed address is not
  // blocked either.
  std::string Find(const IpRange& range) const;

 private:
  struct Entry {
    IpRange range;
    std::string label;
  };
  std::vector<Entry> entries_;
};

}  // namespace enforcement
}  // namespace host
