// The host's HTTP listener (metrics, and whatever else registers a route):
// GET only, exact paths, answers built in memory. It is event-driven
// (libmicrohttpd with epoll on a small pool of threads), so a client that
// sends its request slowly holds one socket, never a thread: a scrape is
// answered while such clients wait. Every connection has a deadline for its
// whole request (not only between two reads), a peer has a cap on open
// connections, and a request larger than the connection's buffer is refused.
//
// Thread safety: Route before Start, from one thread; Start and Stop from the
// main thread. Handlers run on the server's threads, several at once, and
// must be safe for that. Failure: Start returns false with the reason
// (address taken, not an address, the library refused).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace host {

struct HttpRequest {
  std::string path;                          // without the query
  std::map<std::string, std::string> query;  // decoded arguments; the last value of a repeated one
  std::string authorization;                 // the Authorization header, "" when absent
  std::string peer;                          // the client's address, without its port
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // added after the defaults
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct HttpLimits {
  unsigned request_seconds = 3;  // from accept to the whole request read
  unsigned idle_seconds = 3;     // between two reads or writes
  unsigned per_peer = 8;         // open connections of one address
  unsigned connections = 128;    // open connections in all
  unsigned threads = 2;          // the event loops
  size_t request_bytes = 16384;  // request line and headers
};

class CHttpServer {
 public:
  CHttpServer();
  ~CHttpServer();  // Stop()
  CHttpServer(const CHttpServer&) = delete;
  CHttpServer& operator=(const CHttpServer&) = delete;

  // Answers GET `path` with `handler`. Another path is 404, another method
  // 405. REQUIRES: not started.
  void Route(std::string path, HttpHandler handler);

  // Listens on `listen` ("ADDR:PORT", "[ADDR6]:PORT"; port 0: any free one).
  bool Start(const std::string& listen, const HttpLimits& limits, std::string* error);
  // Closes the listener and every connection; returns when no handler runs.
  void Stop();

  // The port bound; 0 when not serving.
  int port() const;

  class CDaemon;

 private:
  std::map<std::string, HttpHandler> routes_;
  std::unique_ptr<CDaemon> daemon_;
};

}  // namespace host
