// Forwarding to JetStream: a real nats-server (JetStream on, a free loopback
// port, a temporary store), the agent host's recorder and its forwarder.
//
// BM_ForwardBacklog: rows already in the database, forwarded from the first
// to the last acknowledgement (steady state: the forwarder alone).
// BM_RecordWhileForwarding: rows recorded from three threads (the module's
// receivers) as fast as the recorder takes them, with the forwarder off or
// on; reports the per-row time of Record (what a receiver pays), the
// forwarding rate during the flood, the lag at the end of the flood and its
// 99th percentile sampled every millisecond.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/event_recorder.h"
#include "host/forwarding/event_message.h"
#include "host/forwarding/forwarder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Binds a loopback socket with port 0, which makes the kernel pick an unused port, then reads the
// choice back with getsockname. The socket is closed before returning, so that the server started
// later can bind the same port.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// Probes by making a real TCP connection and dropping it at once; true means something is
// listening on that loopback port.
bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// A nats-server with its own store, for one benchmark run.
class Server {
 public:
  // The directory name holds only the process id, so two Servers alive at once in one process
  // would share it; each benchmark keeps one per iteration. Clearing it first gives every run an
  // empty store and database.
  Server() : dir_("/tmp/forwarding_bench_" + std::to_string(getpid())), port_(FreePort()) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    pid_ = fork();
    if (pid_ == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execl("/usr/sbin/nats-server", "nats-server", "-js", "-sd", (dir_ + "/js").c_str(), "-a",
            "127.0.0.1", "-p", std::to_string(port_).c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the child without running the exit handlers or
      // flushing the stdio buffers it copied from the benchmark process.
      _exit(127);
    }
    // Waits at most 200 × 25 ms, about 5 s, for the port to open. Running out of tries is not
    // reported here; callers find out through up().
    for (int i = 0; i < 200 && !Accepts(port_); ++i) usleep(25000);
  }
  ~Server() {
    // The server is killed and reaped before its directory goes, so it can no longer write there.
    // The database from db() is deleted along with it.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    fs::remove_all(dir_);
  }
  bool up() const { return Accepts(port_); }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  std::string db() const { return dir_ + "/agent.db"; }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

// Integer columns all carry i, so rows differ from one another; text column c is 24 copies of one
// letter, for example column 2 is 24 times 'c'.
std::vector<host::Value> WebRow(int i) {
  std::vector<host::Value> values;
  const host::TableSchema& schema = host::SchemaOf(host::Table::kWebEvents);
  for (size_t c = 0; c < schema.columns.size(); ++c) {
    values.push_back(schema.integer[c] ? host::Value::Integer(i)
                                       : host::Value::Text(std::string(24, 'a' + c % 26)));
  }
  return values;
}

host::forwarding::ForwardSettings Settings(const Server& server) {
  host::forwarding::ForwardSettings settings;
  settings.servers = {server.url()};
  settings.host_id = "bench";
  return settings;
}

// Waits until every row up to `seq` is acknowledged; false after a minute.
bool WaitAcknowledged(const host::forwarding::CForwarder& forwarder, int64_t seq) {
  const auto end = Clock::now() + std::chrono::minutes(1);
  // Callers pass their row count as `seq`, which relies on a fresh database numbering its rows
  // from 1. The 200 µs poll bounds how finely the end is seen.
  while (forwarder.Stats().acked_seq < seq) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void BM_ForwardBacklog(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Server server;
    host::CEventRecorder recorder;
    std::string error;
    if (!server.up() || !recorder.Open(server.db(), &error)) {
      state.SkipWithError("no nats-server or database");
      return;
    }
    for (int i = 0; i < rows; ++i) recorder.Record(host::Table::kWebEvents, WebRow(i));
    // Everything must be in the database before the clock resumes, otherwise the recorder's
    // writing would be measured with the forwarding.
    recorder.Flush();
    host::forwarding::CForwarder forwarder;
    state.ResumeTiming();
    // The timed part includes Start itself, then runs until the last row is acknowledged.
    if (!forwarder.Start(server.db(), Settings(server), host::forwarding::ForwardedTables(),
                         &error) ||
        !WaitAcknowledged(forwarder, rows)) {
      state.SkipWithError("forwarding did not finish");
      return;
    }
    state.PauseTiming();
    forwarder.Stop(1000);
    recorder.Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_ForwardBacklog)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// range(0): rows; range(1): forwarding on (1) or off (0).
void BM_RecordWhileForwarding(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const bool forwarding = state.range(1) != 0;
  std::vector<double> lags;
  double record_ns = 0, forward_rate = 0, end_lag = 0;
  for (auto _ : state) {
    Server server;
    host::CEventRecorder recorder;
    std::string error;
    if (!server.up() || !recorder.Open(server.db(), &error)) {
      state.SkipWithError("no nats-server or database");
      return;
    }
    host::forwarding::CForwarder forwarder;
    if (forwarding && !forwarder.Start(server.db(), Settings(server),
                                       host::forwarding::ForwardedTables(), &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::atomic<bool> flooding{true};
    std::atomic<int64_t> recorded{0};
    // Only this thread touches `lags` until it is joined. A sample is the rows whose Record has
    // returned minus those acknowledged.
    std::thread sampler([&] {
      while (flooding) {
        if (forwarding) lags.push_back(static_cast<double>(recorded - forwarder.Stats().acked_seq));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto start = Clock::now();
    std::vector<std::thread> receivers;
    for (int t = 0; t < 3; ++t) {
      receivers.emplace_back([&, t] {
        // The threads take every third row: of 200,000, threads 0 and 1 record 66,667 each and
        // thread 2 records 66,666.
        for (int i = t; i < rows; i += 3) {
          recorder.Record(host::Table::kWebEvents, WebRow(i));
          ++recorded;
        }
      });
    }
    for (std::thread& r : receivers) r.join();
    // Taken before Flush, so the per-row time covers building and recording rows but not waiting
    // for the writer.
    const auto recorded_at = Clock::now();
    recorder.Flush();
    flooding = false;
    // Sampling goes on through the Flush. The join must come before `lags` is sorted and before
    // the forwarder it queries is destroyed.
    sampler.join();
    // Wall time over all rows, not per thread: a flood of 0.2 s over 200,000 rows gives 1000 ns,
    // though each of the three threads spent about 3000 ns on each of its own.
    record_ns += std::chrono::duration<double, std::nano>(recorded_at - start).count() / rows;
    if (forwarding) {
      end_lag += static_cast<double>(rows - forwarder.Stats().acked_seq);
      if (!WaitAcknowledged(forwarder, rows)) {
        state.SkipWithError("forwarding did not finish");
        return;
      }
      // The rate runs from the start of the flood to the last acknowledgement, so it includes the
      // time to catch up afterwards.
      forward_rate += rows / std::chrono::duration<double>(Clock::now() - start).count();
      forwarder.Stop(1000);
    }
    recorder.Close();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["record_ns_per_row"] = record_ns / n;
  if (forwarding) {
    std::sort(lags.begin(), lags.end());
    state.counters["forwarded_rows_per_s"] = forward_rate / n;
    state.counters["lag_at_flood_end"] = end_lag / n;
    // Samples of all iterations are pooled, not averaged per run. With 1000 sorted samples this
    // picks index 990; the index stays below the size for any non-empty list.
    state.counters["lag_p99"] = lags.empty() ? 0 : lags[lags.size() * 99 / 100];
  }
}
// The run with 0 is the baseline: comparing its record_ns_per_row with the other's shows what
// forwarding costs the recording threads.
BENCHMARK(BM_RecordWhileForwarding)
    ->Args({200000, 0})
    ->Args({200000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
