#include "host/enforcement/nft_elements.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

namespace host {
namespace enforcement {

namespace {

// Elements per NEWSETELEM message: about 64 bytes each, well inside a
// netlink message.
constexpr size_t kPerMessage = 1000;
// Elements per transaction: a netlink message (the whole batch) must fit
// the socket's send buffer, which the kernel caps (net.core.wmem_max)
// unless the process may force it; 4,000 elements are about 260 KB.
constexpr size_t kPerTransaction = 4000;

// A netlink message under construction in a byte string.
class Message {
 public:
  Message(std::string* out, uint16_t type, uint16_t flags, uint32_t seq, uint8_t family,
          uint16_t res_id)
      : out_(out), start_(out->size()) {
    nlmsghdr h{};
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    h.nlmsg_seq = seq;
    Put(&h, sizeof h);
    nfgenmsg g{};
    g.nfgen_family = family;
    g.version = NFNETLINK_V0;
    g.res_id = htons(res_id);
    Put(&g, sizeof g);
  }
  void Attribute(uint16_t type, const void* data, size_t size) {
    nlattr a{};
    a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + size);
    a.nla_type = type;
    Put(&a, sizeof a);
    Put(data, size);
    Pad();
  }
  void Text(uint16_t type, const std::string& text) {
    Attribute(type, text.c_str(), text.size() + 1);
  }
  void U32(uint16_t type, uint32_t value) {
    const uint32_t be = htonl(value);
    Attribute(type, &be, sizeof be);
  }
  void U64(uint16_t type, uint64_t value) {
    const uint64_t be = (static_cast<uint64_t>(htonl(static_cast<uint32_t>(value))) << 32) |
                        htonl(static_cast<uint32_t>(value >> 32));
    Attribute(type, &be, sizeof be);
  }
  size_t Begin(uint16_t type) {
    const size_t at = out_->size();
    nlattr a{};
    a.nla_type = static_cast<uint16_t>(type | NLA_F_NESTED);
    Put(&a, sizeof a);
    return at;
  }
  void End(size_t at) {
    const uint16_t length = static_cast<uint16_t>(out_->size() - at);
    std::memcpy(&(*out_)[at], &length, sizeof length);
  }
  void Finish() {
    const uint32_t length = static_cast<uint32_t>(out_->size() - start_);
    std::memcpy(&(*out_)[start_], &length, sizeof length);
  }

 private:
  void Put(const void* data, size_t size) { out_->append(static_cast<const char*>(data), size); }
  void Pad() { out_->append(NLA_ALIGN(out_->size()) - out_->size(), '\0'); }

  std::string* out_;
  size_t start_;
};

// `a` + 1; false when `a` is the family's last address.
bool Next(const IpAddress& a, IpAddress* next) {
  *next = a;
  for (int i = (a.family == 4 ? 4 : 16) - 1; i >= 0; --i) {
    if (++next->bytes[i] != 0) return true;
  }
  return false;
}

void Key(Message* m, const IpAddress& a) {
  const size_t key = m->Begin(NFTA_SET_ELEM_KEY);
  m->Attribute(NFTA_DATA_VALUE, a.bytes.data(), a.family == 4 ? 4 : 16);
  m->End(key);
}

}  // namespace

CNftElementWriter::CNftElementWriter(std::string table) : table_(std::move(table)) {}

CNftElementWriter::~CNftElementWriter() {
  if (socket_ >= 0) close(socket_);
}

bool CNftElementWriter::Open(std::string* error) {
  if (socket_ >= 0) return true;
  socket_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (socket_ < 0) {
    *error = std::string("netfilter netlink socket: ") + std::strerror(errno);
    return false;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    *error = std::string("netfilter netlink bind: ") + std::strerror(errno);
    close(socket_);
    socket_ = -1;
    return false;
  }
  int size = 1 << 20;
  if (setsockopt(socket_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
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
  std::string batch;
  Message(&batch, NFNL_MSG_BATCH_BEGIN, NLM_F_REQUEST, seq_++, AF_UNSPEC, NFNL_SUBSYS_NFTABLES)
      .Finish();
  const uint32_t first = seq_;
  uint32_t count = 0;
  for (int family : {4, 6}) {
    std::vector<const FirewallElement*> mine;
    for (const FirewallElement& e : elements)
      if (e.range.begin.family == family) mine.push_back(&e);
    for (size_t i = 0; i < mine.size();) {
      Message m(&batch, (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM,
                NLM_F_REQUEST | NLM_F_CREATE | NLM_F_ACK, seq_++, NFPROTO_INET, 0);
      ++count;
      m.Text(NFTA_SET_ELEM_LIST_TABLE, table_);
      m.Text(NFTA_SET_ELEM_LIST_SET, family == 4 ? "blocked4" : "blocked6");
      const size_t list = m.Begin(NFTA_SET_ELEM_LIST_ELEMENTS);
      for (const size_t end = std::min(mine.size(), i + kPerMessage); i < end; ++i) {
        const FirewallElement& e = *mine[i];
        size_t item = m.Begin(NFTA_LIST_ELEM);
        Key(&m, e.range.begin);
        m.U64(NFTA_SET_ELEM_TIMEOUT,
              static_cast<uint64_t>(e.timeout_s < 1 ? 1 : e.timeout_s) * 1000);
        m.End(item);
        IpAddress after;
        if (!Next(e.range.end, &after)) continue;
        item = m.Begin(NFTA_LIST_ELEM);
        Key(&m, after);
        m.U32(NFTA_SET_ELEM_FLAGS, NFT_SET_ELEM_INTERVAL_END);
        m.End(item);
      }
      m.End(list);
      m.Finish();
    }
  }
  Message(&batch, NFNL_MSG_BATCH_END, NLM_F_REQUEST, seq_++, AF_UNSPEC, NFNL_SUBSYS_NFTABLES)
      .Finish();
  return Exchange(batch, first, count, error);
}

bool CNftElementWriter::Exchange(const std::string& batch, uint32_t first_seq, uint32_t count,
                                 std::string* error) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(socket_, batch.data(), batch.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) != static_cast<ssize_t>(batch.size())) {
    *error = std::string("netfilter netlink send: ") + std::strerror(errno);
    return false;
  }
  std::set<uint32_t> waiting;
  for (uint32_t s = first_seq; s < first_seq + count; ++s) waiting.insert(s);
  int failure = 0;
  std::vector<char> buffer(1 << 16);
  while (!waiting.empty()) {
    pollfd fd{socket_, POLLIN, 0};
    // The kernel answers at once; a silent kernel must not hang the host.
    // After a refusal the other messages' answers may not come.
    if (poll(&fd, 1, failure != 0 ? 100 : 10000) <= 0) {
      if (failure != 0) break;
      *error = "netfilter netlink: no answer from the kernel";
      return false;
    }
    const ssize_t n = recv(socket_, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      *error = std::string("netfilter netlink receive: ") + std::strerror(errno);
      return false;
    }
    size_t length = static_cast<size_t>(n);
    for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, length);
         h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type != NLMSG_ERROR) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) continue;
      nlmsgerr e;
      std::memcpy(&e, NLMSG_DATA(h), sizeof e);
      // An answer to an earlier call that gave up waiting is not ours.
      if (waiting.erase(h->nlmsg_seq) == 0) continue;
      if (e.error != 0 && failure == 0) failure = -e.error;
    }
  }
  if (failure != 0) {
    *error = std::strerror(failure);
    return false;
  }
  return true;
}

}  // namespace enforcement
}  // namespace host
