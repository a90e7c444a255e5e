// The host's side of systemd's service protocol, against a notify socket of
// the test's own: what the watchdog is told, and how often.
#include "host/run/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

// A datagram socket bound where NOTIFY_SOCKET points, with the watchdog
// variables systemd sets; restored afterwards.
class NotifySocket {
 public:
  explicit NotifySocket(std::chrono::seconds watchdog) {
    path_ = "/tmp/halvex_notify_" + std::to_string(getpid());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    unlink(path_.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    setenv("WATCHDOG_USEC", std::to_string(std::chrono::microseconds(watchdog).count()).c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_PID");
    unsetenv("WATCHDOG_USEC");
    close(fd_);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // The next message, or "" when none is waiting.
  std::string Next() {
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// With a long WatchdogSec the host still pings about every second, so that a
// loop held up by a loaded machine has nearly all of WatchdogSec before
// systemd takes it for hung (pinging at half of it left only the other half).
TEST(ServiceManager, PingsTheWatchdogAtReadyAndThenEverySecond) {
  NotifySocket socket(std::chrono::seconds(600));
  ASSERT_TRUE(socket.bound());
  host::CServiceManager manager;
  EXPECT_TRUE(manager.under_systemd());
  manager.Ready("running");
  EXPECT_EQ(socket.Next(), "READY=1\nSTATUS=running");
  EXPECT_EQ(socket.Next(), "WATCHDOG=1");
  // Far below the 300 s that half of WatchdogSec would take; only a hang
  // reaches this deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int pings = 0;
  while (pings < 2 && std::chrono::steady_clock::now() < deadline) {
    manager.KeepAlive();
    for (std::string m = socket.Next(); !m.empty(); m = socket.Next()) {
      EXPECT_EQ(m, "WATCHDOG=1");
      ++pings;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(pings, 2) << "the watchdog was not pinged twice within 60 s";
}

}  // namespace
