/*
 * Builds a private server and client network by running the ip tool, then opens TCP connections
 * across it and reports whether they got through. Programs run in a forked child that enters the
 * namespace before exec, while the sockets of this process are made on short-lived threads inside
 * it, so the caller's own namespace never changes. The constructor goes from namespaces to links
 * to listener to acceptor process and stops at the first failure, leaving its message in error_.
 * The destructor stops the acceptor before it deletes the namespaces.
 */
#include "tests/e2e/network_pair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace e2e_test {

namespace {

// Enters `ns` on the calling thread. False when it cannot.
bool Enter(const std::string& ns) {
  // `ip netns add` leaves a file of this name under /run/netns, and setns takes a descriptor of
  // it. Once the thread has joined, the descriptor is no longer needed.
  const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// Runs `body` on a thread of its own inside `ns` (a namespace belongs to the
// thread that entered it; the test's main thread stays where it is).
void OnThreadIn(const std::string& ns, const std::function<void()>& body) {
  // When the namespace cannot be entered, body is skipped without a report, so callers set their
  // failure value beforehand: port_ 0, connected false, an empty response.
  std::thread worker([&] {
    if (Enter(ns)) body();
  });
  worker.join();
}

// The child never returns from here: it becomes the program or exits with 126 (namespace not
// entered) or 127 (exec failed). The parent gets the pid, or -1 when fork failed.
pid_t Spawn(const std::string& ns, const std::vector<std::string>& argv, const std::string& out,
            const std::string& err) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (!ns.empty() && !Enter(ns)) _exit(126);
  const int null = open("/dev/null", O_RDWR);
  // Appending lets a restarted program add to the log of its earlier run. An empty `err` shares
  // the descriptor of `out`, which keeps both streams in order in one file.
  const int o = out.empty() ? null : open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int e = err.empty() ? o : open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  dup2(null, 0);
  dup2(o, 1);
  dup2(e, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

}  // namespace

int NetworkPair::Run(const std::string& ns, const std::vector<std::string>& argv,
                     const std::string& log) {
  const pid_t pid = Spawn(ns, argv, log, "");
  int status = 0;
  // A program that could not be executed shows up as 127, not as -1.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t NetworkPair::Start(const std::string& ns, const std::vector<std::string>& argv,
                         const std::string& out, const std::string& err) {
  return Spawn(ns, argv, out, err);
}

NetworkPair::NetworkPair() {
  // The process id separates test processes and the serial separates pairs within one: process
  // 4321 makes hxsrv_4321_0, then hxsrv_4321_1.
  static std::atomic<int> serial{0};
  const std::string tag = std::to_string(getpid()) + "_" + std::to_string(serial++);
  server_ = "hxsrv_" + tag;
  client_ = "hxcli_" + tag;
  // The order matters: the link needs both namespaces, the addresses need the link, and the client
  // address added first becomes the primary one.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", server_},
      {"ip", "netns", "add", client_},
      // Made inside the namespaces: the names never meet another test's.
      {"ip", "-n", server_, "link", "add", "hxs", "type", "veth", "peer", "name", "hxc", "netns",
       client_},
      {"ip", "-n", server_, "addr", "add", std::string(kServerAddress) + "/24", "dev", "hxs"},
      {"ip", "-n", client_, "addr", "add", std::string(kClientAddress) + "/24", "dev", "hxc"},
      {"ip", "-n", client_, "addr", "add", std::string(kSecondClientAddress) + "/24", "dev", "hxc"},
      {"ip", "-n", client_, "addr", "add", std::string(kThirdClientAddress) + "/24", "dev", "hxc"},
      {"ip", "-n", server_, "link", "set", "hxs", "up"},
      {"ip", "-n", client_, "link", "set", "hxc", "up"},
      {"ip", "-n", server_, "link", "set", "lo", "up"},
      {"ip", "-n", client_, "link", "set", "lo", "up"},
  };
  for (const auto& step : steps) {
    if (Run("", step) != 0) {
      std::string line;
      for (const std::string& a : step) line += a + " ";
      error_ = "cannot make the test's network namespaces (root and iproute2 needed): " + line +
               "failed";
      return;
    }
  }
  // The listener, made inside the server namespace; its socket stays there.
  OnThreadIn(server_, [&] {
    // The zeroed address means every local address and port 0, so the kernel picks a free port and
    // getsockname reads it back. port_ stays 0 unless all steps succeed.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t length = sizeof any;
    if (listener_ >= 0 && bind(listener_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        listen(listener_, 128) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&any), &length) == 0)
      port_ = ntohs(any.sin_port);
  });
  if (port_ == 0) {
    error_ = std::string("cannot listen in the server namespace: ") + std::strerror(errno);
    return;
  }
  // A forked acceptor keeps the backlog empty; the pipe tells it to stop.
  if (pipe(stop_pipe_) != 0) {
    error_ = "pipe failed";
    return;
  }
  // The child inherits the listener, which belongs to the namespace it was created in, so it need
  // not enter that namespace itself.
  acceptor_ = fork();
  if (acceptor_ == 0) {
    // The read end reports a hang-up only when no copy of the write end is left open, so the child
    // must drop its own.
    close(stop_pipe_[1]);
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) _exit(1);
      if (fds[1].revents != 0) _exit(0);
      if (fds[0].revents & POLLIN) {
        const int c = accept(listener_, nullptr, nullptr);
        if (c >= 0) close(c);
      }
    }
  }
  close(stop_pipe_[0]);
  stop_pipe_[0] = -1;
}

NetworkPair::~NetworkPair() {
  if (acceptor_ > 0) {
    // Closing comes before waiting: the hang-up is what makes the acceptor exit.
    close(stop_pipe_[1]);
    int status = 0;
    waitpid(acceptor_, &status, 0);
  }
  if (listener_ >= 0) close(listener_);
  Run("", {"ip", "netns", "del", server_});
  Run("", {"ip", "netns", "del", client_});
}

bool NetworkPair::Connects(const std::string& source, int wait_ms) const {
  const bool loopback = source.compare(0, 4, "127.") == 0;
  bool connected = false;
  OnThreadIn(loopback ? server_ : client_, [&] {
    // Non-blocking, so that wait_ms bounds the attempt; dropped packets would otherwise leave
    // connect retrying for far longer.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    inet_pton(AF_INET, loopback ? "127.0.0.1" : kServerAddress, &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port_));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) {
      const int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (rc == 0) {
        connected = true;
      } else if (errno == EINPROGRESS) {
        pollfd p = {fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // Poll returns 0 on a timeout (dropped), but 1 for a refused connection too, so SO_ERROR
        // has to tell success from refusal.
        connected = poll(&p, 1, wait_ms) == 1 &&
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
      }
    }
    close(fd);
  });
  return connected;
}

int NetworkPair::HttpStatus(const std::string& source, int port, const std::string& request) const {
  std::string response;
  OnThreadIn(source == kServerAddress ? server_ : client_, [&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    inet_pton(AF_INET, kServerAddress, &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    int error = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS)) {
      pollfd p = {fd, POLLOUT, 0};
      socklen_t length = sizeof error;
      if (poll(&p, 1, 1000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        error = -1;
    }
    // A short write counts as no answer, leaving the response empty and the result 0.
    if (error == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (;;) {
        pollfd p = {fd, POLLIN, 0};
        // The ten seconds start anew with each piece read. Reading ends when the peer closes, on
        // an error or after that silence, and what has arrived is still parsed.
        if (poll(&p, 1, 10000) != 1) break;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        response.append(buffer, static_cast<size_t>(n));
      }
    }
    close(fd);
  });
  // The prefix is nine characters long, so for "HTTP/1.1 403 Forbidden" atoi starts at "403" and
  // stops at the space. Any other version prefix gives 0.
  if (response.compare(0, 9, "HTTP/1.1 ") != 0) return 0;
  return std::atoi(response.c_str() + 9);
}

}  // namespace e2e_test
