#include "host/monitor/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace host {
namespace {

// A client socket to 127.0.0.1:`port`; reads give up after `timeout_s` so a
// server that never answers fails the test instead of hanging it.
int Connect(int port, int timeout_s = 60) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Send(int fd, const std::string& text) {
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the server sends until it closes (or the read times out).
std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof(buffer), 0)) > 0) out.append(buffer, n);
  return out;
}

std::string Get(int port, const std::string& target, const std::string& method = "GET",
                int timeout_s = 60) {
  const int fd = Connect(port, timeout_s);
  if (fd < 0) return "";
  Send(fd, method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer = ReadAll(fd);
  close(fd);
  return answer;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void Start(const HttpLimits& limits) {
    server_.Route("/echo", [](const HttpRequest& request) {
      HttpResponse answer;
      answer.body = "path=" + request.path + " peer=" + request.peer;
      for (const auto& [key, value] : request.query) answer.body += " " + key + "=" + value;
      return answer;
    });
    std::string error;
    ASSERT_TRUE(server_.Start("127.0.0.1:0", limits, &error)) << error;
    ASSERT_GT(server_.port(), 0);
  }

  CHttpServer server_;
};

TEST_F(HttpServerTest, RoutesAnswerAndEverythingElseIsRefused) {
  Start(HttpLimits());
  const int port = server_.port();
  struct Case {
    const char* method;
    const char* target;
    const char* status;
    const char* body;
  } cases[] = {
      {"GET", "/echo?since=12&q=a%20b", "HTTP/1.1 200", "path=/echo peer=127.0.0.1 q=a b since=12"},
      {"GET", "/elsewhere", "HTTP/1.1 404", "not found"},
      {"POST", "/echo", "HTTP/1.1 405", "only GET"},
      {"DELETE", "/echo", "HTTP/1.1 405", "only GET"},
  };
  for (const Case& c : cases) {
    const std::string answer = Get(port, c.target, c.method);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.method << " " << c.target << ": " << answer;
    EXPECT_NE(answer.find(c.body), std::string::npos) << c.method << " " << c.target;
  }
  const std::string ok = Get(port, "/echo");
  EXPECT_NE(ok.find("X-Content-Type-Options: nosniff"), std::string::npos) << ok;
}

// Clients that send their request a byte at a time hold sockets, not the
// server: a request made while they wait is answered.
TEST_F(HttpServerTest, SlowClientsDoNotDelayOthers) {
  HttpLimits limits;
  limits.request_seconds = 3600;  // the slow ones stay for the whole test
  limits.idle_seconds = 3600;
  limits.threads = 1;  // one event loop: a thread per client would starve here
  Start(limits);
  std::vector<int> slow;
  for (int i = 0; i < 4; ++i) {
    const int fd = Connect(server_.port());
    ASSERT_GE(fd, 0);
    Send(fd, "GET /echo HTTP/1.1\r\nHost: x\r\nX-Slow: 1\r\n");  // never ends its headers
    slow.push_back(fd);
  }
  // 20 s: far beyond a local answer, well below the hold of the slow ones.
  const std::string answer = Get(server_.port(), "/echo", "GET", 20);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "no answer while slow clients waited";
  for (int fd : slow) close(fd);
}

// The deadline is for the whole request, not between reads: a client that
// keeps sending a header line now and then is still cut off.
TEST_F(HttpServerTest, AnUnfinishedRequestIsClosedAtItsDeadline) {
  HttpLimits limits;
  limits.request_seconds = 1;
  limits.idle_seconds = 3600;
  Start(limits);
  const int fd = Connect(server_.port());
  ASSERT_GE(fd, 0);
  Send(fd, "GET /echo HTTP/1.1\r\nHost: x\r\n");
  // Lines keep coming until the server closes; each send is before a read
  // that waits for the close, so the idle timeout never applies.
  bool closed = false;
  for (int i = 0; i < 600 && !closed; ++i) {
    if (send(fd, "X-A: b\r\n", 8, MSG_NOSIGNAL) < 0) {
      closed = true;
      break;
    }
    timeval tv{0, 200 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char c;
    const ssize_t n = recv(fd, &c, 1, 0);
    closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  close(fd);
  EXPECT_TRUE(closed) << "a request that never ended stayed open for two minutes";
  // The server goes on answering.
  EXPECT_EQ(Get(server_.port(), "/echo").rfind("HTTP/1.1 200", 0), 0u);
}

TEST_F(HttpServerTest, OnePeerCannotTakeEveryConnection) {
  HttpLimits limits;
  limits.per_peer = 2;
  limits.request_seconds = 3600;
  limits.idle_seconds = 3600;
  Start(limits);
  std::vector<int> held;
  for (unsigned i = 0; i < limits.per_peer; ++i) {
    const int fd = Connect(server_.port());
    ASSERT_GE(fd, 0);
    Send(fd, "GET /echo HTTP/1.1\r\n");
    held.push_back(fd);
  }
  // The next connection of the same address is closed without an answer.
  EXPECT_EQ(Get(server_.port(), "/echo"), "");
  close(held[0]);
  // A slot freed: served again (the close reaches the server in its time).
  std::string answer;
  for (int i = 0; i < 600 && answer.empty(); ++i) {
    answer = Get(server_.port(), "/echo");
    if (answer.empty()) usleep(100 * 1000);  // polling for the freed slot, not a verdict
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  for (size_t i = 1; i < held.size(); ++i) close(held[i]);
}

TEST(HttpServer, ARequestLargerThanItsBufferIsRefused) {
  CHttpServer server;
  server.Route("/", [](const HttpRequest&) { return HttpResponse(); });
  HttpLimits limits;
  limits.request_bytes = 4096;
  std::string error;
  ASSERT_TRUE(server.Start("127.0.0.1:0", limits, &error)) << error;
  const int fd = Connect(server.port());
  ASSERT_GE(fd, 0);
  Send(fd, "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n");
  const std::string answer = ReadAll(fd);
  close(fd);
  EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << answer.substr(0, 80);
}

TEST(HttpServer, BadListenAddressesAreRefusedWithTheReason) {
  for (const char* listen : {"nowhere", "127.0.0.1:99999", "300.1.1.1:80", "[::1:80"}) {
    CHttpServer server;
    std::string error;
    EXPECT_FALSE(server.Start(listen, HttpLimits(), &error)) << listen;
    EXPECT_NE(error.find(listen), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace host
