/*
 * Serves registered paths over HTTP with libmicrohttpd and enforces a deadline on reading each
 * request. CHttpServer keeps the routes and owns a CDaemon while it serves; the library's threads
 * call Access, which finds the route, runs the handler and queues its answer. Notify and Completed
 * keep a table of open connections and their deadlines, and the reaper thread shuts down the
 * sockets that run past theirs. One mutex guards that table, while the routes are read without a
 * lock and so must be registered before Start.
 */
#include "host/monitor/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "platform/cond_var.h"
#include "platform/mutex.h"
#include "service/log.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// "ADDR:PORT" or "[ADDR6]:PORT" into a socket address.
bool ParseListen(const std::string& listen, sockaddr_storage* out, socklen_t* len,
                 std::string* error) {
  // The text is split first and the address checked last. Only numeric addresses pass, since
  // inet_pton resolves no host names.
  std::string host;
  std::string port;
  if (!listen.empty() && listen[0] == '[') {
    const size_t close = listen.find(']');
    if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':') {
      *error = "not ADDR:PORT: " + listen;
      return false;
    }
    // In "[ADDR6]:80" the bracket closes at index 6: the host is the 5 characters from index 1,
    // the port starts at index 8.
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    // The last colon separates the port, so any earlier ones stay in the host part.
    const size_t colon = listen.rfind(':');
    if (colon == std::string::npos) {
      *error = "not ADDR:PORT: " + listen;
      return false;
    }
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
  }
  char* end = nullptr;
  const unsigned long number = std::strtoul(port.c_str(), &end, 10);
  // The empty port needs its own test: strtoul would turn it into 0, which asks for any free port.
  // "80x" fails because `end` stops at the x, 65536 because it exceeds the range.
  if (port.empty() || *end != '\0' || number > 65535) {
    *error = "not a port: " + port;
    return false;
  }
  // Clears the fields not set below, such as the IPv6 scope and flow label.
  std::memset(out, 0, sizeof(*out));
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(number));
    *len = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(number));
    *len = sizeof(sockaddr_in6);
    return true;
  }
  *error = "not an address: " + host;
  return false;
}

// Returns the numeric address without the port; empty when the library has no address or it is of
// another family.
std::string PeerOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
              sizeof(text));
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof(text));
  }
  return text;
}

// Called by the library for each query argument. A key without a value ("?a") arrives with a null
// value and is stored as an empty string; MHD_YES continues the iteration.
MHD_Result AddArgument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  if (key != nullptr)
    (*static_cast<std::map<std::string, std::string>*>(cls))[key] = value != nullptr ? value : "";
  return MHD_YES;
}

void LogLibrary(void*, const char* format, va_list args) {
  char text[512];
  // A message longer than 511 characters is cut, still terminated. The trailing line ends are then
  // removed, as each message is logged as one entry.
  std::vsnprintf(text, sizeof(text), format, args);
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
  service::Log(service::LogLevel::kDebug, "http: %s", text);
}

// Turns an answer into a library response and queues it. The body is copied because `answer`
// belongs to the caller and may be gone before the last byte is sent.
MHD_Result Queue(MHD_Connection* connection, const HttpResponse& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  // MHD_NO, passed on by Access, makes the library close the connection.
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", answer.content_type.c_str());
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  for (const auto& [name, value] : answer.headers)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  // Gives up only this function's reference; a queued response is kept by the library until it is
  // sent.
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

// The library's daemon with the request deadline beside it. The library
// only knows an idle timeout, which a client that sends a byte now and then
// never reaches; the reaper thread shuts down the socket of a connection
// whose request is not complete by its deadline, and the library then
// closes it as a connection its peer ended.
class CHttpServer::CDaemon {
 public:
  // The reaper starts at once but sleeps, since pending_ stays empty until Start lets connections
  // in.
  CDaemon(const std::map<std::string, HttpHandler>* routes, const HttpLimits& limits)
      : routes_(routes), limits_(limits), reaper_([this] { Reap(); }) {}

  ~CDaemon() {
    // The library goes first: its callbacks lock mu_ and change pending_, so both must outlive its
    // threads.
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);  // no callback after this
    {
      platform::MutexLock lock(&mu_);
      // Set under the lock, so that the reaper cannot test the flag, miss the wake-up and then
      // sleep for good.
      stopping_ = true;
    }
    wake_.NotifyAll();
    reaper_.join();
  }

  // Called once, before the object is shared. On failure daemon_ stays null and the destructor has
  // only the reaper to end.
  bool Start(const sockaddr_storage& address, std::string* error) {
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
    if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    // The logger first: it takes the library's complaints about the options
    // after it. One event loop is the daemon's own thread, not a pool.
    daemon_ = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &CDaemon::Access, this, MHD_OPTION_EXTERNAL_LOGGER, &LogLibrary,
        nullptr, MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_THREAD_POOL_SIZE,
        limits_.threads > 1 ? limits_.threads : 0u, MHD_OPTION_CONNECTION_TIMEOUT,
        limits_.idle_seconds, MHD_OPTION_PER_IP_CONNECTION_LIMIT, limits_.per_peer,
        MHD_OPTION_CONNECTION_LIMIT, limits_.connections, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        limits_.request_bytes, MHD_OPTION_NOTIFY_CONNECTION, &CDaemon::Notify, this,
        MHD_OPTION_NOTIFY_COMPLETED, &CDaemon::Completed, this, MHD_OPTION_END);
    if (daemon_ == nullptr) {
      *error = std::strerror(errno != 0 ? errno : EINVAL);
      return false;
    }
    return true;
  }

  // Asks the library rather than the configured address, so that a listener opened on port 0
  // reports the port it really got.
  int port() const {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    return info != nullptr ? info->port : 0;
  }

 private:
  struct Pending {
    // The socket belongs to the library, and is only shut down here, not closed; -1 when the
    // library did not give it.
    int fd = -1;
    Clock::time_point deadline;
    bool reading = true;  // a request is being read; the deadline applies
  };

  // Called by the library when a connection opens and when it closes, so pending_ has an entry for
  // just that span.
  static void Notify(void* cls, MHD_Connection* connection, void**,
                     MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<CDaemon*>(cls);
    platform::MutexLock lock(&self->mu_);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      Pending pending;
      pending.fd = info != nullptr ? info->connect_fd : -1;
      // The clock starts at accept, before a byte is read, so a client that connects and stays
      // silent is covered too.
      pending.deadline = Clock::now() + std::chrono::seconds(self->limits_.request_seconds);
      self->pending_[connection] = pending;
      // The reaper may be asleep without a time limit and must take the new deadline into account.
      self->wake_.NotifyAll();
    } else {
      // The library closes the socket after this returns: the reaper, which
      // shuts sockets down under the same lock, never touches a reused one.
      self->pending_.erase(connection);
    }
  }

  // A request was answered: a kept-alive connection's next request gets a
  // deadline of its own.
  static void Completed(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    auto* self = static_cast<CDaemon*>(cls);
    platform::MutexLock lock(&self->mu_);
    const auto it = self->pending_.find(connection);
    if (it == self->pending_.end()) return;
    it->second.reading = true;
    // The time counts from the end of the last request, so a kept-alive connection that sends
    // nothing more is also shut down after `request_seconds`.
    it->second.deadline = Clock::now() + std::chrono::seconds(self->limits_.request_seconds);
    self->wake_.NotifyAll();
  }

  // Called by the library once the request's headers are read; whichever branch is taken, one
  // answer is queued.
  static MHD_Result Access(void* cls, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char*, size_t* upload_size,
                           void** request_context) {
    auto* self = static_cast<CDaemon*>(cls);
    {
      platform::MutexLock lock(&self->mu_);
      const auto it = self->pending_.find(connection);
      // The deadline covers reading only: from here the reaper leaves the connection alone,
      // however long the handler takes.
      if (it != self->pending_.end()) it->second.reading = false;
    }
    // GET carries no body; anything uploaded is refused below.
    if (*request_context == nullptr) *request_context = self;
    HttpResponse answer;
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
      answer.status = MHD_HTTP_METHOD_NOT_ALLOWED;
      answer.body = "only GET\n";
      answer.headers.emplace_back("Allow", "GET, HEAD");
      *upload_size = 0;
      return Queue(connection, answer);
    }
    // An exact match on the path without its query: a route "/a" does not answer "/a/".
    const auto route = self->routes_->find(url);
    if (route == self->routes_->end()) {
      answer.status = MHD_HTTP_NOT_FOUND;
      answer.body = "not found\n";
      return Queue(connection, answer);
    }
    HttpRequest request;
    request.path = url;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &AddArgument, &request.query);
    const char* authorization =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    // The lookup gives null when the header is absent, and a std::string must not be assigned from
    // null.
    if (authorization != nullptr) request.authorization = authorization;
    request.peer = PeerOf(connection);
    try {
      // Runs without mu_ held, so a slow handler delays neither the reaper nor the other event
      // loops.
      answer = route->second(request);
    } catch (const std::exception& e) {
      // The exception must not unwind into the library's C code, so it becomes a 500 answer,
      // started afresh.
      answer = HttpResponse();
      answer.status = MHD_HTTP_INTERNAL_SERVER_ERROR;
      answer.body = std::string("internal error: ") + e.what() + "\n";
    }
    return Queue(connection, answer);
  }

  // Each round shuts down what is overdue and finds the earliest deadline left. With deadlines at
  // 10 s and 12 s and the time at 11 s, the first socket is shut down and the thread sleeps until
  // 12 s.
  void Reap() {
    platform::MutexLock lock(&mu_);
    while (!stopping_) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      for (auto& [connection, pending] : pending_) {
        if (!pending.reading || pending.fd < 0) continue;
        if (pending.deadline <= now) {
          // Shutting down leaves the descriptor open, so its number cannot be reused while the
          // library still holds it. The library sees the end of the stream and closes the
          // connection itself.
          shutdown(pending.fd, SHUT_RDWR);
          pending.reading = false;  // once; the library closes it next
        } else if (pending.deadline < next) {
          next = pending.deadline;
        }
      }
      // Asleep while no request is being read: an idle host does not wake.
      if (next == Clock::time_point::max()) {
        wake_.Wait(&mu_);
      } else {
        // Waking early is harmless: the loop computes everything again from pending_.
        wake_.WaitUntil(&mu_, next);
      }
    }
  }

  // Points into the owning CHttpServer, which must outlive this object.
  const std::map<std::string, HttpHandler>* routes_;
  const HttpLimits limits_;
  MHD_Daemon* daemon_ = nullptr;
  platform::Mutex mu_;
  platform::CondVar wake_;  // a deadline came or went, or stopping
  std::unordered_map<MHD_Connection*, Pending> pending_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread reaper_;  // last: starts once the rest is made
};

CHttpServer::CHttpServer() = default;

// Ends the library's threads while routes_, which they read, still exists.
CHttpServer::~CHttpServer() { Stop(); }

void CHttpServer::Route(std::string path, HttpHandler handler) {
  routes_[std::move(path)] = std::move(handler);
}

bool CHttpServer::Start(const std::string& listen, const HttpLimits& limits, std::string* error) {
  // Ends a previous run first, which frees its port for binding again.
  Stop();
  sockaddr_storage address{};
  socklen_t length = 0;
  std::string why;
  if (!ParseListen(listen, &address, &length, &why)) {
    *error = "cannot serve on " + listen + ": " + why;
    return false;
  }
  auto daemon = std::make_unique<CDaemon>(&routes_, limits);
  if (!daemon->Start(address, &why)) {
    *error = "cannot serve on " + listen + ": " + why;
    return false;
  }
  // Stored only after a successful start, so a failed one leaves daemon_ null and port() at 0.
  daemon_ = std::move(daemon);
  return true;
}

// The CDaemon destructor does the work and returns once its threads have ended; without a daemon
// this does nothing.
void CHttpServer::Stop() { daemon_.reset(); }

int CHttpServer::port() const { return daemon_ ? daemon_->port() : 0; }

}  // namespace host
