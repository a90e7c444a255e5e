// Changes other processes make to the host's nftables table, as the kernel
// announces them (netlink, NFNLGRP_NFTABLES; libnftnl reads the messages):
// a deleted table, chain, rule or set, or added or deleted elements, in a
// transaction that another process committed. `nft flush ruleset`, `nft
// delete element ...`, `agent-host block` and `agent-host unblock` all show
// here within a few milliseconds; elements that time out do not (the
// kernel announces no expiry).
//
// Thread safety: Start and the destructor on the owning thread; the
// callback runs on the watcher thread and must be quick (set a flag, wake a
// thread).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/enforcement/netlink_watch.h"

struct nlmsghdr;

namespace host {
namespace enforcement {

class CNftEvents {
 public:
  // `elements`: false when structure went (table, chain, rule, set), true
  // when only elements were added or went; both kinds in one transaction
  // give false, and so
  // does a deletion whose message cannot be read. Also called with false
  // when announcements were lost (the socket's buffer ran over), since
  // anything may have changed.
  using Callback = std::function<void(bool elements)>;

  CNftEvents() = default;
  ~CNftEvents() = default;
  CNftEvents(const CNftEvents&) = delete;
  CNftEvents& operator=(const CNftEvents&) = delete;

  // Subscribes and starts the watcher for changes to `inet <table>`. False
  // with `*error` when the kernel refuses the subscription (the caller's
  // periodic check is then the only one).
  bool Start(const std::string& table, Callback callback, std::string* error);

 private:
  // One datagram's messages; updates the pending state.
  void Handle(const char* data, size_t length);
  // One message (libmnl's callback, `data` this object); MNL_CB_OK.
  static int OnMessage(const nlmsghdr* h, void* data);

  std::string table_;
  Callback callback_;
  // Seen in the transaction being announced: 0 none, 1 elements, 2
  // structure. The watcher's thread only.
  int pending_ = 0;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
  CNetlinkWatch watch_;  // last: stopped before the rest goes
};

}  // namespace enforcement
}  // namespace host
