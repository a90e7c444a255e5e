// Two network namespaces joined by a veth pair, for tests that need real
// packets between a server and its clients: the server namespace holds
// 10.201.0.1/24 on its end, the client namespace 10.201.0.2 (its primary
// address: programs that do not bind take it), 10.201.0.3 and 10.201.0.4 on
// the other; loopback is up in both. The names carry the process id, the
// veth pair is made inside the namespaces, and the destructor deletes both
// namespaces (and with them the pair and every nft table made inside).
//
// Main test thread; one pair per fixture.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e_test {

constexpr char kServerAddress[] = "10.201.0.1";
constexpr char kClientAddress[] = "10.201.0.2";
constexpr char kSecondClientAddress[] = "10.201.0.3";
constexpr char kThirdClientAddress[] = "10.201.0.4";

class NetworkPair {
 public:
  NetworkPair();
  ~NetworkPair();
  NetworkPair(const NetworkPair&) = delete;
  NetworkPair& operator=(const NetworkPair&) = delete;

  // False (with `error()`) when the namespaces could not be made: the tests
  // fail with that message.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& server() const { return server_; }
  const std::string& client() const { return client_; }

  // Runs argv inside namespace `ns` (forked child after setns), output to
  // `log` when not empty. Returns the exit status (-1 when it died).
  static int Run(const std::string& ns, const std::vector<std::string>& argv,
                 const std::string& log = "");
  // Starts argv inside `ns` with stdout and stderr to `out` and `err`.
  static pid_t Start(const std::string& ns, const std::vector<std::string>& argv,
                     const std::string& out, const std::string& err);

  // A TCP listener in the server namespace on a free port, accepting and
  // closing connections on its own thread until the pair goes.
  int port() const { return port_; }

  // A TCP connection from `source` (in the client namespace, or "127.0.0.x"
  // in the server namespace to its loopback) to the listener, given
  // `wait_ms` to complete. True when it was accepted. The default is long
  // enough for a loaded machine; a short wait suits a poll for a drop.
  bool Connects(const std::string& source, int wait_ms = 10000) const;

  // One HTTP request (the bytes of `request`) from `source` in the client
  // namespace (the server's own address: in the server namespace) to `port`
  // of the server address; the connection is given a
  // second to complete and the answer ten seconds (hang guards). Returns the
  // status code of the answer, 0 when there was none.
  int HttpStatus(const std::string& source, int port, const std::string& request) const;

 private:
  std::string server_, client_;
  std::string error_;
  int listener_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  pid_t acceptor_ = -1;
};

}  // namespace e2e_test
