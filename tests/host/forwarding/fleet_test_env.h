// Helpers of the forwarding tests: real nats-server processes on free
// loopback ports with their own store directories, agent-host and
// queue-writer as child processes in a temporary agent directory, and a
// reader of the stream.
//
// Every process started here is killed when its owner is destroyed, also
// when a test fails half-way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/recorder/event_reader.h"
#include "tests/support/host_sandbox.h"

namespace fleet_test {

// A TCP port on 127.0.0.1 reserved for this test process
// (host_test::FreePort).
int FreePort();

// One nats-server with JetStream, optionally one node of a cluster.
class NatsServer {
 public:
  // `store` is its JetStream directory; `cluster_port` 0: no cluster;
  // `routes` the cluster ports of the other nodes.
  NatsServer(std::string name, std::string store, int cluster_port = 0,
             std::vector<int> routes = {});
  ~NatsServer();  // Kill()
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  // Starts the server (again on the same port after a Kill) and waits until
  // it accepts connections. False with a readable message otherwise.
  ::testing::AssertionResult Start();
  // More nats-server arguments for the next Start (TLS, ...).
  void AddArguments(const std::vector<std::string>& arguments) {
    extra_.insert(extra_.end(), arguments.begin(), arguments.end());
  }
  void Kill();  // SIGKILL, then reaped; nothing when not running
  bool running() const { return pid_ > 0; }
  const std::string& name() const { return name_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string name_, store_, log_;
  int port_ = 0, cluster_port_ = 0;
  std::vector<int> routes_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
};

// One agent's sandbox (tests/support/host_sandbox.h) and the programs run
// in it: agent-host, possibly several times one after the other, and the
// real queue-writer.
class Agent {
 public:
  Agent() = default;
  ~Agent();  // kills a host or writer still running; shows the host's output on a failure
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string& root() const { return box_.root; }
  const std::string& db() const { return box_.db; }
  const std::string& config() const { return box_.config; }  // the hosts' config file
  const host_test::Sandbox& box() const { return box_; }
  // The database the next StartHost records in (default: in the sandbox).
  void UseDatabase(const std::string& path) { box_.db = path; }

  // Starts agent-host with the sandbox's directories and `extra` arguments.
  void StartHost(const std::vector<std::string>& extra);
  // The same, the command line led by `prefix` (a program that execs the
  // rest, e.g. `ip netns exec NAME`).
  void StartHostWith(const std::vector<std::string>& prefix, const std::vector<std::string>& extra);
  // SIGTERM (orderly: in-flight acknowledgements are waited for) or
  // SIGKILL; waits for the end. The exit status, -1 when killed.
  int StopHost(int signal);
  // What every run of the host printed, in order.
  std::string HostOutput() const;
  // What `agent-host status` prints for this agent.
  std::string Status() const;

  // Writes host_test::WebRecord(first .. first + count - 1) into the
  // module's web queue with queue-writer, waiting while the queue is full,
  // in the background; WaitForWriter waits for its end.
  void StartWriter(int first, int count);
  ::testing::AssertionResult WaitForWriter();

 private:
  host_test::Sandbox box_;
  std::vector<host_test::Child> hosts_;  // every run; the last may still run
  bool host_running_ = false;
  host_test::Child writer_;
};

// The forwarded rows of a database, in seq order.
std::vector<host::RecordedRow> LocalRows(const std::string& db);
// The acknowledged seq stored in a database (-1 when none).
int64_t AcknowledgedSeq(const std::string& db);
// Sets the acknowledged seq stored in a database.
void SetAcknowledgedSeq(const std::string& db, int64_t seq);

struct StreamMessage {
  std::string subject, id, body;
};

// Removes every message from the fleet's stream, if there is one (a test
// failure when it cannot).
void PurgeStream(const std::vector<std::string>& urls);
// The number of messages in the fleet's stream (-1 when it cannot be read).
int64_t StreamCount(const std::vector<std::string>& urls);
// Waits until `predicate` holds, polling every 50 ms; false after `limit`.
template <typename Predicate>
bool WaitFor(std::chrono::seconds limit, Predicate predicate) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return true;
}
// Waits until the database holds at least `rows` forwarded rows, all of
// them acknowledged, and no new row came for a second; false after `limit`.
bool Settled(const std::string& db, size_t rows, std::chrono::seconds limit);
// Every message of the stream, in stream order.
std::vector<StreamMessage> ReadStream(const std::vector<std::string>& urls);
// Whether the servers' JetStream answers a request (a cluster: once it
// has a leader), within a second.
bool JetStreamAnswers(const std::vector<std::string>& urls);
// The stream's leader (a server name; empty when it cannot be read).
std::string StreamLeader(const std::vector<std::string>& urls);

// The fleet stream's state as the server itself reports it on its
// monitoring port (nats-server -m PORT, GET /jsz?streams=true), for counts
// that do not go through a consumer of ours. `messages` -1 when the
// endpoint does not answer or holds no such stream.
struct MonitoredStream {
  int64_t messages = -1, first_seq = -1, last_seq = -1, num_deleted = -1;
};
MonitoredStream StreamOnMonitor(int monitor_port);

// Every local row of every host exactly once in `messages`, with the right
// subject, id and content; nothing else. With `in_seq_order`, the messages
// of each host are also in seq order (after a fault, a stretch that was
// sent again may follow later rows).
::testing::AssertionResult StreamHoldsExactly(
    const std::vector<StreamMessage>& messages,
    const std::map<std::string, std::vector<host::RecordedRow>>& rows_by_host, bool in_seq_order);

}  // namespace fleet_test
