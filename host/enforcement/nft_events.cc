#include "host/enforcement/nft_events.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace host {
namespace enforcement {

namespace {

// The first attribute of every table, chain, rule, set and element-list
// message is the table's name (NFTA_TABLE_NAME, NFTA_CHAIN_TABLE,
// NFTA_RULE_TABLE, NFTA_SET_TABLE, NFTA_SET_ELEM_LIST_TABLE are all 1).
constexpr uint16_t kTableAttribute = 1;

// The value of attribute `type` of a message payload after its nfgenmsg;
// false when absent or cut short.
bool Attribute(const nlmsghdr* h, uint16_t type, const char** value, size_t* size) {
  const size_t header = NLMSG_LENGTH(sizeof(nfgenmsg));
  if (h->nlmsg_len < header) return false;
  const char* at = reinterpret_cast<const char*>(h) + NLMSG_ALIGN(header);
  const char* end = reinterpret_cast<const char*>(h) + h->nlmsg_len;
  while (end - at >= static_cast<std::ptrdiff_t>(sizeof(nlattr))) {
    nlattr attr;
    std::memcpy(&attr, at, sizeof attr);
    if (attr.nla_len < sizeof(nlattr) || attr.nla_len > end - at) return false;
    if ((attr.nla_type & NLA_TYPE_MASK) == type) {
      *value = at + NLA_HDRLEN;
      *size = attr.nla_len - NLA_HDRLEN;
      return true;
    }
    at += NLA_ALIGN(attr.nla_len);
  }
  return false;
}

}  // namespace

bool CNftEvents::Start(const std::string& table, Callback callback, std::string* error) {
  table_ = table;
  callback_ = std::move(callback);
  // A flood of our own element additions must not push out another
  // process's deletion: a large buffer, and lost announcements count as a
  // change.
  return watch_.Start(
      NETLINK_NETFILTER, 0, NFNLGRP_NFTABLES, 4 << 20, "nftables announcements",
      [this](int socket) {
        for (;;) {
          const ssize_t n = recv(socket, buffer_.data(), buffer_.size(), 0);
          if (n > 0) {
            Handle(buffer_.data(), static_cast<size_t>(n));
          } else if (n < 0 && errno == ENOBUFS) {
            pending_ = 0;
            callback_(false);
          } else {
            return;
          }
        }
      },
      error);
}

void CNftEvents::Handle(const char* data, size_t length) {
  const pid_t self = getpid();
  for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(h, length);
       h = NLMSG_NEXT(h, length)) {
    if ((h->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) continue;
    const int type = h->nlmsg_type & 0xff;
    const char* value = nullptr;
    size_t size = 0;
    if (type == NFT_MSG_NEWGEN) {
      // The end of one committed transaction, with the committing process.
      uint32_t pid = 0;
      if (Attribute(h, NFTA_GEN_PROC_PID, &value, &size) && size == sizeof pid) {
        std::memcpy(&pid, value, sizeof pid);
        pid = ntohl(pid);
      }
      if (pending_ != 0 && static_cast<pid_t>(pid) != self) callback_(pending_ == 1);
      pending_ = 0;
      continue;
    }
    const bool structure = type == NFT_MSG_DELTABLE || type == NFT_MSG_DELCHAIN ||
                           type == NFT_MSG_DELRULE || type == NFT_MSG_DELSET;
    // A new element of another process (the `block` command) is a block
    // the host adopts from the record.
    if (!structure && type != NFT_MSG_DELSETELEM && type != NFT_MSG_NEWSETELEM) continue;
    if (!Attribute(h, kTableAttribute, &value, &size)) continue;
    // The name comes with its terminating zero.
    const std::string name(value, strnlen(value, size));
    if (name != table_) continue;
    pending_ = structure ? 2 : std::max(pending_, 1);
  }
}

}  // namespace enforcement
}  // namespace host
