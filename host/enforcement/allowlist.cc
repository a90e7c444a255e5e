/*
 * Keeps a list of labelled address ranges and answers whether a given range touches one of them.
 * The constructor puts loopback in first, the two Add methods append behind it, and Find scans the
 * list in that order.
 */
#include "host/enforcement/allowlist.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace host {
namespace enforcement {

CAllowlist::CAllowlist() {
  std::string why;
  IpRange range;
  ParseCidr("127.0.0.0/8", &range, &why);
  entries_.push_back({range, "loopback 127.0.0.0/8"});
  ParseCidr("::1", &range, &why);
  entries_.push_back({range, "loopback ::1"});
}

bool CAllowlist::AddCidr(const std::string& text, std::string* why) {
  IpRange range;
  if (!ParseCidr(text, &range, why)) return false;
  entries_.push_back({range, "allowed " + text});
  return true;
}

int CAllowlist::AddInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  int added = 0;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs lists interfaces without an address too, with a null ifa_addr.
    if (i->ifa_addr == nullptr) continue;
    IpAddress a;
    if (i->ifa_addr->sa_family == AF_INET) {
      a.family = 4;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      a.family = 6;
      std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    entries_.push_back({IpRange{a, a}, "own address " + a.ToText()});
    ++added;
  }
  freeifaddrs(list);
  return added;
}

std::string CAllowlist::Find(const IpRange& range) const {
  for (const Entry& e : entries_)
    if (e.range.Overlaps(range)) return e.label;
  return "";
}

}  // namespace enforcement
}  // namespace host
