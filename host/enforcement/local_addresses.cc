/*
 * Keeps a labelled list of the addresses the machine's interfaces hold. The entries from
 * getifaddrs become single-address ranges in a fresh vector, and the shared pointer is swapped to
 * it under the mutex only when the labels differ, so a reader keeps the snapshot it already took.
 * Once Watch has started the netlink thread, a burst of address messages is drained and ends in
 * one such reread, followed by the caller's callback if the list changed.
 */
#include "host/enforcement/local_addresses.h"

#include <ifaddrs.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace host {
namespace enforcement {

namespace {

// A null address or another family, such as AF_PACKET, gives false and leaves `*a` untouched.
bool AddressOf(const sockaddr* sa, IpAddress* a) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    a->family = 4;
    std::memcpy(a->bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    a->family = 6;
    std::memcpy(a->bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return true;
  }
  return false;
}

std::vector<LabelledRange> ReadInterfaces() {
  std::vector<LabelledRange> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    IpAddress a;
    if (!AddressOf(i->ifa_addr, &a)) continue;
    out.push_back({IpRange{a, a}, "own address " + a.ToText()});
    IpAddress broadcast;
    // The flag must be tested first: `ifa_broadaddr` shares its storage with the peer address of a
    // point-to-point link.
    if (a.family == 4 && (i->ifa_flags & IFF_BROADCAST) != 0 &&
        AddressOf(i->ifa_broadaddr, &broadcast) && broadcast.family == 4 && broadcast != a)
      out.push_back({IpRange{broadcast, broadcast}, "broadcast " + broadcast.ToText()});
  }
  freeifaddrs(list);
  return out;
}

// Labels suffice because each contains its address as text. They are compared by position, so a
// new order also counts as a change.
bool Same(const std::vector<LabelledRange>& a, const std::vector<LabelledRange>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].label != b[i].label) return false;
  return true;
}

}  // namespace

CLocalAddresses::CLocalAddresses()
    : current_(std::make_shared<const std::vector<LabelledRange>>(ReadInterfaces())) {}

CLocalAddresses::~CLocalAddresses() = default;

bool CLocalAddresses::Watch(std::string* error, std::function<void()> changed) {
  if (watch_.running()) return true;
  changed_ = std::move(changed);
  // Whatever the messages say (and also when some were lost, ENOBUFS),
  // the interfaces are read again: one read per burst of changes.
  const bool started = watch_.Start(
      NETLINK_ROUTE, RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR, 0, 0, "address announcements",
      [this](int socket) {
        char buffer[8192];
        while (recv(socket, buffer, sizeof buffer, 0) > 0 || errno == ENOBUFS) {
        }
        if (Refresh() && changed_) changed_();
      },
      error);
  // An address that came between the first read and the subscription.
  if (started) Refresh();
  return started;
}

bool CLocalAddresses::Refresh() {
  // Read before locking, so that Current does not wait for the system calls.
  auto fresh = std::make_shared<const std::vector<LabelledRange>>(ReadInterfaces());
  platform::MutexLock lock(&mutex_);
  if (Same(*fresh, *current_)) return false;
  current_ = std::move(fresh);
  return true;
}

std::shared_ptr<const std::vector<LabelledRange>> CLocalAddresses::Current() const {
  platform::MutexLock lock(&mutex_);
  return current_;
}

}  // namespace enforcement
}  // namespace host
