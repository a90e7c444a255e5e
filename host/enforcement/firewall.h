// The kernel side of enforcement: one table holding a set of blocked IPv4 and
// one of blocked IPv6 addresses and ranges, each element with its own
// timeout, and an input chain that drops packets from either set.
//
// Thread safety: an implementation is used by one thread at a time (the
// caller serialises). Failures return false with a readable `*error` (for
// the kernel back end, the kernel's or libnftables' own text) and change
// nothing: every call is one transaction, but for a large Add (below).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/enforcement/ip_range.h"

namespace host {
namespace enforcement {

struct FirewallElement {
  IpRange range;
  int64_t timeout_s = 0;  // Add/Prepare: the element's lifetime; List: as set
  int64_t expires_s = 0;  // List only: seconds left
};

class IFirewall {
 public:
  virtual ~IFirewall() = default;
  // Creates the table, sets and chain when missing and rewrites the chain's
  // two drop rules; empties both sets and fills them with `elements`, all in
  // one transaction (the caller's record is the truth: after a reboot the
  // kernel holds nothing, after a restart it holds what the record holds).
  virtual bool Prepare(const std::vector<FirewallElement>& elements, std::string* error) = 0;
  // Adds the elements; an element already present is no error (recent
  // kernels give it the new timeout, older ones may keep its own). The
  // kernel back end adds up to 4,000 elements per transaction: after a
  // failure some may be in, and adding them all again is safe.
  virtual bool Add(const std::vector<FirewallElement>& elements, std::string* error) = 0;
  // Removes the elements; fails when one of them is not present.
  virtual bool Remove(const std::vector<FirewallElement>& elements, std::string* error) = 0;
  // Deletes the table. False when there was none.
  virtual bool DeleteTable(std::string* error) = 0;
  // The elements of both sets with their timeouts and time left.
  virtual bool List(std::vector<FirewallElement>* elements, std::string* error) = 0;
  // Whether the table, both sets, the chain and its rules are as Prepare
  // made them, without reading the sets' elements. True when the check ran,
  // with `*missing` "" when all is there, else what is not ("table inet
  // halvex", "chain input", "the chain's rules", "set blocked6"); false with
  // `*error` when the kernel could not be asked.
  virtual bool Check(std::string* missing, std::string* error) = 0;
};

}  // namespace enforcement
}  // namespace host
