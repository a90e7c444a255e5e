// The host's side of systemd's service protocol (sd_notify): READY=1 once
// the module runs, STATUS= lines, WATCHDOG=1 from the main loop, STOPPING=1.
// Outside systemd (no NOTIFY_SOCKET) every call does nothing.
//
// Thread safety: the host's main thread only.
#pragma once

#include <chrono>
#include <string>

namespace host {

class CServiceManager {
 public:
  CServiceManager();  // reads the environment systemd gives a service

  // True when systemd started this process as a service (INVOCATION_ID or
  // NOTIFY_SOCKET set): the host then runs in service mode.
  bool under_systemd() const { return under_systemd_; }

  void Ready(const std::string& status);
  void Status(const std::string& status);
  void Stopping();
  // Pings the watchdog when half of WatchdogSec has passed since the last
  // ping; call at least that often.
  void KeepAlive();

 private:
  bool under_systemd_ = false;
  std::chrono::microseconds watchdog_{0};  // 0: no watchdog
  std::chrono::steady_clock::time_point last_ping_;
};

}  // namespace host
