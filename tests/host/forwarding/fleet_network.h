// The network of the fleet blocks' tests and figures: hosts in network
// namespaces of their own, joined to this namespace by a bridge, so that a
// packet from an address on the bridge reaches a host's own nft table.
//
// Host i (1..n) is 10.210.0.i on its namespace's eth0; the bridge is
// kBridgeAddress, and every source address asked for sits on it as a /32.
// Namespaces and the bridge carry this process's id; all of it is removed
// when the object goes. Needs root (run it through a private network and
// mount namespace: /work/isolate.sh or unshare -mn).
#pragma once

#include <string>
#include <vector>

namespace fleet_test {

constexpr char kBridgeAddress[] = "10.210.0.254";

std::string HostAddress(int i);
std::string HostNamespace(int i);

class FleetNetwork {
 public:
  // `hosts` namespaces; `sources`: addresses of 10.210.0.0/24 put on the
  // bridge (attackers, a control address).
  FleetNetwork(int hosts, const std::vector<std::string>& sources);
  ~FleetNetwork();
  FleetNetwork(const FleetNetwork&) = delete;
  FleetNetwork& operator=(const FleetNetwork&) = delete;
  bool ok() const { return ok_; }

 private:
  int hosts_;
  std::string bridge_;
  bool ok_ = false;
};

// agent-host's arguments for host `i` of the fleet: host id "host-<i>",
// nft table "fleet<i>", fleet blocks on, forwarding to `forward`, its
// metrics listener on HostAddress(i):`port`.
std::vector<std::string> FleetHostArgs(int i, const std::string& forward, int port);

// The command line's start that runs a program in host `i`'s namespace,
// with a /dev/shm of its own (`ip netns exec` gives it a mount namespace):
// the hosts' modules do not share their queues.
std::vector<std::string> InHostNamespace(int i);

// Whether a TCP connection from `source` to `address`:`port` is accepted
// within `timeout_ms`. The socket is closed with a reset (no TIME_WAIT),
// so that many tries do not run out of ports.
bool Connects(const std::string& source, const std::string& address, int port, int timeout_ms);

}  // namespace fleet_test
