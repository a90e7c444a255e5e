// Forwarding to JetStream: a real nats-server (JetStream on, a free loopback
// port, a temporary store), the agent host's recorder and its forwarder.
//
// BM_ForwardBacklog: rows already in the database, forwarded from the first
// to the last acknowledgement (steady state: the forwarder alone).
// BM_RecordWhileForwarding: rows recorded from three threads as fast as the
// recorder's writer takes them, with the forwarder off or on; reports the
// per-row time of Record when the writer is the limit (its pace), the
// forwarding rate during the flood, the lag at the end of the flood and its
// 99th percentile sampled every millisecond.
// BM_ReceiversThroughHost: the real agent-host with the module, its three
// queues flooded by writer threads of this program, forwarding off or on;
// reports what each receiver pays per record: the CPU time of its thread
// and the time the module took per record (the host's processing histogram:
// parsing, the framework objects, the recorder). Needs root: the module's
// queues have fixed names, so the host runs with a /dev/shm of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/format/event_json.h"
#include "host/forwarding/event_message.h"
#include "host/forwarding/forwarder.h"
#include "host/forwarding/nats_link.h"
#include "host/forwarding/outbox.h"
#include "host/recorder/event_recorder.h"
#include "platform/code_page.h"
#include "transport/queue_catalogue.h"
#include "transport/queue_writer.h"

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
  Server()
      : dir_("/tmp/forwarding_bench_" + std::to_string(getpid())),
        port_(FreePort()),
        monitor_port_(FreePort()) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    pid_ = fork();
    if (pid_ == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execl("/usr/sbin/nats-server", "nats-server", "-js", "-sd", (dir_ + "/js").c_str(), "-a",
            "127.0.0.1", "-p", std::to_string(port_).c_str(), "-m",
            std::to_string(monitor_port_).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200 && !Accepts(port_); ++i) usleep(25000);
  }
  ~Server() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    fs::remove_all(dir_);
  }
  bool up() const { return Accepts(port_); }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  std::string db() const { return dir_ + "/agent.db"; }
  const std::string& dir() const { return dir_; }
  int monitor_port() const { return monitor_port_; }

 private:
  std::string dir_;
  int port_;
  int monitor_port_;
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
    recorder.Flush();
    host::forwarding::CForwarder forwarder;
    forwarder.StoreProgressWith([&](int64_t seq) { return recorder.StoreForwardedSeq(seq); });
    state.ResumeTiming();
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
    forwarder.StoreProgressWith([&](int64_t seq) { return recorder.StoreForwardedSeq(seq); });
    if (forwarding && !forwarder.Start(server.db(), Settings(server),
                                       host::forwarding::ForwardedTables(), &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::atomic<bool> flooding{true};
    std::atomic<int64_t> recorded{0};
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
        for (int i = t; i < rows; i += 3) {
          recorder.Record(host::Table::kWebEvents, WebRow(i));
          ++recorded;
        }
      });
    }
    for (std::thread& r : receivers) r.join();
    const auto recorded_at = Clock::now();
    recorder.Flush();
    flooding = false;
    sampler.join();
    record_ns += std::chrono::duration<double, std::nano>(recorded_at - start).count() / rows;
    if (forwarding) {
      end_lag += static_cast<double>(rows - forwarder.Stats().acked_seq);
      if (!WaitAcknowledged(forwarder, rows)) {
        state.SkipWithError("forwarding did not finish");
        return;
      }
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
    state.counters["lag_p99"] = lags.empty() ? 0 : lags[lags.size() * 99 / 100];
  }
}
BENCHMARK(BM_RecordWhileForwarding)
    ->Args({200000, 0})
    ->Args({200000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// ---- Against a plain publisher, and with a stalled cluster ----

// Publishes the messages of `rows` (made as the forwarder makes them: subject,
// message id, the row's JSON line) with nats.c's asynchronous JetStream
// publish, the library's own window of `window` messages, and waits for the
// last acknowledgement. The time in s; < 0 on a failure.
double PlainPublish(const std::string& url, const std::string& host_id,
                    const std::vector<host::RecordedRow>& rows, int window) {
  // Timed from the connection on, as the forwarder is from its Start.
  const auto start = Clock::now();
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsStatus s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  jsOptions options;
  jsOptions_Init(&options);
  options.PublishAsync.MaxPending = window;
  if (s == NATS_OK) s = natsConnection_JetStream(&js, nc, &options);
  for (size_t i = 0; s == NATS_OK && i < rows.size(); ++i) {
    const std::string subject = host::forwarding::SubjectOf(host_id, rows[i].table);
    const std::string body = host::EventJsonLine(rows[i], host_id);
    natsMsg* msg = nullptr;
    s = natsMsg_Create(&msg, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
    if (s == NATS_OK)
      s = natsMsgHeader_Set(msg, "Nats-Msg-Id",
                            host::forwarding::MessageIdOf(host_id, rows[i].seq).c_str());
    if (s == NATS_OK) s = js_PublishMsgAsync(js, &msg, nullptr);
    natsMsg_Destroy(msg);
  }
  jsPubOptions complete;
  jsPubOptions_Init(&complete);
  complete.MaxWait = 60000;
  if (s == NATS_OK) s = js_PublishAsyncComplete(js, &complete);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return s == NATS_OK ? seconds : -1;
}

// The forwarder draining a backlog, then a plain asynchronous publisher
// sending the same rows (as another host) to the same server in the same
// run: rows/s of each and their ratio.
void BM_ForwarderAgainstPlainPublisher(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  double forwarder_rate = 0, plain_rate = 0;
  for (auto _ : state) {
    Server server;
    host::CEventRecorder recorder;
    std::string error;
    if (!server.up() || !recorder.Open(server.db(), &error)) {
      state.SkipWithError("no nats-server or database");
      return;
    }
    for (int i = 0; i < rows; ++i) recorder.Record(host::Table::kWebEvents, WebRow(i));
    recorder.Flush();
    {
      // The stream made beforehand: both then find it.
      natsConnection* nc = nullptr;
      jsCtx* js = nullptr;
      if (!host::forwarding::Connect(Settings(server), "bench", &nc, &error) ||
          !host::forwarding::OpenJetStream(nc, 5000, nullptr, nullptr, &js, &error) ||
          !host::forwarding::EnsureStream(js, Settings(server), &error)) {
        state.SkipWithError(error.c_str());
        return;
      }
      jsCtx_Destroy(js);
      natsConnection_Destroy(nc);
    }
    host::forwarding::CForwarder forwarder;
    forwarder.StoreProgressWith([&](int64_t seq) { return recorder.StoreForwardedSeq(seq); });
    auto start = Clock::now();
    if (!forwarder.Start(server.db(), Settings(server), host::forwarding::ForwardedTables(),
                         &error) ||
        !WaitAcknowledged(forwarder, rows)) {
      state.SkipWithError("forwarding did not finish");
      return;
    }
    forwarder_rate += rows / std::chrono::duration<double>(Clock::now() - start).count();
    forwarder.Stop(1000);
    host::forwarding::COutbox outbox;
    std::vector<host::RecordedRow> read;
    int64_t covered = 0;
    if (!outbox.Open(server.db(), host::forwarding::ForwardedTables(), &error) ||
        !outbox.Read(0, rows, &read, &covered, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double seconds = PlainPublish(server.url(), "plain", read, 2048);
    if (seconds <= 0) {
      state.SkipWithError("the plain publisher failed");
      return;
    }
    plain_rate += rows / seconds;
    recorder.Close();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["forwarder_rows_per_s"] = forwarder_rate / n;
  state.counters["plain_publisher_rows_per_s"] = plain_rate / n;
  state.counters["forwarder_over_plain"] = forwarder_rate / plain_rate;
}
BENCHMARK(BM_ForwarderAgainstPlainPublisher)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// One node of a three-node cluster, for the stall measurement.
class ClusterNode {
 public:
  ClusterNode(const std::string& dir, int index, const std::vector<int>& cluster_ports)
      : dir_(dir + "/n" + std::to_string(index)), port_(FreePort()) {
    fs::create_directories(dir_);
    std::string routes;
    for (size_t j = 0; j < cluster_ports.size(); ++j)
      if (static_cast<int>(j) != index)
        routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                  std::to_string(cluster_ports[j]);
    const std::string name = "n" + std::to_string(index);
    const std::string cluster = "nats://127.0.0.1:" + std::to_string(cluster_ports[index]);
    pid_ = fork();
    if (pid_ == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execl("/usr/sbin/nats-server", "nats-server", "-js", "-sd", (dir_ + "/js").c_str(), "-a",
            "127.0.0.1", "-p", std::to_string(port_).c_str(), "--server_name", name.c_str(),
            "--cluster_name", "bench", "--cluster", cluster.c_str(), "--routes", routes.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ClusterNode() {
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  std::string name() const { return "n" + dir_.substr(dir_.rfind('n') + 1); }
  pid_t pid() const { return pid_; }
  bool up() const { return Accepts(port_); }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

double SelfCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The forwarder against a cluster whose stream leader is stopped (SIGSTOP:
// the connection to the other nodes stays, nothing is acknowledged), with
// rows waiting: the CPU the process spends meanwhile, per second of wall
// time, and the messages it published in the stall.
// range(1) 1: a follower stopped too, so that the two left cannot elect a
// leader (quorum lost, the cluster wedged).
void BM_ForwarderWithTheLeaderStopped(benchmark::State& state) {
  const int64_t stall_s = state.range(0);
  const bool wedged = state.range(1) != 0;
  double cpu = 0, published = 0;
  for (auto _ : state) {
    Server scratch;  // its directory and database
    std::vector<int> cluster_ports = {FreePort(), FreePort(), FreePort()};
    std::vector<std::unique_ptr<ClusterNode>> nodes;
    for (int i = 0; i < 3; ++i)
      nodes.push_back(std::make_unique<ClusterNode>(scratch.dir(), i, cluster_ports));
    for (int i = 0; i < 200; ++i) {
      bool up = true;
      for (auto& node : nodes) up = up && node->up();
      if (up) break;
      usleep(50000);
    }
    host::CEventRecorder recorder;
    std::string error;
    if (!recorder.Open(scratch.db(), &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    host::forwarding::ForwardSettings settings;
    for (auto& node : nodes) settings.servers.push_back(node->url());
    settings.host_id = "stall";
    settings.replicas = 3;
    host::forwarding::CForwarder forwarder;
    forwarder.StoreProgressWith([&](int64_t seq) { return recorder.StoreForwardedSeq(seq); });
    if (!forwarder.Start(scratch.db(), settings, host::forwarding::ForwardedTables(), &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    for (int i = 0; i < 1000; ++i) recorder.Record(host::Table::kWebEvents, WebRow(i));
    if (!WaitAcknowledged(forwarder, 1000)) {
      state.SkipWithError("the cluster did not take the first rows");
      return;
    }
    // The leader's name from the stream's info.
    std::string leader;
    {
      natsConnection* nc = nullptr;
      jsCtx* js = nullptr;
      jsStreamInfo* info = nullptr;
      if (natsConnection_ConnectTo(&nc, nodes[0]->url().c_str()) == NATS_OK &&
          natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
          js_GetStreamInfo(&info, js, host::forwarding::kStreamName, nullptr, nullptr) == NATS_OK &&
          info->Cluster != nullptr && info->Cluster->Leader != nullptr)
        leader = info->Cluster->Leader;
      jsStreamInfo_Destroy(info);
      jsCtx_Destroy(js);
      natsConnection_Destroy(nc);
    }
    ClusterNode* stopped = nullptr;
    for (auto& node : nodes)
      if (node->name() == leader) stopped = node.get();
    if (stopped == nullptr) {
      state.SkipWithError("no stream leader");
      return;
    }
    kill(stopped->pid(), SIGSTOP);
    ClusterNode* follower = nullptr;
    for (auto& node : nodes)
      if (wedged && follower == nullptr && node.get() != stopped) follower = node.get();
    if (follower != nullptr) kill(follower->pid(), SIGSTOP);
    for (int i = 1000; i < 21000; ++i) recorder.Record(host::Table::kWebEvents, WebRow(i));
    recorder.Flush();
    const uint64_t published_before = forwarder.Stats().published;
    const double cpu_before = SelfCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(stall_s));
    cpu += (SelfCpuSeconds() - cpu_before) / static_cast<double>(stall_s);
    published += static_cast<double>(forwarder.Stats().published - published_before);
    kill(stopped->pid(), SIGCONT);
    if (follower != nullptr) kill(follower->pid(), SIGCONT);
    forwarder.Stop(0);
    recorder.Close();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_cores_while_stalled"] = cpu / n;
  state.counters["messages_published_in_stall"] = published / n;
}
BENCHMARK(BM_ForwarderWithTheLeaderStopped)
    ->Args({30, 0})
    ->Args({30, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// ---- The receivers through the real host ----

const std::string kBinaryDir = FILTER_LOG_BINARY_DIR;

// The module's queues have fixed names in /dev/shm: this process enters a
// mount namespace of its own with a fresh /dev/shm (once; the host and the
// writer threads started afterwards share it). Empty when done, else why not.
const std::string& PrivateShm() {
  static const std::string failure = []() -> std::string {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    if (mount("none", "/dev/shm", "tmpfs", 0, nullptr) != 0)
      return std::string("mount tmpfs /dev/shm: ") + std::strerror(errno);
    return "";
  }();
  return failure;
}

std::string Gbk(const std::string& utf8) {
  std::string gbk;
  return platform::Utf8ToGbk(utf8, &gbk) ? gbk : utf8;
}

std::string Address(int i) {
  return "198.51." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
}

// Records of the agent's shapes and sizes: a web record of about 600 bytes
// that the module reports (web event and cloud event), a failed login, a
// collection record on a URL of its own (a URL sample), texts in GBK.
std::string WebQueueRecord(int i) {
  const std::string n = std::to_string(i);
  return Gbk(
      "{\"localTimestamp\":" + std::to_string(1766400000 + i) +
      ",\"result\":" + std::to_string(i % 2) + ",\"ip\":\"" + Address(i * 7) +
      "\",\"http\":{\"host\":\"www.example.com:8080\",\"url\":\"/中文/news/" + n +
      ".php\",\"queryString\":\"id=" + n +
      "%27%20union%20select%201,2,3--\",\"referer\":\"http://www.example.com/news/"
      "list.php?page=2\",\"userAgent\":\"Mozilla/5.0 (Windows NT 10.0; Win64; x64) "
      "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36\","
      "\"method\":\"GET\",\"cookie\":\"PHPSESSID=abcdef0123456789; lang=zh-cn\","
      "\"x_forwarded\":\"" +
      Address(i * 13) + "\",\"type\":" + std::to_string(1 + i % 15) + ",\"proxy_ip\":\"" +
      Address(i * 13) + "\",\"webPagePhysicalPath\":\"D:\\\\wwwroot\\\\news\\\\" + n +
      ".php\",\"regexMatch\":\"union select\",\"ruleDesc\":\"防SQL注入\",\"reserve1\":\"\"}}");
}

std::string LoginQueueRecord(int i) {
  return Gbk("{\"eventId\":0,\"ip\":\"" + Address(i * 11) + "\",\"localTimestamp\":" +
             std::to_string(1700000000 + i) + ",\"login\":{\"loginUser\":\"user" +
             std::to_string(i) + "\"},\"result\":" + std::to_string(1 + i % 2) +
             ",\"operationExtra\":\"密码错误\",\"process\":\"winlogon.exe\",\"port\":3389}");
}

std::string CollectionQueueRecord(int i) {
  return Gbk(
      "{\"user\":\"IUSR\",\"process\":\"w3wp.exe\",\"ip\":\"203.0.113.9\",\"peerip\":\"10.0.0.5\","
      "\"hostname\":\"www.example.com\",\"port\":\"80\",\"method\":\"POST\",\"url\":\"/shop/item/" +
      std::to_string(i) +
      ".php\",\"urlfilepath\":\"\",\"xforwarded\":\"\",\"useragent\":\"Mozilla/5.0 (Windows NT "
      "10.0; Win64; x64)\",\"referer\":\"http://www.example.com/shop/\",\"query\":\"page=2&sort="
      "price&q=%E4%BD%A0%E5%A5%BD&id=" +
      std::to_string(i) +
      "\",\"postdata\":\"token=dXNlcj1hZG1pbiZyb2xlPTE%3D&name=张三&qty=3\","
      "\"cookie\":\"PHPSESSID=abcdef0123456789\"}");
}

// Records per queue in one flood, in transport::kQueues order.
constexpr int kFloodRecords[] = {60000, 30000, 15000};

const std::vector<std::string>& FloodRecords(size_t queue) {
  static const std::vector<std::vector<std::string>> records = [] {
    std::vector<std::vector<std::string>> r(3);
    for (int i = 0; i < kFloodRecords[0]; ++i) r[0].push_back(WebQueueRecord(i));
    for (int i = 0; i < kFloodRecords[1]; ++i) r[1].push_back(LoginQueueRecord(i));
    for (int i = 0; i < kFloodRecords[2]; ++i) r[2].push_back(CollectionQueueRecord(i));
    return r;
  }();
  return records[queue];
}

// Writes the records into the queue as fast as the module takes them (a full
// queue is tried again after 200 us). Empty when all were written, else why.
std::string WriteQueue(const transport::QueueDescription& queue,
                       const std::vector<std::string>& records) {
  transport::CQueueWriter writer;
  std::string error;
  if (!writer.Open(queue.name, queue.block_size, transport::LockDirectory(queue.lock_directory),
                   &error))
    return error;
  for (size_t i = 0; i < records.size();) {
    const transport::AppendResult result = writer.Append(records[i]);
    if (result == transport::AppendResult::kOk) {
      if (++i % 64 == 0) writer.Signal();
      continue;
    }
    if (result != transport::AppendResult::kFull)
      return std::string(queue.name) + ": " + transport::AppendResultText(result);
    writer.Signal();
    usleep(200);
  }
  writer.Signal();
  return "";
}

std::string HttpGet(int port, const char* path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = std::string("GET ") + path + " HTTP/1.0\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[65536];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) reply.append(buffer, n);
    }
  }
  close(fd);
  return reply;
}

// One scrape of the host's metrics: per queue name the module's processing
// time and records, summed (halvex_record_processing_seconds), and the
// recorder's and the forwarder's counts.
struct Processing {
  double seconds = 0;
  double records = 0;
};
struct HostMetrics {
  std::map<std::string, Processing> processing;
  double full_waits = 0;            // Record calls that found the recorder's list full
  double forwarded_table_rows = 0;  // rows written to the forwarded tables
  double pending_rows = 0;          // rows waiting for the database writer
  double acknowledged = 0;          // acknowledgements, duplicates excluded

  // Rows recorded for the stream and not yet in it.
  double lag() const { return forwarded_table_rows + pending_rows - acknowledged; }
};

HostMetrics ScrapeHost(int metrics_port) {
  HostMetrics m;
  std::istringstream lines(HttpGet(metrics_port, "/metrics"));
  double acked = 0, duplicates = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t name_end = line.find_first_of("{ ");
    const size_t value_at = line.rfind(' ');
    if (name_end == std::string::npos || value_at == std::string::npos) continue;
    const std::string name = line.substr(0, name_end);
    const std::string labels = line.substr(name_end, value_at - name_end);
    const double value = std::strtod(line.c_str() + value_at + 1, nullptr);
    const auto label = [&](const char* key) {
      const std::string open = std::string(key) + "=\"";
      const size_t at = labels.find(open);
      if (at == std::string::npos) return std::string();
      return labels.substr(at + open.size(), labels.find('"', at + open.size()) - at - open.size());
    };
    if (name == "halvex_record_processing_seconds_sum")
      m.processing[label("queue")].seconds = value;
    if (name == "halvex_record_processing_seconds_count")
      m.processing[label("queue")].records = value;
    if (name == "halvex_recorder_full_waits_total") m.full_waits = value;
    if (name == "halvex_recorder_pending_rows") m.pending_rows = value;
    if (name == "halvex_forward_messages_acknowledged_total") acked = value;
    if (name == "halvex_forward_duplicates_total") duplicates = value;
    if (name == "halvex_recorder_rows_total") {
      const std::string table = label("table");
      for (host::Table t : host::forwarding::ForwardedTables())
        if (table == host::SchemaOf(t).name) m.forwarded_table_rows += value;
    }
  }
  m.acknowledged = acked - duplicates;
  return m;
}

// Messages in the stream (the server's monitoring page); -1 when unknown.
int64_t StreamMessages(const Server& server) {
  const std::string reply = HttpGet(server.monitor_port(), "/jsz");
  const size_t at = reply.find("\"messages\":");
  return at == std::string::npos ? -1 : std::strtoll(reply.c_str() + at + 11, nullptr, 10);
}

// CPU time a thread has run, in ns (the scheduler's own count).
double ThreadCpuNs(pid_t pid, pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns;
}

// The CPU time of all the threads of a process, in ns.
double ProcessCpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Per queue (kQueues order): the thread of `pid` that waits on the queue's
// event, a semaphore in /dev/shm that only that queue's receiver waits on
// while idle. 0 where none was found.
std::vector<pid_t> ReceiverThreads(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<pid_t> threads(3, 0);
  for (size_t q = 0; q < 3; ++q) {
    struct stat st {};
    if (stat((std::string("/dev/shm/sem.Global_") + transport::kQueues[q].name).c_str(), &st) != 0)
      continue;
    // The mapping of that file: "start-end perms offset dev inode path".
    uint64_t begin = 0, end = 0;
    std::ifstream maps(proc + "/maps");
    for (std::string line; std::getline(maps, line);) {
      std::istringstream f(line);
      std::string range, perms, offset, dev;
      uint64_t inode = 0;
      f >> range >> perms >> offset >> dev >> inode;
      if (inode != st.st_ino || line.find("/dev/shm/") == std::string::npos) continue;
      begin = std::strtoull(range.c_str(), nullptr, 16);
      end = std::strtoull(range.c_str() + range.find('-') + 1, nullptr, 16);
    }
    if (begin == 0) continue;
    for (const auto& task : fs::directory_iterator(proc + "/task")) {
      // "202 0x<futex word> ...": waiting in futex on a word of the mapping.
      std::ifstream syscall(task.path() / "syscall");
      std::string number, word;
      syscall >> number >> word;
      const uint64_t address = std::strtoull(word.c_str(), nullptr, 16);
      if (number == "202" && address >= begin && address < end)
        threads[q] = static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
  }
  return threads;
}

// agent-host with the module, its own directories below the server's, its
// metrics on a free port, forwarding to `server` or not.
class Host {
 public:
  Host(const Server& server, bool forwarding) : root_(server.dir() + "/agent") {
    for (const char* d : {"/win/Temp", "/app/runlog", "/work/config/other", "/run"})
      fs::create_directories(root_ + d);
    std::ofstream(root_ + "/work/config/other/statistical.xml")
        << "<?xml version=\"1.0\"?>\n<config><packageNum>100</packageNum></config>\n";
    std::ofstream(root_ + "/agent.toml") << "";
    std::ofstream(root_ + "/locations.txt") << "198.51.0.0 198.51.255.255 中国 北京 北京 电信\n"
                                               "203.0.113.0 203.0.113.255 美国 加利福尼亚 洛杉矶\n";
    // The writer threads of this process find the queues' lock files here.
    setenv("HALVEX_WINDIR", (root_ + "/win").c_str(), 1);
    setenv("HALVEX_APPPATH", (root_ + "/app").c_str(), 1);
    setenv("TZ", "UTC", 1);
    const std::string tables = root_ + "/work/config/other";
    if (Run({kBinaryDir + "/tools/ipdb_build/ipdb-build", "-o", tables,
             root_ + "/locations.txt"}) != 0)
      return;
    metrics_port_ = FreePort();
    std::vector<std::string> args = {kBinaryDir + "/agent-host",
                                     "--install-dir",
                                     root_ + "/app",
                                     "--work-dir",
                                     root_ + "/work",
                                     "--db",
                                     root_ + "/agent.db",
                                     "--run-dir",
                                     root_ + "/run",
                                     "--config",
                                     root_ + "/agent.toml",
                                     "--metrics-listen",
                                     "127.0.0.1:" + std::to_string(metrics_port_)};
    if (forwarding) args.insert(args.end(), {"--forward", server.url(), "--host-id", "bench"});
    pid_ = Start(args, root_ + "/host.log");
  }
  ~Host() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 300 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(100000);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (const auto& queue : transport::kQueues) {
      unlink((std::string("/dev/shm/") + queue.name).c_str());
      unlink((std::string("/dev/shm/sem.Global_") + queue.name).c_str());
    }
  }
  pid_t pid() const { return pid_; }
  int metrics_port() const { return metrics_port_; }

  // Waits until the metrics answer and the three receivers wait on their
  // queues; their threads, or an empty vector after 20 s.
  std::vector<pid_t> WaitReady() const {
    for (int i = 0; pid_ > 0 && i < 400; ++i, usleep(50000)) {
      if (waitpid(pid_, nullptr, WNOHANG) != 0) break;
      if (ScrapeHost(metrics_port_).processing.size() < 3) continue;
      std::vector<pid_t> threads = ReceiverThreads(pid_);
      if (std::count(threads.begin(), threads.end(), 0) == 0) return threads;
    }
    return {};
  }

 private:
  static pid_t Start(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    return pid;
  }
  int Run(const std::vector<std::string>& argv) const {
    int status = 0;
    waitpid(Start(argv, root_ + "/tools.log"), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string root_;
  pid_t pid_ = -1;
  int metrics_port_ = 0;
};

// range(0): forwarding on (1) or off (0). A nats-server runs in both cases,
// so that the machine is the same but for the forwarding. The host's
// metrics are read every 5 ms from the start of the flood until the module
// has handled its last record (in both cases, so that the scrapes cost the
// same), and with forwarding on until the stream holds every row.
void BM_ReceiversThroughHost(benchmark::State& state) {
  const bool forwarding = state.range(0) != 0;
  if (!PrivateShm().empty()) {
    state.SkipWithError(("needs root for a /dev/shm of its own: " + PrivateShm()).c_str());
    return;
  }
  for (size_t q = 0; q < 3; ++q) FloodRecords(q);  // made before the clock runs
  double cpu_ns[3] = {0, 0, 0}, module_ns[3] = {0, 0, 0}, host_cpu_ns = 0, seconds = 0;
  double in_stream = 0, full_waits = 0, rows = 0, forwarded = 0, end_lag = 0, drain_s = 0;
  std::vector<double> lags;
  int64_t records = 0;
  for (auto _ : state) {
    Server server;
    Host host(server, forwarding);
    const std::vector<pid_t> receivers = host.WaitReady();
    if (!server.up() || receivers.empty()) {
      state.SkipWithError("agent-host or nats-server did not start (see its host.log)");
      return;
    }
    HostMetrics before = ScrapeHost(host.metrics_port());
    double cpu_before[3];
    for (size_t q = 0; q < 3; ++q) cpu_before[q] = ThreadCpuNs(host.pid(), receivers[q]);
    const double host_before = ProcessCpuNs(host.pid());
    const auto start = Clock::now();
    std::vector<std::string> failures(3);
    std::atomic<int> writing{3};
    std::vector<std::thread> writers;
    for (size_t q = 0; q < 3; ++q)
      writers.emplace_back([&, q] {
        failures[q] = WriteQueue(transport::kQueues[q], FloodRecords(q));
        --writing;
      });
    // Done when the module has handled every record of the flood.
    HostMetrics after;
    bool handled = false;
    for (const auto end = Clock::now() + std::chrono::minutes(2); Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      after = ScrapeHost(host.metrics_port());
      if (forwarding) lags.push_back(after.lag() - before.lag());
      size_t done = 0;
      for (size_t q = 0; q < 3; ++q) {
        const char* name = transport::kQueues[q].name;
        if (after.processing[name].records - before.processing[name].records >= kFloodRecords[q])
          ++done;
      }
      if ((handled = done == 3) ||
          (writing == 0 && std::count(failures.begin(), failures.end(), std::string()) != 3))
        break;
    }
    const auto handled_at = Clock::now();
    for (std::thread& w : writers) w.join();
    for (const std::string& failure : failures) {
      if (!failure.empty()) {
        state.SkipWithError(failure.c_str());
        return;
      }
    }
    if (!handled) {
      state.SkipWithError("the module did not take the whole flood");
      return;
    }
    const double flood_s = std::chrono::duration<double>(handled_at - start).count();
    seconds += flood_s;
    for (size_t q = 0; q < 3; ++q) {
      const char* name = transport::kQueues[q].name;
      cpu_ns[q] += ThreadCpuNs(host.pid(), receivers[q]) - cpu_before[q];
      module_ns[q] += (after.processing[name].seconds - before.processing[name].seconds) * 1e9;
    }
    host_cpu_ns += ProcessCpuNs(host.pid()) - host_before;
    full_waits += after.full_waits - before.full_waits;
    const double flood_rows = after.forwarded_table_rows + after.pending_rows -
                              before.forwarded_table_rows - before.pending_rows;
    rows += flood_rows;
    records += kFloodRecords[0] + kFloodRecords[1] + kFloodRecords[2];
    if (!forwarding) continue;
    in_stream += static_cast<double>(StreamMessages(server));
    forwarded += after.acknowledged - before.acknowledged;
    end_lag += after.lag() - before.lag();
    // Then the lag drains: until the stream holds every row of the flood.
    for (const auto end = Clock::now() + std::chrono::minutes(2);;) {
      const HostMetrics now = ScrapeHost(host.metrics_port());
      if (now.acknowledged - before.acknowledged >= flood_rows) break;
      if (Clock::now() > end) {
        state.SkipWithError("forwarding did not finish");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    drain_s += std::chrono::duration<double>(Clock::now() - handled_at).count();
  }
  const double n = static_cast<double>(state.iterations());
  for (size_t q = 0; q < 3; ++q) {
    const std::string alias = transport::kQueues[q].alias;
    state.counters[alias + "_cpu_ns_per_record"] = cpu_ns[q] / n / kFloodRecords[q];
    state.counters[alias + "_module_ns_per_record"] = module_ns[q] / n / kFloodRecords[q];
  }
  state.counters["host_cpu_ns_per_record"] = host_cpu_ns / static_cast<double>(records);
  state.counters["records_per_s"] = static_cast<double>(records) / seconds;
  // The host's recording rate: rows for the stream the flood made, per s.
  state.counters["recorded_rows_per_s"] = rows / seconds;
  state.counters["recorder_full_waits"] = full_waits / n;
  if (forwarding) {
    // Rows the stream acknowledged during the flood, per s; the lag (rows
    // recorded and not yet acknowledged) when the module had handled the
    // last record, its 99th percentile over the flood, and how long it took
    // to drain afterwards.
    std::sort(lags.begin(), lags.end());
    state.counters["forwarded_rows_per_s"] = forwarded / seconds;
    state.counters["lag_at_flood_end"] = end_lag / n;
    state.counters["lag_p99"] = lags.empty() ? 0 : lags[lags.size() * 99 / 100];
    state.counters["drain_s"] = drain_s / n;
    state.counters["stream_messages_at_end"] = in_stream / n;
  }
}
BENCHMARK(BM_ReceiversThroughHost)
    ->ArgName("forwarding")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
