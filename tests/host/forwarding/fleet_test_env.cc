/*
 * Runs nats-server, agent-host and queue-writer as child processes and compares the rows in an
 * agent's database with the messages in the JetStream stream. Rows go from the writer through the
 * host into its database and on to the stream; the database side is read through COutbox and
 * SQLite, the stream side over short-lived NATS connections. The two readings meet in
 * StreamHoldsExactly, which expects the rows in seq order, as LocalRows is meant to deliver them.
 * Because forwarding runs in other processes, a test waits for Settled before it compares. Process
 * ids are set to -1 once reaped, or guarded by a flag, so that stopping twice does nothing.
 */
#include "tests/host/forwarding/fleet_test_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include <json/json.h>

#include "host/forwarding/event_message.h"
#include "host/forwarding/forward_settings.h"
#include "host/forwarding/nats_link.h"
#include "host/forwarding/outbox.h"

namespace fleet_test {

namespace fs = std::filesystem;
using host::RecordedRow;

namespace {

const char kNatsServer[] = "/usr/sbin/nats-server";  // Debian nats-server

// Kills and reaps; the exit status, -1 when it died of a signal.
int KillAndReap(pid_t* pid, int signal) {
  // A pid of 0 or -1 must not reach kill(), which would then signal a whole process group or every
  // process it may signal. This also makes a repeated stop harmless, since the pid is -1 after the
  // first.
  if (*pid <= 0) return -1;
  kill(*pid, signal);
  int status = 0;
  // An orderly stop that hangs is ended after a while (and reported by the
  // caller through the status).
  for (int i = 0; i < 600; ++i) {
    // WNOHANG keeps the wait bounded: 600 rounds of 50 ms give the process about 30 s to end by
    // itself.
    if (waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    usleep(50 * 1000);
  }
  // SIGKILL cannot be caught, so the blocking waitpid that follows needs no limit of its own.
  kill(*pid, SIGKILL);
  waitpid(*pid, &status, 0);
  *pid = -1;
  // The result is -1 here as for a death by signal, so a caller that expects status 0 from an
  // orderly stop sees the hang as a failure.
  return -1;
}

// One connection attempt, closed at once: it shows that something listens on the loopback port,
// not that JetStream is ready. JetStreamAnswers asks for that.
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

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Only the servers are set; everything else keeps the defaults of ForwardSettings, so these reads
// use no TLS settings from a test's config file.
host::forwarding::ForwardSettings ReaderSettings(const std::vector<std::string>& urls) {
  host::forwarding::ForwardSettings settings;
  settings.servers = urls;
  return settings;
}

// A connection and JetStream context for the test's own reads.
struct Client {
  // The error text is dropped: a failure at either step shows as a null `js`, which each user of
  // Client checks before its first request.
  explicit Client(const std::vector<std::string>& urls) {
    std::string error;
    if (host::forwarding::Connect(ReaderSettings(urls), "fleet test", &nc, &error))
      host::forwarding::OpenJetStream(nc, 5000, nullptr, nullptr, &js, &error);
  }
  // The context goes before the connection it was made from. Both calls accept null, so a Client
  // that never connected is destroyed the same way.
  ~Client() {
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
  }
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
};

}  // namespace

int FreePort() { return host_test::FreePort(); }

// Every field stays -1 when the body is empty, is not JSON or names no such stream, so -1 differs
// from an existing but empty stream, whose `messages` is 0.
MonitoredStream StreamOnMonitor(int monitor_port) {
  MonitoredStream out;
  Json::Value root;
  std::string errors;
  const std::string body = host_test::HttpGet(monitor_port, "/jsz?streams=true");
  std::istringstream in(body);
  if (body.empty() || !Json::parseFromStream(Json::CharReaderBuilder(), in, &root, &errors))
    return out;
  // Streams are listed per account, so each account is searched for the fleet's stream name.
  for (const Json::Value& account : root["account_details"]) {
    for (const Json::Value& stream : account["stream_detail"]) {
      if (stream["name"].asString() != host::forwarding::kStreamName) continue;
      const Json::Value& state = stream["state"];
      out.messages = state["messages"].asInt64();
      out.first_seq = state["first_seq"].asInt64();
      out.last_seq = state["last_seq"].asInt64();
      // Left out while it is 0.
      out.num_deleted = state.get("num_deleted", 0).asInt64();
    }
  }
  return out;
}

// The client port is picked here and not in Start, so url() is valid before the server runs and
// stays the same after a Kill and a new Start.
NatsServer::NatsServer(std::string name, std::string store, int cluster_port,
                       std::vector<int> routes)
    : name_(std::move(name)),
      store_(std::move(store)),
      port_(FreePort()),
      cluster_port_(cluster_port),
      routes_(std::move(routes)) {}

NatsServer::~NatsServer() { Kill(); }

::testing::AssertionResult NatsServer::Start() {
  if (access(kNatsServer, X_OK) != 0)
    return ::testing::AssertionFailure()
           << kNatsServer << " is not installed (Debian package nats-server)";
  // The directory must exist before the child is started below, because the path `store_/..`
  // resolves only through an existing directory. On a restart it is kept with its contents, so the
  // stream's stored messages are found again.
  fs::create_directories(store_);
  std::vector<std::string> argv = {
      kNatsServer,           "-js",           "-sd", store_, "-a", "127.0.0.1", "-p",
      std::to_string(port_), "--server_name", name_};
  if (cluster_port_ != 0) {
    argv.insert(argv.end(), {"--cluster_name", "fleet_test", "--cluster",
                             "nats://127.0.0.1:" + std::to_string(cluster_port_)});
    std::string routes;
    for (int port : routes_)
      routes +=
          (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(port);
    argv.insert(argv.end(), {"--routes", routes});
  }
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  const host_test::Child child = host_test::StartChild(argv, {}, store_ + "/..");
  pid_ = child.pid;
  log_ = child.base + ".err";
  const bool up = WaitFor(std::chrono::seconds(60), [&] {
    int status = 0;
    // A server that exits early, for example on a bad argument, also ends the wait, instead of
    // using up the 60 s. The -1 in `pid_` tells this case from a server that accepts connections.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return Accepts(port_);
  });
  // Reached after an early exit or after the time limit; Kill() has something to do only in the
  // second case. The log is read after it, when the process can write no more.
  if (pid_ <= 0 || !up) {
    Kill();
    return ::testing::AssertionFailure()
           << "nats-server " << name_ << " on port " << port_ << " did not start:\n"
           << ReadAll(log_);
  }
  return ::testing::AssertionSuccess();
}

void NatsServer::Kill() { KillAndReap(&pid_, SIGKILL); }

// The writer and the host are ended before the queues are removed and before the output is read,
// so neither still uses a queue or adds to the text.
Agent::~Agent() {
  if (writer_.pid > 0) KillAndReap(&writer_.pid, SIGKILL);
  if (host_running_) StopHost(SIGKILL);
  host_test::RemoveQueues();
  // A sanitizer's report fails the test even when the host went on or was
  // killed before it could exit with the report's status.
  const std::string output = HostOutput();
  for (const char* report :
       {"ThreadSanitizer:", "AddressSanitizer:", "LeakSanitizer:", "UndefinedBehaviorSanitizer:"})
    if (output.find(report) != std::string::npos) ADD_FAILURE() << "the host printed " << report;
  // HasFailure() also counts a sanitizer failure added just above, so the output is printed for
  // that too.
  if (::testing::Test::HasFailure()) std::fprintf(stderr, "host output:\n%s", output.c_str());
}

void Agent::StartHost(const std::vector<std::string>& extra) { StartHostWith({}, extra); }

void Agent::StartHostWith(const std::vector<std::string>& prefix,
                          const std::vector<std::string>& extra) {
  // Only the first run starts with the queues removed. A later run must find what was queued while
  // no host was running, or a restart test would lose those records.
  if (hosts_.empty()) host_test::RemoveQueues();
  std::vector<std::string> argv = prefix;
  // The arguments are built from `box_` at each start, which is why UseDatabase affects the next
  // run and not one already started.
  const std::vector<std::string> host = host_test::HostArgs(box_, extra);
  argv.insert(argv.end(), host.begin(), host.end());
  hosts_.push_back(host_test::StartChild(argv, box_.env(), box_.root));
  host_running_ = true;
}

int Agent::StopHost(int signal) {
  if (!host_running_) return -1;
  // KillAndReap gets a copy of the pid, so `hosts_` keeps the old number. This flag alone stops a
  // second call from signalling a number the system may have given to another process.
  host_running_ = false;
  pid_t pid = hosts_.back().pid;
  return KillAndReap(&pid, signal);
}

std::string Agent::HostOutput() const {
  std::string text;
  // Runs follow each other in order, but within a run all of stdout comes before all of stderr, so
  // the text does not show how the two interleaved.
  for (const host_test::Child& run : hosts_)
    text += ReadAll(run.base + ".out") + ReadAll(run.base + ".err");
  return text;
}

std::string Agent::Status() const {
  const host_test::Outcome status = host_test::RunChild(
      {host_test::kAgentHost, "status", "--run-dir", box_.root + "/run", "--db", box_.db}, {},
      box_.root);
  return status.out + status.err;
}

void Agent::StartWriter(int first, int count) {
  // `first` is part of the name, so batches that start at different numbers do not overwrite each
  // other's file.
  const std::string records = box_.root + "/records" + std::to_string(first) + ".txt";
  {
    // The inner block closes the file, and so flushes it, before queue-writer is started to read
    // it.
    std::ofstream out(records);
    for (int i = first; i < first + count; ++i) out << host_test::WebRecord(i) << "\n";
  }
  writer_ = host_test::StartChild({host_test::kQueueWriter, "--wait", "web", records}, box_.env(),
                                  box_.root);
}

::testing::AssertionResult Agent::WaitForWriter() {
  const host_test::Outcome outcome = host_test::WaitChild(writer_);
  // The child is already reaped; without this the destructor would signal its old pid.
  writer_.pid = -1;
  if (outcome.status != 0)
    return ::testing::AssertionFailure() << "queue-writer failed: " << outcome.err;
  return ::testing::AssertionSuccess();
}

namespace {

// Hands errors back instead of failing the test, because Settled polls databases that may not be
// ready yet. LocalRows turns the same error into a test failure.
bool ReadLocalRows(const std::string& db, std::vector<RecordedRow>* rows, std::string* error) {
  host::forwarding::COutbox outbox;
  int64_t covered = 0;
  return outbox.Open(db, host::forwarding::ForwardedTables(), error) &&
         outbox.Read(0, INT64_MAX / 2, rows, &covered, error);
}

}  // namespace

std::vector<RecordedRow> LocalRows(const std::string& db) {
  std::vector<RecordedRow> rows;
  std::string error;
  if (!ReadLocalRows(db, &rows, &error)) ADD_FAILURE() << error;
  return rows;
}

bool Settled(const std::string& db, size_t rows, std::chrono::seconds limit) {
  size_t seen = 0;
  // The quiet second counts from the call at the earliest, so even a database that is already
  // complete takes a second to settle.
  auto since = std::chrono::steady_clock::now();
  return WaitFor(limit, [&] {
    // A host that has only just started may not have made its tables yet.
    std::vector<RecordedRow> local;
    std::string error;
    if (!fs::exists(db) || !ReadLocalRows(db, &local, &error)) return false;
    const auto now = std::chrono::steady_clock::now();
    // A changed row count restarts the quiet second. With `rows` 300 and the 300th row seen 2 s
    // after the call, the result is true at 3 s at the earliest, and later if a 301st row appears.
    if (local.size() != seen) {
      seen = local.size();
      since = now;
    }
    // The check for an empty list protects back() when `rows` is 0; it also means that a database
    // without rows never settles. The last row has the highest seq, so an acknowledged seq at or
    // above it covers all rows.
    return local.size() >= rows && !local.empty() && AcknowledgedSeq(db) >= local.back().seq &&
           now - since >= std::chrono::seconds(1);
  });
}

int64_t AcknowledgedSeq(const std::string& db) {
  sqlite3* handle = nullptr;
  int64_t seq = -1;
  std::string error;
  // Opened read-only, so that polling neither creates a missing database nor changes the one the
  // host is writing.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The host may hold a lock on the database; SQLite then retries for up to 5 s before it
    // reports busy.
    sqlite3_busy_timeout(handle, 5000);
    if (!host::AcknowledgedSeq(handle, &seq, &error)) seq = -1;
  }
  // Also needed after a failed open, since SQLite usually hands out a handle even then.
  sqlite3_close(handle);
  return seq;
}

void SetAcknowledgedSeq(const std::string& db, int64_t seq) {
  host::forwarding::COutbox outbox;
  std::string error;
  if (!outbox.Open(db, host::forwarding::ForwardedTables(), &error) ||
      !outbox.SaveAcknowledged(seq, &error))
    ADD_FAILURE() << error;
}

void PurgeStream(const std::vector<std::string>& urls) {
  Client client(urls);
  // Stays 0 when there was no connection. The status is then NATS_ERR, which matches none of the
  // exceptions below, so an unreachable server is reported as a failure.
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s =
      client.js == nullptr
          ? NATS_ERR
          : js_PurgeStream(client.js, host::forwarding::kStreamName, nullptr, &code);
  // No stream yet: nothing to remove.
  if (s != NATS_OK && s != NATS_NOT_FOUND && code != JSStreamNotFoundErr)
    ADD_FAILURE() << "cannot purge the stream: " << natsStatus_GetText(s);
}

int64_t StreamCount(const std::vector<std::string>& urls) {
  Client client(urls);
  if (client.js == nullptr) return -1;
  jsStreamInfo* info = nullptr;
  if (js_GetStreamInfo(&info, client.js, host::forwarding::kStreamName, nullptr, nullptr) !=
      NATS_OK)
    return -1;
  // The count is copied out before the info, which the caller owns, is destroyed.
  const int64_t count = static_cast<int64_t>(info->State.Msgs);
  jsStreamInfo_Destroy(info);
  return count;
}

bool JetStreamAnswers(const std::vector<std::string>& urls) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  std::string error;
  bool ok = host::forwarding::Connect(ReaderSettings(urls), "fleet test", &nc, &error) &&
            host::forwarding::OpenJetStream(nc, 1000, nullptr, nullptr, &js, &error);
  jsAccountInfo* info = nullptr;
  // Asks about the account and not about a stream, so it can succeed before the fleet's stream has
  // been made.
  ok = ok && js_GetAccountInfo(&info, js, nullptr, nullptr) == NATS_OK;
  jsAccountInfo_Destroy(info);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return ok;
}

std::string StreamLeader(const std::vector<std::string>& urls) {
  Client client(urls);
  if (client.js == nullptr) return "";
  jsStreamInfo* info = nullptr;
  if (js_GetStreamInfo(&info, client.js, host::forwarding::kStreamName, nullptr, nullptr) !=
      NATS_OK)
    return "";
  // The server may send no cluster part or no leader, for instance during an election; both give
  // the empty string, the same as a failed request.
  std::string leader =
      info->Cluster != nullptr && info->Cluster->Leader != nullptr ? info->Cluster->Leader : "";
  jsStreamInfo_Destroy(info);
  return leader;
}

std::vector<StreamMessage> ReadStream(const std::vector<std::string>& urls) {
  std::vector<StreamMessage> messages;
  // A cluster that lost a node may answer late or not at all for a while.
  int64_t count = -1;
  // The count is taken once, before reading, and is the target of the loop below. Messages
  // published later may be included but are not waited for, so the publishers should be done by
  // now.
  WaitFor(std::chrono::seconds(60), [&] { return (count = StreamCount(urls)) >= 0; });
  Client client(urls);
  if (client.js == nullptr || count < 0) {
    ADD_FAILURE() << "cannot read the stream";
    return messages;
  }
  jsSubOptions options;
  jsSubOptions_Init(&options);
  options.Stream = host::forwarding::kStreamName;
  // Nothing is acknowledged, so reading causes no redelivery, which would look like a message
  // stored twice.
  options.Config.AckPolicy = js_AckNone;
  options.Config.DeliverPolicy = js_DeliverAll;
  // Gives each call a consumer name of its own, such as fleet-test-4711-1 and then
  // fleet-test-4711-2. A reused durable would continue after the messages it had already
  // delivered, not at the start.
  static int serial = 0;
  const std::string durable =
      "fleet-test-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  natsSubscription* sub = nullptr;
  // After a node was lost the cluster may still be electing the leaders
  // that make consumers.
  natsStatus s = NATS_OK;
  WaitFor(std::chrono::seconds(30), [&] {
    s = js_PullSubscribe(&sub, client.js, "halvex.>", durable.c_str(), nullptr, &options, nullptr);
    return s == NATS_OK;
  });
  if (s != NATS_OK) {
    ADD_FAILURE() << "cannot subscribe to the stream: " << host::forwarding::StatusText(s);
    return messages;
  }
  // Ends when every message is read, or when no fetch brought any for 30 s.
  auto progress = std::chrono::steady_clock::now();
  // Each fetch asks for up to 1000 messages and waits up to 500 ms, so a count of 2500 takes at
  // least three. Giving up after 30 s is no failure here: the caller gets a short list, and
  // StreamHoldsExactly names the host whose rows are missing.
  while (static_cast<int64_t>(messages.size()) < count &&
         std::chrono::steady_clock::now() - progress < std::chrono::seconds(30)) {
    natsMsgList list{nullptr, 0};
    // A fetch that brings nothing leaves `progress` alone, so repeated timeouts add up to the 30 s
    // limit.
    if (natsSubscription_Fetch(&list, sub, 1000, 500, nullptr) != NATS_OK) continue;
    progress = std::chrono::steady_clock::now();
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* msg = list.Msgs[i];
      const char* id = nullptr;
      natsMsgHeader_Get(msg, "Nats-Msg-Id", &id);
      // Subject, id and body are copied into strings here, because the pointers lead into messages
      // that natsMsgList_Destroy frees. A message without the header gets an empty id, which later
      // fails the id comparison.
      messages.push_back({natsMsg_GetSubject(msg), id != nullptr ? id : "",
                          std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg))});
    }
    natsMsgList_Destroy(&list);
  }
  // The consumer was the test's; it goes with the reading.
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  return messages;
}

::testing::AssertionResult StreamHoldsExactly(
    const std::vector<StreamMessage>& messages,
    const std::map<std::string, std::vector<RecordedRow>>& rows_by_host, bool in_seq_order) {
  // A decoded message; `index` keeps its place in the stream through the sort, to find the
  // original and to name it in a failure.
  struct Parsed {
    size_t index;  // in the stream
    std::string host_id;
    host::Table table;
    std::vector<host::Value> values;
  };
  std::vector<Parsed> parsed;
  for (size_t m = 0; m < messages.size(); ++m) {
    // The table given here is only an initial value; ParseMessageBody fills in the one from the
    // body.
    Parsed p{m, "", host::Table::kWebEvents, {}};
    if (!host::forwarding::ParseMessageBody(messages[m].body, &p.host_id, &p.table, &p.values))
      return ::testing::AssertionFailure()
             << "message " << m << " unreadable: " << messages[m].body;
    parsed.push_back(std::move(p));
  }
  if (!in_seq_order) {
    // Orders by host and then by seq, which is values[0]. A stretch sent late, such as 1, 2, 5, 3,
    // 4, becomes 1 to 5 and passes, while a duplicate ends up beside its twin and is still found
    // below.
    std::stable_sort(parsed.begin(), parsed.end(), [](const Parsed& a, const Parsed& b) {
      return a.host_id != b.host_id ? a.host_id < b.host_id
                                    : a.values[0].integer < b.values[0].integer;
    });
  }
  std::map<std::string, size_t> next;  // per host: index of the row expected next
  for (const Parsed& p : parsed) {
    const size_t m = p.index;
    const StreamMessage& message = messages[m];
    const std::string& host_id = p.host_id;
    const host::Table table = p.table;
    const std::vector<host::Value>& values = p.values;
    auto rows = rows_by_host.find(host_id);
    if (rows == rows_by_host.end())
      return ::testing::AssertionFailure() << "message " << m << " of unknown host " << host_id;
    // A host seen for the first time starts at 0, and the reference lets the increment at the end
    // of the loop move this host's position.
    size_t& index = next[host_id];
    if (index >= rows->second.size())
      return ::testing::AssertionFailure()
             << "message " << m << " (" << message.id << ") after every row of " << host_id;
    const RecordedRow& row = rows->second[index];
    // Compares with the next local row, not with the previous seq plus one, so gaps in the local
    // seqs are allowed. With local rows 4, 6 and 7 and row 6 expected, a 4 means sent twice and a
    // 7 means that 6 was lost.
    if (values[0].integer != row.seq)
      return ::testing::AssertionFailure()
             << "message " << m << " of " << host_id << " is seq " << values[0].integer
             << ", expected " << row.seq << (values[0].integer < row.seq ? " (twice)" : " (lost)");
    if (message.id != host::forwarding::MessageIdOf(host_id, row.seq) ||
        message.subject != host::forwarding::SubjectOf(host_id, row.table) || table != row.table)
      return ::testing::AssertionFailure()
             << "message " << m << " has id " << message.id << " and subject " << message.subject;
    for (size_t c = 0; c < row.values.size(); ++c) {
      const host::Value& want = row.values[c];
      // The parsed values begin with the seq, which `row.values` does not hold, so column 0 of the
      // row is compared with values[1].
      const host::Value& got = values[c + 1];
      if (want.kind != got.kind || want.integer != got.integer || want.text != got.text)
        return ::testing::AssertionFailure() << "message " << m << " (" << message.id << ") column "
                                             << c << " differs: " << message.body;
    }
    ++index;
  }
  for (const auto& [host_id, rows] : rows_by_host) {
    // Finds what the loop above cannot: rows missing at a host's end, as in 8 of 10, and hosts
    // without a single message, for which next[] yields 0.
    if (next[host_id] != rows.size())
      return ::testing::AssertionFailure()
             << host_id << ": " << next[host_id] << " of " << rows.size() << " rows in the stream";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace fleet_test
