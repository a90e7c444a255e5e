// Elements added to the host's two interval sets straight through
// netfilter's netlink (libnftnl builds the messages, libmnl carries them),
// one transaction (NFNL_MSG_BATCH_BEGIN ... END) per call, without reading
// the sets first. libnftables loads every element of
// an interval set before each command (to merge and check overlaps in user
// space), which makes one call cost in proportion to the set's size; the
// kernel checks overlaps itself, so the host's blocks go this way and a
// batch costs the same at any number of active blocks.
//
// Each range becomes the kernel's interval form: its first address, and
// the address after its last flagged NFT_SET_ELEM_INTERVAL_END (none when
// the range ends at the family's last address), the first with the
// timeout.
//
// Thread safety: one thread at a time (like IFirewall).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/enforcement/firewall.h"

struct mnl_socket;

namespace host {
namespace enforcement {

class CNftElementWriter {
 public:
  explicit CNftElementWriter(std::string table);
  ~CNftElementWriter();
  CNftElementWriter(const CNftElementWriter&) = delete;
  CNftElementWriter& operator=(const CNftElementWriter&) = delete;

  // Adds the elements (IPv4 to blocked4, IPv6 to blocked6), one
  // transaction per 4,000 of them; the kernel applies each all or none
  // (adding an element that is there already is no error, so a caller may
  // simply add again after a failure). False with the kernel's error text
  // ("File exists" for an overlap, "No such file or directory" when the
  // table or set is missing).
  bool Add(const std::vector<FirewallElement>& elements, std::string* error);

 private:
  bool AddTransaction(const std::vector<FirewallElement>& elements, std::string* error);
  bool Open(std::string* error);
  // Sends the `size` bytes of `batch` and reads the answer to each of the
  // `count` messages from `first_seq` on.
  bool Exchange(const void* batch, size_t size, uint32_t first_seq, uint32_t count,
                std::string* error);

  const std::string table_;
  mnl_socket* socket_ = nullptr;
  uint32_t seq_ = 1;
};

}  // namespace enforcement
}  // namespace host
