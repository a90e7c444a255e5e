// The machine's own addresses, which the host never blocks: every interface
// address and, for IPv4 interfaces with a broadcast address, their subnet's
// broadcast. Read at construction and again whenever the kernel announces
// an address change (rtnetlink RTMGRP_IPV4_IFADDR / RTMGRP_IPV6_IFADDR),
// so that an address the machine gains after start is protected at once.
//
// Thread safety: Current and Refresh from any thread (one mutex; Current
// hands out an immutable snapshot). Watch and the destructor from the
// owning thread. The watcher thread only calls Refresh.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/enforcement/ip_range.h"
#include "host/enforcement/netlink_watch.h"
#include "platform/mutex.h"

namespace host {
namespace enforcement {

struct LabelledRange {
  IpRange range;
  std::string label;  // "own address 10.0.0.1", "broadcast of 10.0.0.0/24 10.0.0.255"
};

class CLocalAddresses {
 public:
  CLocalAddresses();  // reads the interfaces once (getifaddrs)
  ~CLocalAddresses();
  CLocalAddresses(const CLocalAddresses&) = delete;
  CLocalAddresses& operator=(const CLocalAddresses&) = delete;

  // Starts the watcher thread on an rtnetlink socket; `changed` (may be
  // empty) runs on that thread after each change the watcher found. False
  // with `*error` when the socket cannot be made (the list then stays as
  // last read).
  bool Watch(std::string* error, std::function<void()> changed = nullptr);

  // Reads the interfaces again; true when the list changed.
  bool Refresh();

  std::shared_ptr<const std::vector<LabelledRange>> Current() const;

 private:
  mutable platform::Mutex mutex_;
  std::shared_ptr<const std::vector<LabelledRange>> current_ GUARDED_BY(mutex_);
  std::function<void()> changed_;  // the watcher's thread only
  CNetlinkWatch watch_;            // last: stopped before the rest goes
};

}  // namespace enforcement
}  // namespace host
