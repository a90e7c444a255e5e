/*
 * Holds the ranges that must not be blocked and answers whether a given range overlaps one of
 * them. Fixed, administrator and interface entries share one list searched in insertion order, so
 * the fixed labels win; the live local addresses, if set, are consulted last.
 */
#include "host/enforcement/allowlist.h"

namespace host {
namespace enforcement {

CAllowlist::CAllowlist() {
  AddFixed("127.0.0.0/8", "loopback 127.0.0.0/8");
  AddFixed("::1", "loopback ::1");
  AddFixed("0.0.0.0/8", "unspecified 0.0.0.0/8");
  AddFixed("::", "unspecified ::");
  AddFixed("255.255.255.255", "broadcast 255.255.255.255");
  AddFixed("224.0.0.0/4", "multicast 224.0.0.0/4");
  AddFixed("ff00::/8", "multicast ff00::/8");
}

void CAllowlist::AddFixed(const char* cidr, const char* label) {
  IpRange range;
  std::string why;
  if (ParseCidr(cidr, &range, &why)) entries_.push_back({range, label});
}

bool CAllowlist::AddCidr(const std::string& text, std::string* why) {
  IpRange range;
  if (!ParseCidr(text, &range, why)) return false;
  entries_.push_back({range, "allowed " + text});
  return true;
}

// Copies a snapshot taken now: addresses the machine gains later are not seen through these
// entries, unlike those given to UseLocalAddresses.
int CAllowlist::AddInterfaceAddresses() {
  const CLocalAddresses now;
  const auto list = now.Current();
  entries_.insert(entries_.end(), list->begin(), list->end());
  return static_cast<int>(list->size());
}

void CAllowlist::UseLocalAddresses(std::shared_ptr<const CLocalAddresses> local) {
  local_ = std::move(local);
}

std::string CAllowlist::Find(const IpRange& range) const {
  for (const LabelledRange& e : entries_)
    if (e.range.Overlaps(range)) return e.label;
  if (local_ != nullptr) {
    const auto list = local_->Current();
    for (const LabelledRange& e : *list)
      if (e.range.Overlaps(range)) return e.label;
  }
  return "";
}

}  // namespace enforcement
}  // namespace host
