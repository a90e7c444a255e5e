// A netlink socket subscribed to kernel announcements, read on a thread of
// its own: `on_ready` runs on that thread whenever the socket is readable
// and reads it (non-blocking) until it is empty.
//
// Thread safety: Start and the destructor on the owning thread; the
// destructor stops the thread and waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

struct mnl_socket;

namespace host {
namespace enforcement {

class CNetlinkWatch {
 public:
  CNetlinkWatch() = default;
  ~CNetlinkWatch();
  CNetlinkWatch(const CNetlinkWatch&) = delete;
  CNetlinkWatch& operator=(const CNetlinkWatch&) = delete;

  // A socket of netlink `protocol` bound to the groups of the mask `groups`
  // and joined to `group` (0: none), receive buffer `buffer_bytes` (0: the
  // default). False with `*error` (`what` names the announcements) when
  // the kernel refuses it.
  bool Start(int protocol, uint32_t groups, int group, int buffer_bytes, const char* what,
             std::function<void(int socket)> on_ready, std::string* error);
  bool running() const { return thread_.joinable(); }

 private:
  void Loop();

  std::function<void(int)> on_ready_;
  mnl_socket* socket_ = nullptr;
  int fd_ = -1;       // socket_'s
  int stop_fd_ = -1;  // eventfd that ends the thread
  std::thread thread_;
};

}  // namespace enforcement
}  // namespace host
