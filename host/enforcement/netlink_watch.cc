/*
 * Runs a callback on a dedicated thread whenever a netlink socket becomes readable. Start opens
 * and binds the socket, makes an eventfd and only then launches Loop, which polls both
 * descriptors. The destructor writes to the eventfd to wake that poll, joins the thread and closes
 * the descriptors afterwards, so that Loop cannot poll a closed one.
 */
#include "host/enforcement/netlink_watch.h"

#include <libmnl/libmnl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {
namespace enforcement {

CNetlinkWatch::~CNetlinkWatch() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0) {
      // An eventfd written once cannot be full.
    }
    thread_.join();
  }
  if (socket_ != nullptr) mnl_socket_close(socket_);
  if (stop_fd_ >= 0) close(stop_fd_);
}

bool CNetlinkWatch::Start(int protocol, uint32_t groups, int group, int buffer_bytes,
                          const char* what, std::function<void(int)> on_ready, std::string* error) {
  on_ready_ = std::move(on_ready);
  socket_ = mnl_socket_open2(protocol, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (socket_ == nullptr) {
    *error = std::string(what) + ": netlink socket: " + std::strerror(errno);
    return false;
  }
  if (mnl_socket_bind(socket_, groups, MNL_SOCKET_AUTOPID) != 0 ||
      (group != 0 &&
       mnl_socket_setsockopt(socket_, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)) {
    *error = std::string(what) + ": " + std::strerror(errno);
    return false;
  }
  fd_ = mnl_socket_get_fd(socket_);
  if (buffer_bytes > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    *error = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  thread_ = std::thread(&CNetlinkWatch::Loop, this);
  return true;
}

void CNetlinkWatch::Loop() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the socket, so that a steady stream of messages cannot hold up the
    // destructor's join.
    if (fds[1].revents != 0) return;
    // poll reports the socket again while data is left in it, so a callback that did not drain it
    // would make this loop spin.
    on_ready_(fd_);
  }
}

}  // namespace enforcement
}  // namespace host
