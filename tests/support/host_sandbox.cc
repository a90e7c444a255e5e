/*
 * Runs the host and its tools as real processes in a throwaway directory tree, feeds them input
 * and reads back what they did. A Sandbox supplies paths and environment, HostArgs turns it into a
 * command line, StartChild launches that with its output in numbered files, and WaitChild collects
 * the exit status and those files. WriteQueues delivers records and ReadDatabase returns the rows
 * that came of them. The queue names do not depend on the Sandbox, so separate sandboxes still
 * share the queues and RemoveQueues is what clears them between runs.
 */
#include "tests/support/host_sandbox.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <boost/interprocess/shared_memory_object.hpp>

#include "platform/code_page.h"
#include "platform/named_event.h"
#include "transport/queue_catalogue.h"
#include "transport/queue_writer.h"

namespace host_test {

namespace fs = std::filesystem;

// The paths below are built from this one, so it must stay first: constants in one source file are
// initialised in order of definition.
const std::string kBinaryDir = FILTER_LOG_BINARY_DIR;
const std::string kAgentHost = kBinaryDir + "/agent-host";
const std::string kIpdbBuild = kBinaryDir + "/tools/ipdb_build/ipdb-build";
const std::string kQueueWriter = kBinaryDir + "/tools/queue_writer/queue-writer";

void RemoveQueues() {
  for (const auto& queue : transport::kQueues) {
    // This removes the name only. A process that still has the block mapped keeps the old memory,
    // while the next one to open the name gets a new block, so stop the users of a queue first.
    boost::interprocess::shared_memory_object::remove(queue.name);
    platform::RemoveNamedEvent(queue.name);
  }
}

Sandbox::Sandbox() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/filter_log_e2e_XXXXXX";
  root = mkdtemp(pattern);
  windir = root + "/win";
  app = root + "/app";
  work = root + "/work";
  db = root + "/agent.db";
  for (const std::string& dir : {windir + "/Temp", app + "/runlog", work + "/config/other"})
    fs::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // child can read it.
  std::ofstream(work + "/config/other/statistical.xml")
      << "<?xml version=\"1.0\"?>\n<config><packageNum>100</packageNum></config>\n";
  config = root + "/agent.toml";
  std::ofstream(config) << "";
}

Sandbox::~Sandbox() {
  // The error_code overload keeps remove_all from throwing on a failed removal, which in a
  // destructor would end the test process.
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

std::vector<std::pair<std::string, std::string>> Sandbox::env() const {
  return {{"HALVEX_WINDIR", windir}, {"HALVEX_APPPATH", app}, {"TZ", "UTC"}};
}

Child StartChild(const std::vector<std::string>& argv,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 const std::string& dir, const std::string& input) {
  // Numbers the runs so that several children can share one directory without overwriting each
  // other's files. It is a plain int, so start children from one thread at a time.
  static int serial = 0;
  Child child;
  child.name = argv.empty() ? "" : argv[0];
  child.base = dir + "/run" + std::to_string(++serial);
  const std::string& base = child.base;
  // Written and closed before the fork, so the child finds the whole input followed by end of
  // file.
  if (!input.empty()) std::ofstream(base + ".in", std::ios::binary) << input;
  child.pid = fork();
  if (child.pid == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    int in = open(input.empty() ? "/dev/null" : (base + ".in").c_str(), O_RDONLY);
    int out = open((base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    // Output goes to files because nobody reads it until the child has ended; with a pipe, a child
    // that writes a lot would block once the pipe was full.
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a usable path. It returns only on failure,
    // which the parent then sees as exit status 127.
    execv(args[0], args.data());
    // _exit skips the exit handlers and stream buffers copied from the test process, which must
    // not run or be flushed twice.
    _exit(127);
  }
  return child;
}

// Polls instead of blocking so that the deadline can be checked. Call it once per child: after the
// child is reaped, waitpid no longer returns its pid.
Outcome WaitChild(const Child& child) {
  Outcome outcome;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child.pid, SIGKILL);
      // Blocks until the killed child is reaped, so no zombie stays behind. The status now tells
      // of a signal, which leaves outcome.status at -1.
      waitpid(child.pid, &status, 0);
      ADD_FAILURE() << child.name << " did not end";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  outcome.out = ReadFile(child.base + ".out");
  outcome.err = ReadFile(child.base + ".err");
  return outcome;
}

Outcome RunChild(const std::vector<std::string>& argv,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 const std::string& dir, const std::string& input) {
  return WaitChild(StartChild(argv, env, dir, input));
}

bool WriteQueues(const Sandbox& box, const std::vector<std::string>& web,
                 const std::vector<std::string>& login,
                 const std::vector<std::string>& collection) {
  // The environment is changed in a child because the install path is read once per process; the
  // test's own environment stays as it was.
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [name, value] : box.env()) setenv(name.c_str(), value.c_str(), 1);
    // Must be in the order of transport::kQueues, since the same index picks the queue and its
    // records.
    const std::vector<std::string>* records[] = {&web, &login, &collection};
    for (size_t q = 0; q < 3; ++q) {
      const transport::QueueDescription& queue = transport::kQueues[q];
      transport::CQueueWriter writer;
      std::string error;
      // The exit code tells step and queue apart: 10 to 12 for a failed open, 20 to 22 for a
      // failed append, so 21 is an append to the second queue. The caller gets just false.
      if (!writer.Open(queue.name, queue.block_size, transport::LockDirectory(queue.lock_directory),
                       &error))
        _exit(10 + static_cast<int>(q));
      for (const std::string& record : *records[q])
        if (writer.Append(record) != transport::AppendResult::kOk) _exit(20 + static_cast<int>(q));
      // Signalled once after the whole batch, and also when a queue got no records.
      writer.Signal();
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<DbRow> ReadDatabase(const std::string& path) {
  std::vector<DbRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    // SQLite usually hands out a handle even when opening fails, and it has to be closed as well.
    sqlite3_close(db);
    return rows;
  }
  for (const char* table : {"web_events", "login_events", "warnings", "cloud_events", "url_samples",
                            "ip_controls", "run_log", "config_queries"}) {
    sqlite3_stmt* stmt = nullptr;
    std::string sql = std::string("SELECT * FROM ") + table;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "no table " << table;
      continue;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      DbRow row;
      row.table = table;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const std::string name = sqlite3_column_name(stmt, i);
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_INTEGER:
            row.number[name] = sqlite3_column_int64(stmt, i);
            break;
          case SQLITE_BLOB: {
            const void* b = sqlite3_column_blob(stmt, i);
            // SQLite returns a null pointer for a zero-length blob, which becomes an empty string
            // here.
            row.text[name] =
                b ? std::string(static_cast<const char*>(b), sqlite3_column_bytes(stmt, i)) : "";
            break;
          }
          case SQLITE_NULL:
            // NULL has a map of its own, so it can be told from 0 and from an empty text.
            row.null[name] = true;
            break;
          default:
            ADD_FAILURE() << table << "." << name << " is neither BLOB, INTEGER nor NULL";
        }
      }
      row.seq = row.number["seq"];
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  // Rows were gathered table by table; sorting by seq restores the order across tables.
  std::sort(rows.begin(), rows.end(), [](const DbRow& a, const DbRow& b) { return a.seq < b.seq; });
  return rows;
}

// The pointers lead into `rows`, so that vector must outlive the result and stay unchanged; do not
// pass a temporary.
std::vector<const DbRow*> RowsOf(const std::vector<DbRow>& rows, const std::string& table) {
  std::vector<const DbRow*> out;
  for (const DbRow& row : rows)
    if (row.table == table) out.push_back(&row);
  return out;
}

KillOnExit::~KillOnExit() {
  // The test matters: kill with -1 would signal every process it may reach, and with 0 the whole
  // process group.
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

namespace {

// Whether a listener could bind 127.0.0.1:`port` now.
bool Bindable(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR is left unset, so a port with old connections still in TIME_WAIT counts as taken
  // too.
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// The first port the kernel hands out by itself (ip_local_port_range).
int FirstKernelPort() {
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return file >> low && low > 0 ? low : 32768;
}

}  // namespace

int FreePort() {
  // A port the kernel picks (bind to port 0, a connection's own end) can go
  // to any connection before the test's server binds it, and one test's
  // pick to another's. So the port comes from below the kernel's range,
  // and this process holds it with a lock file that every test's FreePort
  // respects, until it ends.
  constexpr int kFirst = 10000;
  const int last = FirstKernelPort() - 1;
  const std::string dir = "/tmp/halvex-test-ports";
  // The umask may have cut the mode given to mkdir, so the creator sets it again; other users'
  // tests need to create lock files here as well.
  if (::mkdir(dir.c_str(), 01777) == 0) ::chmod(dir.c_str(), 01777);
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  for (int attempt = 0; last > kFirst && attempt < 5000; ++attempt) {
    // With last = 32767 the modulus is 22768, which gives ports 10000 to 32767, both ends
    // included.
    const int port = kFirst + static_cast<int>(pick() % static_cast<unsigned>(last - kFirst + 1));
    const std::string path = dir + "/" + std::to_string(port);
    // Without O_CLOEXEC a started child would inherit the descriptor and keep the lock after this
    // process has ended.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) continue;
    // flock also conflicts between two opens in one process, so a second call here cannot return
    // the same port. Bindable then rules out ports held by programs that know nothing of the lock
    // files.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !Bindable(port)) {
      close(fd);
      continue;
    }
    return port;  // `fd` stays open: the lock lasts as long as this process
  }
  return 0;
}

std::string ScrapeMetrics(int port, const std::string& host) {
  return HttpGet(port, "/metrics", host);
}

std::string HttpGet(int port, const std::string& path, const std::string& host) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Takes a dotted IPv4 address only; names are not resolved.
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  std::string reply;
  timeval timeout{5, 0};
  // Limits each read to five seconds. When a server goes silent, the loop ends and what has
  // arrived so far is used.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // HTTP/1.0 with Connection: close lets the end of the stream mark the end of the body, so no
    // length or chunk parsing is needed.
    const std::string request =
        "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[8192];
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) reply.append(buffer, n);
    }
  }
  close(fd);
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

double MetricSample(const std::string& text, const std::string& name_and_labels) {
  // The newline and the space force a whole match: a_total is found neither inside data_total nor
  // as the start of a_total_max.
  const size_t at = text.find("\n" + name_and_labels + " ");
  if (at == std::string::npos) return -1;
  // The 2 skips the newline and the space: a match at 10 with a name of 5 characters puts the
  // value at 17.
  return std::strtod(text.c_str() + at + name_and_labels.size() + 2, nullptr);
}

std::string WebRecord(int i) {
  return "{\"localTimestamp\":1766400000,\"result\":1,\"ip\":\"203.0.113.7\",\"http\":{"
         "\"host\":\"shop.example.com\",\"url\":\"/r" +
         std::to_string(i) +
         "\",\"queryString\":\"a=1\",\"type\":9,\"method\":\"GET\",\"userAgent\":\"ua\"}}";
}

bool BuildLocationTables(const Sandbox& box) {
  static const char kLocationTable[] =
      "# first last location\n"
      "203.0.113.0 203.0.113.255 美国 加利福尼亚 洛杉矶\n"
      "192.0.2.0 192.0.2.255 中国 北京 北京 联通\n";
  // The table goes in through standard input, so no source file is left among the tables.
  Outcome built =
      RunChild({kIpdbBuild, "-o", box.work + "/config/other", "-"}, {}, box.root, kLocationTable);
  EXPECT_EQ(built.status, 0) << built.err;
  return built.status == 0;
}

std::vector<std::string> HostArgs(const Sandbox& box, std::vector<std::string> more) {
  // Its own config file and run directory: a real host's (and its instance
  // lock) are elsewhere.
  std::vector<std::string> args = {kAgentHost,        "--install-dir", box.app,   "--work-dir",
                                   box.work,          "--db",          box.db,    "--run-dir",
                                   box.root + "/run", "--config",      box.config};
  // No metrics endpoint on the fixed default port unless the test asks for
  // one (on a port of its own).
  if (std::find(more.begin(), more.end(), "--metrics-listen") == more.end())
    args.insert(args.end(), {"--metrics-listen", ""});
  // The test's own arguments come last, after the sandbox's. The search above compares whole
  // arguments, so the option and its value must be two separate entries.
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

}  // namespace host_test
