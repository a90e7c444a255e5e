// Fleet block figures (a program that prints them, not a timed test): how
// long a block made on one host takes until the other hosts of the fleet
// drop the attacker's packets.
//
// Three agent-hosts, each in a network namespace of its own with its own
// nft table and its metrics listener as the TCP service the attacker
// tries (tests/host/forwarding/fleet_network.h), one nats-server (or, with
// --cluster, a three-node JetStream cluster with a stream of three
// replicas) in this process's namespace. For each of --blocks addresses
// (100) in turn: `agent-host block ADDR` on host 1 (the real command: the
// row and the kernel element, then host 1's fleet thread publishes it),
// then the time from the command's end until a connection from ADDR to
// host 2 and to host 3 goes unanswered (real SYNs, tried every 2 ms; a try
// counts from its start, and a refusal is confirmed by a second try from
// ADDR failing while one from a control address gets through). A random
// pause of up to 300 ms before each block keeps the blocks out of step
// with the hosts' loops.
//
// Needs root (it makes its own network and mount namespace). Usage:
//   fleet_blocks_figures [--blocks N] [--cluster]
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/forwarding/fleet_network.h"
#include "tests/host/forwarding/fleet_test_env.h"
#include "tests/support/host_sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;
using fleet_test::HostAddress;
using fleet_test::HostNamespace;

constexpr int kPort = 9467;
constexpr char kControl[] = "10.210.0.250";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string Attacker(int k) { return "10.210.0." + std::to_string(100 + k); }

// The q-quantile of `values` (nearest rank).
double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(q * static_cast<double>(values.size()) + 0.999999);
  rank = std::max<size_t>(1, std::min(rank, values.size()));
  return values[rank - 1];
}

void Print(const char* what, const std::vector<double>& ms) {
  std::printf("%-34s p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  (%zu)\n", what, Quantile(ms, 0.5),
              Quantile(ms, 0.99), ms.empty() ? -1.0 : *std::max_element(ms.begin(), ms.end()),
              ms.size());
}

// This process in a network and mount namespace of its own, with its own
// /dev/shm (the modules' queues) and /run/netns.
bool Isolate() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (mount("none", "/dev/shm", "tmpfs", 0, nullptr) != 0) return false;
  mkdir("/run/netns", 0755);
  if (mount("none", "/run/netns", "tmpfs", 0, nullptr) != 0) return false;
  return std::system("ip link set lo up") == 0;
}

// Milliseconds from `since` until host `i` drops `source`'s connections;
// -1 when it did not within `limit`.
double UntilRefused(const std::string& source, int i, Clock::time_point since,
                    std::chrono::seconds limit) {
  const Clock::time_point end = since + limit;
  while (Clock::now() < end) {
    const Clock::time_point start = Clock::now();
    if (!fleet_test::Connects(source, HostAddress(i), kPort, 200) &&
        !fleet_test::Connects(source, HostAddress(i), kPort, 200) &&
        fleet_test::Connects(kControl, HostAddress(i), kPort, 1000))
      return Ms(start - since);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int blocks = 100;
  bool cluster = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--blocks") == 0 && i + 1 < argc) {
      blocks = std::max(1, std::min(150, std::atoi(argv[++i])));
    } else if (std::strcmp(argv[i], "--cluster") == 0) {
      cluster = true;
    } else {
      std::fprintf(stderr, "usage: fleet_blocks_figures [--blocks N (1..150)] [--cluster]\n");
      return 2;
    }
  }
  if (geteuid() != 0 || !Isolate()) {
    std::fprintf(stderr, "fleet_blocks_figures: needs root (namespaces, nftables): %s\n",
                 std::strerror(errno));
    return 1;
  }
  std::vector<std::string> sources = {kControl};
  for (int k = 0; k < blocks; ++k) sources.push_back(Attacker(k));
  fleet_test::FleetNetwork network(3, sources);
  if (!network.ok()) {
    std::fprintf(stderr, "fleet_blocks_figures: cannot make the bridge and namespaces\n");
    return 1;
  }
  fleet_test::Agent agents[3];
  const int nodes = cluster ? 3 : 1;
  std::vector<int> cluster_ports;
  for (int n = 0; n < (cluster ? nodes : 0); ++n) cluster_ports.push_back(fleet_test::FreePort());
  std::vector<std::unique_ptr<fleet_test::NatsServer>> servers;
  std::string forward;
  for (int n = 0; n < nodes; ++n) {
    std::vector<int> routes;
    for (int m = 0; m < static_cast<int>(cluster_ports.size()); ++m)
      if (m != n) routes.push_back(cluster_ports[m]);
    servers.push_back(std::make_unique<fleet_test::NatsServer>(
        "node" + std::to_string(n), agents[0].root() + "/nats" + std::to_string(n),
        cluster ? cluster_ports[n] : 0, routes));
    servers.back()->AddArguments({"-a", "0.0.0.0"});
    const ::testing::AssertionResult up = servers.back()->Start();
    if (!up) {
      std::fprintf(stderr, "fleet_blocks_figures: %s\n", up.message());
      return 1;
    }
    const std::string url = servers.back()->url();
    forward += (forward.empty() ? "nats://" : ",nats://") +
               std::string(fleet_test::kBridgeAddress) + url.substr(url.rfind(':'));
  }
  for (int i = 1; i <= 3; ++i) {
    std::vector<std::string> args = fleet_test::FleetHostArgs(i, forward, kPort);
    if (cluster) args.insert(args.end(), {"--replicas", "3"});
    agents[i - 1].StartHostWith(fleet_test::InHostNamespace(i), args);
  }
  for (int i = 1; i <= 3; ++i) {
    if (!fleet_test::WaitFor(std::chrono::seconds(60), [&] {
          return fleet_test::Connects(kControl, HostAddress(i), kPort, 500);
        })) {
      std::fprintf(stderr, "fleet_blocks_figures: host %d does not listen:\n%s\n", i,
                   agents[i - 1].HostOutput().c_str());
      return 1;
    }
  }
  // Each host's consumer is in place before the first block.
  for (int i = 1; i <= 3; ++i) {
    if (!fleet_test::WaitFor(std::chrono::seconds(60), [&] {
          return host_test::MetricSample(host_test::ScrapeMetrics(kPort, HostAddress(i)),
                                         "halvex_fleet_blocks_connected") == 1;
        })) {
      std::fprintf(stderr, "fleet_blocks_figures: host %d's fleet blocks do not connect:\n%s\n", i,
                   agents[i - 1].HostOutput().c_str());
      return 1;
    }
  }

  std::vector<double> command_ms, refused_ms[2];
  int missed = 0;
  // A random pause before each block, so that the blocks do not fall in
  // step with the hosts' loops (the tries' own pace would lock onto them).
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pause_ms(0, 300);
  for (int k = 0; k < blocks; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    const std::string attacker = Attacker(k);
    const Clock::time_point asked = Clock::now();
    const host_test::Outcome made = host_test::RunChild(
        {"/usr/sbin/ip", "netns", "exec", HostNamespace(1), host_test::kAgentHost, "--config",
         "/dev/null", "block", attacker, "--for", "600", "--reason", "figures", "--db",
         agents[0].db(), "--nft-table", "fleet1"},
        {}, agents[0].root());
    const Clock::time_point since = Clock::now();
    if (made.status != 0) {
      std::fprintf(stderr, "fleet_blocks_figures: agent-host block %s: %s\n", attacker.c_str(),
                   made.err.c_str());
      return 1;
    }
    command_ms.push_back(Ms(since - asked));
    double took[2] = {-1, -1};
    std::thread other(
        [&] { took[1] = UntilRefused(attacker, 3, since, std::chrono::seconds(30)); });
    took[0] = UntilRefused(attacker, 2, since, std::chrono::seconds(30));
    other.join();
    for (int h = 0; h < 2; ++h) {
      if (took[h] < 0) {
        ++missed;
      } else {
        refused_ms[h].push_back(took[h]);
      }
    }
  }
  std::printf("fleet blocks: %d blocks made on host 1 with `agent-host block`, %s\n", blocks,
              cluster ? "a three-node JetStream cluster (stream replicas 3)" : "one nats-server");
  Print("agent-host block (the command)", command_ms);
  Print("host 2 drops the attacker after", refused_ms[0]);
  Print("host 3 drops the attacker after", refused_ms[1]);
  for (int h = 0; h < 2; ++h) {
    const auto slowest = std::max_element(refused_ms[h].begin(), refused_ms[h].end());
    if (slowest != refused_ms[h].end())
      std::printf("host %d's slowest: block %d of %d\n", h + 2,
                  static_cast<int>(slowest - refused_ms[h].begin()) + 1, blocks);
  }
  if (missed > 0) std::printf("not dropped within 30 s: %d\n", missed);
  return missed == 0 ? 0 : 1;
}
