// Enforcement figures (a program that prints them, not a timed test): the
// real agent-host with --enforce nftables runs in a private network and
// mount namespace of this process (its own /dev/shm and nft table), fed
// brute-force login records through the real login queue.
//
//  1. Latency: 1,000 records for distinct addresses, one at a time; for each,
//     the time from the append to the queue until the address is an element
//     of the kernel set (polled with libnftables "get element").
//  2. Flood: 10,000 records for distinct addresses appended at once; the
//     time until the kernel set holds all of them, as blocks per second.
//  3. Memory per active block: the host's resident size and the kernel's
//     slab memory before and after the flood, and the database's growth.
//  4. The enforcement alone: 10,000 requests handed straight to a block
//     manager (real blocks table and kernel set, no module in front), as
//     blocks per second from the first request until all are in the kernel.
//
// Needs root (namespaces, nftables). Usage: enforcement_figures [--active N]
// [AGENT_HOST]; with --active, N blocks are active (stored, put back by the
// host at its start) before 1 and 2.
#include <nftables/libnftables.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/enforcement/block_manager.h"
#include "host/enforcement/nft_firewall.h"
#include "transport/queue_catalogue.h"
#include "transport/queue_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A "Name: N kB" line of a /proc file, in kB; -1 when missing.
long KiloBytes(const std::string& path, const std::string& name) {
  std::istringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, name.size() + 1, name + ":") == 0)
      return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

std::string Address(int base, int i) {
  return std::to_string(base) + "." + std::to_string(i / 65536 % 256) + "." +
         std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

std::string BruteForce(const std::string& ip) {
  return "{\"eventId\":1048581,\"ip\":\"" + ip + "\",\"localTimestamp\":1766400200,\"result\":0}";
}

class Kernel {
 public:
  explicit Kernel(const std::string& table) : table_(table) {
    ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
    nft_ctx_buffer_output(ctx_);
    nft_ctx_buffer_error(ctx_);
  }
  ~Kernel() { nft_ctx_free(ctx_); }
  bool Holds(const std::string& ip) {
    const std::string cmd = "get element inet " + table_ + " blocked4 { " + ip + " }";
    const bool found = nft_run_cmd_from_buffer(ctx_, cmd.c_str()) == 0;
    nft_ctx_get_output_buffer(ctx_);
    nft_ctx_get_error_buffer(ctx_);
    return found;
  }

 private:
  std::string table_;
  nft_ctx* ctx_;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// `n` active blocks of 100.x.y.z in the blocks table of `db`, an hour
// each, for the host to put back at its start.
bool Prefill(const std::string& db, int n, std::string* error) {
  host::enforcement::CBlockStore store;
  if (!store.Open(db, true, error)) return false;
  std::vector<host::enforcement::BlockRow> rows;
  const int64_t now = host::enforcement::CBlockManager::WallClock();
  for (int i = 0; i < n; ++i) {
    host::enforcement::BlockRow row;
    host::enforcement::ParseRange(Address(100, i + 1), &row.range, error);
    row.since = now;
    row.until = now + 3600;
    row.duration = 3600;
    row.state = "active";
    rows.push_back(row);
  }
  return rows.empty() || store.Insert(&rows, error);
}

}  // namespace

int main(int argc, char** argv) {
  // [--active N] [AGENT_HOST]: N blocks already active when the host starts.
  int prefill = 0;
  if (argc > 2 && std::string(argv[1]) == "--active") {
    prefill = std::atoi(argv[2]);
    argc -= 2;
    argv += 2;
  }
  std::string agent_host = argc > 1 ? argv[1] : "";
  if (agent_host.empty()) {
    char self[4096] = {0};
    if (readlink("/proc/self/exe", self, sizeof self - 1) > 0)
      agent_host = fs::path(self).parent_path().string() + "/agent-host";
  }
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("none", "/dev/shm", "tmpfs", 0, nullptr) != 0) {
    std::fprintf(stderr, "enforcement_figures: needs root for its namespaces: %s\n",
                 std::strerror(errno));
    return 1;
  }
  if (std::system("ip link set lo up") != 0) return 1;

  char pattern[] = "/tmp/enforcement_figures_XXXXXX";
  const std::string root = mkdtemp(pattern);
  for (const char* dir : {"/win/Temp", "/app/runlog", "/work/config/other", "/run"})
    fs::create_directories(root + dir);
  std::ofstream(root + "/work/config/other/statistical.xml")
      << "<?xml version=\"1.0\"?>\n<config><packageNum>100</packageNum></config>\n";
  std::ofstream(root + "/agent.toml") << "";
  setenv("HALVEX_WINDIR", (root + "/win").c_str(), 1);
  setenv("HALVEX_APPPATH", (root + "/app").c_str(), 1);
  const std::string table = "bench_" + std::to_string(getpid());
  const std::string db = root + "/agent.db";
  std::string prefill_error;
  if (!Prefill(db, prefill, &prefill_error)) {
    std::fprintf(stderr, "enforcement_figures: %s\n", prefill_error.c_str());
    return 1;
  }

  const pid_t host = fork();
  if (host == 0) {
    freopen((root + "/host.log").c_str(), "w", stderr);
    freopen("/dev/null", "w", stdout);
    execl(agent_host.c_str(), agent_host.c_str(), "--install-dir", (root + "/app").c_str(),
          "--work-dir", (root + "/work").c_str(), "--db", db.c_str(), "--run-dir",
          (root + "/run").c_str(), "--config", (root + "/agent.toml").c_str(), "--enforce",
          "nftables", "--nft-table", table.c_str(), "--log-level", "notice", nullptr);
    _exit(127);
  }
  const auto started = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  while (access((root + "/run/agent-host.pid").c_str(), F_OK) != 0 &&
         Clock::now() - started < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int start_status = 0;
  if (waitpid(host, &start_status, WNOHANG) == host) {
    std::fprintf(stderr, "enforcement_figures: %s did not start (exit %d); see %s/host.log\n",
                 agent_host.c_str(),
                 WIFEXITED(start_status) ? WEXITSTATUS(start_status) : 128 + WTERMSIG(start_status),
                 root.c_str());
    return 1;
  }

  const transport::QueueDescription& login = transport::kQueues[1];
  transport::CQueueWriter writer;
  std::string error;
  if (!writer.Open(login.name, login.block_size, transport::LockDirectory(login.lock_directory),
                   &error)) {
    std::fprintf(stderr, "enforcement_figures: %s\n", error.c_str());
    kill(host, SIGTERM);
    return 1;
  }
  Kernel kernel(table);

  // 1. Latency, one record at a time (with blocks put back at the start,
  // fewer: each look into the kernel reads the whole set).
  const int kSingles = prefill > 0 ? 20 : 1000;
  std::vector<double> latency;
  for (int i = 0; i < kSingles; ++i) {
    const std::string ip = Address(10, i + 1);
    const auto t0 = Clock::now();
    writer.Append(BruteForce(ip));
    writer.Signal();
    while (!kernel.Holds(ip)) {
      if (Clock::now() - t0 > std::chrono::seconds(10)) {
        std::fprintf(stderr, "enforcement_figures: %s never reached the kernel\n", ip.c_str());
        kill(host, SIGTERM);
        return 1;
      }
    }
    latency.push_back(Ms(Clock::now() - t0));
  }

  // 2. Flood of distinct addresses, 3. memory.
  const int kFlood = 10000;
  const std::string status = "/proc/" + std::to_string(host) + "/status";
  const long rss_before = KiloBytes(status, "VmRSS");
  const long slab_before = KiloBytes("/proc/meminfo", "Slab");
  const auto db_before =
      fs::file_size(db) + (fs::exists(db + "-wal") ? fs::file_size(db + "-wal") : 0);
  const auto f0 = Clock::now();
  for (int i = 0; i < kFlood; ++i) {
    while (writer.Append(BruteForce(Address(172, i + 1))) != transport::AppendResult::kOk)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    writer.Signal();
  }
  const auto appended = Clock::now();
  const std::string last = Address(172, kFlood);
  // The host logs each ban once the kernel took it: watching its log costs
  // nothing at any set size, where asking the kernel through libnftables
  // reads the whole set back each time.
  const std::string ban_line = "ban " + last + " for ";
  size_t seen_bytes = 0;
  const auto Banned = [&] {
    std::ifstream log(root + "/host.log", std::ios::binary);
    log.seekg(static_cast<std::streamoff>(seen_bytes));
    const std::string more((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    const size_t line_end = more.rfind('\n');
    if (more.find(ban_line) != std::string::npos) return true;
    if (line_end != std::string::npos) seen_bytes += line_end + 1;
    return false;
  };
  while (!Banned()) {
    if (Clock::now() - f0 > std::chrono::seconds(120)) {
      std::fprintf(stderr, "enforcement_figures: the flood did not reach the kernel\n");
      kill(host, SIGTERM);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double flood_ms = Ms(Clock::now() - f0);
  std::vector<host::enforcement::FirewallElement> elements;
  host::enforcement::CNftFirewall view(table);
  view.List(&elements, &error);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the recorder's last batch
  const long rss_after = KiloBytes(status, "VmRSS");
  const long slab_after = KiloBytes("/proc/meminfo", "Slab");
  const auto db_after =
      fs::file_size(db) + (fs::exists(db + "-wal") ? fs::file_size(db + "-wal") : 0);

  kill(host, SIGTERM);
  int host_status = 0;
  waitpid(host, &host_status, 0);

  // 4. The manager alone, on a table and database of its own, with 0, 10k
  // and 100k blocks already active (stored, and put back at its start).
  const int kActive[] = {0, 10000, 100000};
  double alone_per_s[3] = {0, 0, 0};
  for (int level = 0; level < 3; ++level) {
    host::enforcement::CBlockStore store;
    host::enforcement::CNftFirewall firewall(table + "_alone");
    const std::string alone_db = root + "/alone" + std::to_string(level) + ".db";
    if (!store.Open(alone_db, true, &error)) return 1;
    std::vector<host::enforcement::BlockRow> rows;
    const int64_t now = host::enforcement::CBlockManager::WallClock();
    for (int i = 0; i < kActive[level]; ++i) {
      host::enforcement::BlockRow row;
      host::enforcement::ParseRange(Address(100, i + 1), &row.range, &error);
      row.since = now;
      row.until = now + 3600;
      row.duration = 3600;
      row.state = "active";
      rows.push_back(row);
    }
    if (!rows.empty() && !store.Insert(&rows, &error)) return 1;
    host::enforcement::CBlockManager manager(&firewall, &store, host::enforcement::CAllowlist(),
                                             host::enforcement::BanPolicy());
    if (!manager.Start(&error)) {
      std::fprintf(stderr, "enforcement_figures: %s\n", error.c_str());
      return 1;
    }
    const auto a0 = Clock::now();
    for (int i = 0; i < kFlood; ++i) {
      const std::string ip = Address(192, i + 1);
      manager.Handle(
          "{\"list\":[{\"AddrBegin\":\"" + ip + "\",\"AddrEnd\":\"" + ip +
              "\",\"Remark\":\"\",\"TimeOut\":3600}],\"target\":\"kernel\",\"type\":0}\n",
          [](const host::enforcement::Decision&) { return int64_t{0}; });
    }
    manager.WaitApplied();
    alone_per_s[level] = kFlood / (Ms(Clock::now() - a0) / 1000);
    if (manager.stats().applied < static_cast<uint64_t>(kFlood))
      std::fprintf(stderr, "enforcement_figures: only %llu of the flood reached the kernel\n",
                   static_cast<unsigned long long>(manager.stats().applied));
    manager.Stop(true);
  }

  std::printf("append to drop rule, %d records of distinct addresses (ms):\n", kSingles);
  std::printf("  median %.2f  p90 %.2f  p99 %.2f  max %.2f\n", Percentile(latency, 0.5),
              Percentile(latency, 0.9), Percentile(latency, 0.99), Percentile(latency, 1.0));
  std::printf("blocks active before the latency run: %d\n", prefill);
  std::printf(
      "flood of %d distinct addresses: appended in %.0f ms, all in the kernel after %.0f ms"
      " = %.0f blocks/s (%zu elements in the set)\n",
      kFlood, Ms(appended - f0), flood_ms, kFlood / (flood_ms / 1000), elements.size());
  std::printf("memory per active block: host RSS %+.0f B, kernel slab %+.0f B, database %+.0f B\n",
              (rss_after - rss_before) * 1024.0 / kFlood,
              (slab_after - slab_before) * 1024.0 / kFlood,
              (static_cast<double>(db_after) - static_cast<double>(db_before)) / kFlood);
  for (int level = 0; level < 3; ++level)
    std::printf(
        "enforcement alone, %d already active: %d requests to the kernel at %.0f blocks/s\n",
        kActive[level], kFlood, alone_per_s[level]);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
