/*
 * Builds a small fleet on one machine: a bridge in the current network namespace and one namespace
 * per host, joined to it by a veth pair. The constructor makes everything in one shell script, and
 * the destructor takes it down. Addresses and namespace names follow from the host number and the
 * process id, so the helpers agree without shared state. A host is started with the arguments of
 * FleetHostArgs behind the prefix of InHostNamespace; Connects then tries its port from a source
 * address on the bridge.
 */
#include "tests/host/forwarding/fleet_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace fleet_test {

namespace {

// The shell's exit status, or -1 when it could not be run or a signal ended it; only 0 means
// success.
int Sh(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::string HostAddress(int i) { return "10.210.0." + std::to_string(i); }

std::string HostNamespace(int i) {
  return "fleet-h" + std::to_string(i) + "-" + std::to_string(getpid());
}

FleetNetwork::FleetNetwork(int hosts, const std::vector<std::string>& sources) : hosts_(hosts) {
  // Linux allows 15 characters in an interface name, so the pid is cut to five digits: "brf12345"
  // gives host 3 the veth "vf3brf12345", 11 characters.
  bridge_ = "brf" + std::to_string(getpid() % 100000);
  // With set -e the first failing step ends the script, so ok_ is true only when the whole network
  // stands.
  std::string script = "set -e; ip link add " + bridge_ + " type bridge; ip addr add " +
                       kBridgeAddress + "/24 dev " + bridge_ + "; ip link set " + bridge_ +
                       " up; ip link set lo up;";
  for (const std::string& source : sources)
    script += " ip addr add " + source + "/32 dev " + bridge_ + ";";
  for (int i = 1; i <= hosts; ++i) {
    const std::string ns = HostNamespace(i), veth = "vf" + std::to_string(i) + bridge_;
    script += " ip netns add " + ns + "; ip link add " + veth + " type veth peer name eth0 netns " +
              ns + "; ip link set " + veth + " master " + bridge_ + " up; ip -n " + ns +
              " addr add " + HostAddress(i) + "/24 dev eth0; ip -n " + ns +
              " link set eth0 up; ip -n " + ns + " link set lo up;";
  }
  ok_ = Sh(script) == 0;
}

// Also runs after a script that stopped halfway, so errors about things never made are dropped. A
// namespace that goes takes its eth0 along, and with it the peer on the bridge.
FleetNetwork::~FleetNetwork() {
  for (int i = 1; i <= hosts_; ++i) Sh("ip netns del " + HostNamespace(i) + " 2>/dev/null");
  Sh("ip link del " + bridge_ + " 2>/dev/null");
}

std::vector<std::string> FleetHostArgs(int i, const std::string& forward, int port) {
  return {"--forward",
          forward,
          "--host-id",
          "host-" + std::to_string(i),
          "--enforce",
          "nftables",
          "--nft-table",
          "fleet" + std::to_string(i),
          "--fleet-blocks",
          "--metrics-listen",
          HostAddress(i) + ":" + std::to_string(port)};
}

// The tmpfs gives each host a /dev/shm of its own. The command appended after "sh" becomes "$@",
// and exec puts it in the shell's place, so signals reach it directly.
std::vector<std::string> InHostNamespace(int i) {
  return {"/usr/sbin/ip",
          "netns",
          "exec",
          HostNamespace(i),
          "/bin/sh",
          "-c",
          "mount -t tmpfs none /dev/shm && exec \"$@\"",
          "sh"};
}

bool Connects(const std::string& source, const std::string& address, int port, int timeout_ms) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
  if (ok && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ok = errno == EINPROGRESS;
    pollfd p{fd, POLLOUT, 0};
    // A dropped SYN brings no answer and runs into the timeout; a refusal also wakes poll, so
    // SO_ERROR has to tell it from success.
    if (ok) ok = poll(&p, 1, timeout_ms) == 1;
    int error = 0;
    socklen_t size = sizeof error;
    if (ok) ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  // Zero linger makes close reset the connection, so repeated tries leave no sockets in TIME_WAIT.
  const linger reset = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
  return ok;
}

}  // namespace fleet_test
