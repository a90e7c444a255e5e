#include "host/enforcement/nft_events.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace host {
namespace enforcement {

namespace {

// The table a libnftnl object of a message names; false when the message
// does not parse or names none.
template <typename T>
bool TableOf(const nlmsghdr* h, T* (*alloc)(), void (*release)(const T*),
             int (*parse)(const nlmsghdr*, T*), bool (*is_set)(const T*, uint16_t),
             const char* (*get)(const T*, uint16_t), uint16_t attribute, std::string* table) {
  T* object = alloc();
  if (object == nullptr) return false;
  const bool found = parse(h, object) >= 0 && is_set(object, attribute);
  if (found) *table = get(object, attribute);
  release(object);
  return found;
}

// The table a deletion names; false when the message does not parse.
bool DeletedFrom(const nlmsghdr* h, int type, std::string* table) {
  switch (type) {
    case NFT_MSG_DELTABLE:
      return TableOf(h, nftnl_table_alloc, nftnl_table_free, nftnl_table_nlmsg_parse,
                     nftnl_table_is_set, nftnl_table_get_str, NFTNL_TABLE_NAME, table);
    case NFT_MSG_DELCHAIN:
      return TableOf(h, nftnl_chain_alloc, nftnl_chain_free, nftnl_chain_nlmsg_parse,
                     nftnl_chain_is_set, nftnl_chain_get_str, NFTNL_CHAIN_TABLE, table);
    case NFT_MSG_DELRULE:
      return TableOf(h, nftnl_rule_alloc, nftnl_rule_free, nftnl_rule_nlmsg_parse,
                     nftnl_rule_is_set, nftnl_rule_get_str, NFTNL_RULE_TABLE, table);
    case NFT_MSG_DELSET:
      return TableOf(h, nftnl_set_alloc, nftnl_set_free, nftnl_set_nlmsg_parse, nftnl_set_is_set,
                     nftnl_set_get_str, NFTNL_SET_TABLE, table);
    default:  // NFT_MSG_DELSETELEM, NFT_MSG_NEWSETELEM
      return TableOf(h, nftnl_set_alloc, nftnl_set_free, nftnl_set_elems_nlmsg_parse,
                     nftnl_set_is_set, nftnl_set_get_str, NFTNL_SET_TABLE, table);
  }
}

int OnGenAttribute(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == NFTA_GEN_PROC_PID && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
    *static_cast<uint32_t*>(data) = ntohl(mnl_attr_get_u32(attr));
  return MNL_CB_OK;
}

}  // namespace

bool CNftEvents::Start(const std::string& table, Callback callback, std::string* error) {
  table_ = table;
  callback_ = std::move(callback);
  // A flood of our own element additions must not push out another
  // process's deletion: a large buffer, and lost announcements count as a
  // change.
  return watch_.Start(
      NETLINK_NETFILTER, 1u << (NFNLGRP_NFTABLES - 1), 0, 4 << 20, "nftables announcements",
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
  mnl_cb_run(data, length, 0, 0, &CNftEvents::OnMessage, this);
}

int CNftEvents::OnMessage(const nlmsghdr* h, void* data) {
  CNftEvents* self = static_cast<CNftEvents*>(data);
  if (NFNL_SUBSYS_ID(h->nlmsg_type) != NFNL_SUBSYS_NFTABLES) return MNL_CB_OK;
  const int type = NFNL_MSG_TYPE(h->nlmsg_type);
  if (type == NFT_MSG_NEWGEN) {
    // The end of one committed transaction, with the committing process.
    uint32_t pid = 0;
    mnl_attr_parse(h, sizeof(nfgenmsg), OnGenAttribute, &pid);
    if (self->pending_ != 0 && static_cast<pid_t>(pid) != getpid())
      self->callback_(self->pending_ == 1);
    self->pending_ = 0;
    return MNL_CB_OK;
  }
  const bool structure = type == NFT_MSG_DELTABLE || type == NFT_MSG_DELCHAIN ||
                         type == NFT_MSG_DELRULE || type == NFT_MSG_DELSET;
  // A new element of another process (the `block` command) is a block the
  // host adopts from the record.
  if (!structure && type != NFT_MSG_DELSETELEM && type != NFT_MSG_NEWSETELEM) return MNL_CB_OK;
  std::string table;
  if (!DeletedFrom(h, type, &table)) {
    // A deletion the library cannot read (a rule with an expression it does
    // not know) may be ours: anything may have changed.
    self->pending_ = 2;
    return MNL_CB_OK;
  }
  if (table != self->table_) return MNL_CB_OK;
  self->pending_ = structure ? 2 : std::max(self->pending_, 1);
  return MNL_CB_OK;
}

}  // namespace enforcement
}  // namespace host
