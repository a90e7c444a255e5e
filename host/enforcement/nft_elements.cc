#include "host/enforcement/nft_elements.h"

#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/set.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

namespace host {
namespace enforcement {

namespace {

// Ranges per NEWSETELEM message. The message's list of elements is one
// netlink attribute, whose length is 16 bits (at most 65,535 bytes): an
// IPv4 range takes 56 bytes (its two elements), an IPv6 one 76.
size_t PerMessage(int family) { return family == 4 ? 1000 : 800; }
// Elements per transaction: a netlink message (the whole batch) must fit
// the socket's send buffer, which the kernel caps (net.core.wmem_max)
// unless the process may force it; 4,000 elements are about 260 KB.
constexpr size_t kPerTransaction = 4000;
// Room for the transaction: its two batch messages, a header per message
// and at most 80 bytes per range, and (past the limit, where the last
// message is built before the batch checks it) one message more.
constexpr size_t kHeaderBytes = 320;  // the names are at most 256 bytes
constexpr size_t kRangeBytes = 80;
constexpr size_t kMessageBytes = kHeaderBytes + 1000 * kRangeBytes;

struct SetDeleter {
  void operator()(nftnl_set* s) const { nftnl_set_free(s); }
};
struct BatchDeleter {
  void operator()(mnl_nlmsg_batch* b) const { mnl_nlmsg_batch_stop(b); }
};

// `a` + 1; false when `a` is the family's last address.
bool Next(const IpAddress& a, IpAddress* next) {
  *next = a;
  for (int i = (a.family == 4 ? 4 : 16) - 1; i >= 0; --i) {
    if (++next->bytes[i] != 0) return true;
  }
  return false;
}

// An element of `set` with the key `a`; the set owns it.
nftnl_set_elem* AddElement(nftnl_set* set, const IpAddress& a) {
  nftnl_set_elem* e = nftnl_set_elem_alloc();
  nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, a.bytes.data(), a.family == 4 ? 4 : 16);
  nftnl_set_elem_add(set, e);
  return e;
}

// The answers the kernel sends: one acknowledgement or error per message.
struct Answers {
  std::set<uint32_t>* waiting;
  int failure;
};

int OnAnswer(const nlmsghdr* h, void* data) {
  Answers* answers = static_cast<Answers*>(data);
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return MNL_CB_OK;
  const nlmsgerr* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(h));
  // An answer to an earlier call that gave up waiting is not ours.
  if (answers->waiting->erase(h->nlmsg_seq) == 0) return MNL_CB_OK;
  if (e->error != 0 && answers->failure == 0) answers->failure = -e->error;
  return MNL_CB_OK;
}

}  // namespace

CNftElementWriter::CNftElementWriter(std::string table) : table_(std::move(table)) {}

CNftElementWriter::~CNftElementWriter() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

bool CNftElementWriter::Open(std::string* error) {
  if (socket_ != nullptr) return true;
  socket_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (socket_ == nullptr) {
    *error = std::string("netfilter netlink socket: ") + std::strerror(errno);
    return false;
  }
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) != 0) {
    *error = std::string("netfilter netlink bind: ") + std::strerror(errno);
    mnl_socket_close(socket_);
    socket_ = nullptr;
    return false;
  }
  // An error answers with the error alone, not the refused message as well
  // (which could be larger than the receive buffer).
  int one = 1;
  mnl_socket_setsockopt(socket_, NETLINK_CAP_ACK, &one, sizeof one);
  const int fd = mnl_socket_get_fd(socket_);
  int size = 1 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return true;
}

bool CNftElementWriter::Add(const std::vector<FirewallElement>& elements, std::string* error) {
  if (elements.empty()) return true;
  if (!Open(error)) return false;
  for (size_t first = 0; first < elements.size(); first += kPerTransaction) {
    const size_t last = std::min(elements.size(), first + kPerTransaction);
    if (!AddTransaction(
            std::vector<FirewallElement>(elements.begin() + first, elements.begin() + last), error))
      return false;
  }
  return true;
}

bool CNftElementWriter::AddTransaction(const std::vector<FirewallElement>& elements,
                                       std::string* error) {
  const size_t limit =
      (elements.size() / PerMessage(6) + 4) * kHeaderBytes + elements.size() * kRangeBytes;
  std::vector<char> buffer(limit + kMessageBytes);
  std::unique_ptr<mnl_nlmsg_batch, BatchDeleter> batch(mnl_nlmsg_batch_start(buffer.data(), limit));
  nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch.get())), seq_++);
  mnl_nlmsg_batch_next(batch.get());
  const uint32_t first = seq_;
  uint32_t count = 0;
  for (int family : {4, 6}) {
    std::vector<const FirewallElement*> mine;
    for (const FirewallElement& e : elements)
      if (e.range.begin.family == family) mine.push_back(&e);
    for (size_t i = 0; i < mine.size();) {
      std::unique_ptr<nftnl_set, SetDeleter> set(nftnl_set_alloc());
      nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, table_.c_str());
      nftnl_set_set_str(set.get(), NFTNL_SET_NAME, family == 4 ? "blocked4" : "blocked6");
      for (const size_t end = std::min(mine.size(), i + PerMessage(family)); i < end; ++i) {
        const FirewallElement& e = *mine[i];
        nftnl_set_elem_set_u64(AddElement(set.get(), e.range.begin), NFTNL_SET_ELEM_TIMEOUT,
                               static_cast<uint64_t>(e.timeout_s < 1 ? 1 : e.timeout_s) * 1000);
        IpAddress after;
        if (!Next(e.range.end, &after)) continue;
        nftnl_set_elem_set_u32(AddElement(set.get(), after), NFTNL_SET_ELEM_FLAGS,
                               NFT_SET_ELEM_INTERVAL_END);
      }
      nlmsghdr* h =
          nftnl_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch.get())),
                                NFT_MSG_NEWSETELEM, NFPROTO_INET, NLM_F_CREATE | NLM_F_ACK, seq_++);
      nftnl_set_elems_nlmsg_build_payload(h, set.get());
      ++count;
      if (!mnl_nlmsg_batch_next(batch.get())) {
        *error = "netfilter netlink: transaction larger than its buffer";
        return false;
      }
    }
  }
  nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch.get())), seq_++);
  if (!mnl_nlmsg_batch_next(batch.get())) {
    *error = "netfilter netlink: transaction larger than its buffer";
    return false;
  }
  return Exchange(mnl_nlmsg_batch_head(batch.get()), mnl_nlmsg_batch_size(batch.get()), first,
                  count, error);
}

bool CNftElementWriter::Exchange(const void* batch, size_t size, uint32_t first_seq, uint32_t count,
                                 std::string* error) {
  if (mnl_socket_sendto(socket_, batch, size) != static_cast<ssize_t>(size)) {
    *error = std::string("netfilter netlink send: ") + std::strerror(errno);
    return false;
  }
  std::set<uint32_t> waiting;
  for (uint32_t s = first_seq; s < first_seq + count; ++s) waiting.insert(s);
  Answers answers{&waiting, 0};
  mnl_cb_t control[NLMSG_MIN_TYPE] = {};
  control[NLMSG_ERROR] = OnAnswer;
  std::vector<char> buffer(1 << 16);
  const unsigned int portid = mnl_socket_get_portid(socket_);
  while (!waiting.empty()) {
    pollfd fd{mnl_socket_get_fd(socket_), POLLIN, 0};
    // The kernel answers at once; a silent kernel must not hang the host.
    // After a refusal the other messages' answers may not come.
    if (poll(&fd, 1, answers.failure != 0 ? 100 : 10000) <= 0) {
      if (answers.failure != 0) break;
      *error = "netfilter netlink: no answer from the kernel";
      return false;
    }
    const ssize_t n = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (n < 0) {
      *error = std::string("netfilter netlink receive: ") + std::strerror(errno);
      return false;
    }
    mnl_cb_run2(buffer.data(), static_cast<size_t>(n), 0, portid, nullptr, &answers, control,
                NLMSG_MIN_TYPE);
  }
  if (answers.failure != 0) {
    *error = std::strerror(answers.failure);
    return false;
  }
  return true;
}

}  // namespace enforcement
}  // namespace host
