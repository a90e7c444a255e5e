#include "host/run/service_manager.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace host {

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

CServiceManager::CServiceManager() {
  under_systemd_ = Set("INVOCATION_ID") || Set("NOTIFY_SOCKET");
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
  // Pinging only once half of WatchdogSec had passed left a stall of the
  // other half, less scheduling delay, before systemd killed a healthy but
  // descheduled host; a ping every second leaves nearly all of it.
  ping_every_ = std::min<std::chrono::microseconds>(kPingInterval, watchdog_ / 4);
  last_ping_ = std::chrono::steady_clock::now();
}

void CServiceManager::Ready(const std::string& status) {
  sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
  if (watchdog_.count() != 0) {
    sd_notify(0, "WATCHDOG=1");
    last_ping_ = std::chrono::steady_clock::now();
  }
}

void CServiceManager::Status(const std::string& status) {
  sd_notifyf(0, "STATUS=%s", status.c_str());
}

void CServiceManager::Stopping() { sd_notify(0, "STOPPING=1"); }

void CServiceManager::KeepAlive() {
  if (watchdog_.count() == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ping_ < ping_every_) return;
  sd_notify(0, "WATCHDOG=1");
  last_ping_ = now;
}

}  // namespace host
