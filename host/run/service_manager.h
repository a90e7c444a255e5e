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
  // Pings the watchdog when kPingInterval (or a quarter of WatchdogSec, if
  // shorter) has passed since the last ping; call it from the loop whose
  // progress the watchdog stands for, as often as it turns.
  void KeepAlive();

  // A loop that turns at least this often is never taken for hung unless it
  // stops for nearly all of WatchdogSec.
  static constexpr std::chrono::seconds kPingInterval{1};

 private:
  bool under_systemd_ = false;
  std::chrono::microseconds watchdog_{0};  // 0: no watchdog
  std::chrono::microseconds ping_every_{0};
  std::chrono::steady_clock::time_point last_ping_;
};

}  // namespace host
