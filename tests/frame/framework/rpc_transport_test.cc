// The in-process transport: routing by the interface id of the object
// address, the request the server sees, failure codes, and the time-out.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "frame/framework/rpc.h"

namespace {

// Sends hand-built requests through the transport of an RPC facility to a server object that
// records what it is handed. A test registers the fixture's EchoServer under kId, joins a body and
// an address in one buffer and calls send, which picks the server by the id inside the address.
// The server's hold flag and its two condition variables let a test keep a handler running past
// the time-out. The server is a member of the fixture, so it has to be unregistered before the
// fixture's members are destroyed.
constexpr char kId[] = "0d4c4c7e-47b6-4f4f-9a31-5f2b8c1d9e01";
constexpr char kOtherId[] = "11111111-2222-3333-4444-555555555555";

// A 14-byte prefix, the id and a closing slash: 51 bytes for the 36-character ids used here. Index
// 1 is the 'r' of "rpc" and the last byte is the slash, the two places the failure test damages.
std::string Address(const std::string& id) {
  std::string a(
      "\xff"
      "rpc:/"
      "\x01"
      "/local:");
  return a + id + "/";
}

// Answers every request with its own bytes reversed; can be made to wait.
class EchoServer : public fwbase::IRpcServer {
 public:
  fwbase::ResultCode handle(const uint8_t* request, size_t length, const uint8_t* address,
                            size_t address_length, uint32_t call_flag, uint32_t timeout_ms,
                            fwbase::IMessageBuffer* reply) override {
    {
      // Recording and waiting share one lock, so whoever sees calls raised also sees the recorded
      // fields complete. The wait gives the mutex up while it blocks, otherwise Release could
      // never get in.
      std::unique_lock<std::mutex> lock(mutex);
      seen_request.assign(reinterpret_cast<const char*>(request), length);
      seen_address.assign(reinterpret_cast<const char*>(address), address_length);
      seen_flag = call_flag;
      seen_timeout = timeout_ms;
      ++calls;
      entered.notify_all();
      released.wait(lock, [&] { return !hold; });
    }
    std::string answer(seen_request.rbegin(), seen_request.rend());
    // The reply is filled even when result is a failure code, which lets a test show that the
    // transport drops it.
    reply->append(answer.data(), answer.size());
    return result;
  }
  void Release() {
    // hold changes under the mutex, so a handler between testing the predicate and going to sleep
    // cannot miss the notification.
    std::lock_guard<std::mutex> lock(mutex);
    hold = false;
    released.notify_all();
  }

  std::mutex mutex;
  std::condition_variable entered, released;
  bool hold = false;
  int calls = 0;
  std::string seen_request, seen_address;
  uint32_t seen_flag = 0, seen_timeout = 0;
  fwbase::ResultCode result = fwbase::kFwOk;
};

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() : facility_(fwbase::CreateRpcFacility()) {}
  ~TransportTest() override {
    // Must come first: the transport still points at server_, which is destroyed after this body
    // has run. It also runs after tests that have already unregistered the id.
    facility_->transport()->register_server(kId, nullptr);
    facility_->release();
  }
  fwbase::ITransport* transport() { return facility_->transport(); }

  // Lays the address directly behind the body, where the transport looks for it. The caller owns
  // the buffer and has to release it.
  fwbase::IMessageBuffer* Request(const std::string& body, const std::string& address) {
    fwbase::IMessageBuffer* b = nullptr;
    fwbase::IFWBase::instance().memory().alloc_buffer(&b, 0);
    b->append(body.data(), body.size());
    b->append(address.data(), address.size());
    return b;
  }
  static std::string Text(fwbase::IMessageBuffer* b) {
    return std::string(reinterpret_cast<const char*>(b->data()), b->length());
  }

  fwbase::IRpcFacility* facility_;
  EchoServer server_;
};

TEST_F(TransportTest, RoutesToTheServerOfTheAddressWithoutTheAddress) {
  transport()->register_server(kId, &server_);
  // The length 8 is needed because the literal holds NUL bytes. The literal is split because
  // "\x00call" would take 'c' and 'a' as further hex digits.
  fwbase::IMessageBuffer* request = Request(std::string("\x01\x00\x00\x00"
                                                        "call",
                                                        8),
                                            Address(kId));
  fwbase::IMessageBuffer* reply = nullptr;
  ASSERT_EQ(transport()->send(&reply, request, 7, 5000, nullptr, 0, 0), fwbase::kFwOk);
  request->release();
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(server_.seen_request, std::string("\x01\x00\x00\x00"
                                              "call",
                                              8));
  EXPECT_EQ(server_.seen_address, Address(kId));
  EXPECT_EQ(server_.seen_flag, 7u);
  EXPECT_EQ(server_.seen_timeout, 5000u);
  // The eight body bytes in reverse, 01 00 00 00 'call' becoming 'llac' 00 00 00 01, so the
  // address was not part of what the server reversed.
  EXPECT_EQ(Text(reply), std::string("llac\x00\x00\x00\x01", 8));
  reply->release();
}

TEST_F(TransportTest, FailuresGiveACodeAndNoReply) {
  transport()->register_server(kId, &server_);
  std::string bad_prefix = Address(kId);
  bad_prefix[1] = 'R';
  std::string bad_end = Address(kId);
  bad_end.back() = '.';
  struct Case {
    const char* what;
    std::string body, address;
    fwbase::ResultCode expected;
  };
  // The last case has an empty body and an address without its first byte: 50 bytes, one fewer
  // than an address alone needs.
  const Case cases[] = {
      {"no server for the id", std::string(4, '\0'), Address(kOtherId), fwbase::kFwUnreachable},
      {"damaged prefix", std::string(4, '\0'), bad_prefix, fwbase::kFwBadArgument},
      {"damaged end", std::string(4, '\0'), bad_end, fwbase::kFwBadArgument},
      {"shorter than header and address", "", Address(kId).substr(1), fwbase::kFwBadArgument},
  };
  for (const Case& c : cases) {
    fwbase::IMessageBuffer* request = Request(c.body, c.address);
    // A junk pointer that is never followed: the null check below passes only if send itself
    // clears the reply on failure.
    fwbase::IMessageBuffer* reply = reinterpret_cast<fwbase::IMessageBuffer*>(1);
    EXPECT_EQ(transport()->send(&reply, request, 0, 1000, nullptr, 0, 0), c.expected) << c.what;
    EXPECT_EQ(reply, nullptr) << c.what;
    request->release();
  }
  EXPECT_EQ(server_.calls, 0);

  // The handler's own code has to reach the caller unchanged, and the bytes it appended must not.
  server_.result = 0x00990001u;
  fwbase::IMessageBuffer* request = Request(std::string(4, '\0'), Address(kId));
  fwbase::IMessageBuffer* reply = nullptr;
  EXPECT_EQ(transport()->send(&reply, request, 0, 5000, nullptr, 0, 0), 0x00990001u);
  EXPECT_EQ(reply, nullptr);
  request->release();

  transport()->register_server(kId, nullptr);
  request = Request(std::string(4, '\0'), Address(kId));
  EXPECT_EQ(transport()->send(&reply, request, 0, 1000, nullptr, 0, 0), fwbase::kFwUnreachable);
  request->release();
}

TEST_F(TransportTest, AServerThatDoesNotAnswerInTimeGivesTimedOut) {
  transport()->register_server(kId, &server_);
  server_.hold = true;
  fwbase::IMessageBuffer* request = Request(std::string("\x01\x00\x00\x00", 4), Address(kId));
  fwbase::IMessageBuffer* reply = nullptr;
  EXPECT_EQ(transport()->send(&reply, request, 0, 50, nullptr, 0, 0), fwbase::kFwTimedOut);
  EXPECT_EQ(reply, nullptr);
  // The request is the caller's again at once, although the server still runs.
  request->release();
  {
    // send may time out before the handler has got as far as recording, so wait for the call
    // itself. The predicate also covers a notification that came earlier.
    std::unique_lock<std::mutex> lock(server_.mutex);
    server_.entered.wait(lock, [&] { return server_.calls == 1; });
  }
  // Unregistering waits until the late handler has ended; release it from
  // another thread meanwhile.
  std::thread releaser([&] { server_.Release(); });
  transport()->register_server(kId, nullptr);
  releaser.join();
  // Read without the lock because unregistering has returned, so no handler can still be writing
  // the string.
  EXPECT_EQ(server_.seen_request, std::string("\x01\x00\x00\x00", 4));
}

// Answers at once and counts the threads it was called on.
class ThreadCountingServer : public fwbase::IRpcServer {
 public:
  fwbase::ResultCode handle(const uint8_t*, size_t, const uint8_t*, size_t, uint32_t, uint32_t,
                            fwbase::IMessageBuffer*) override {
    thread_local bool seen = false;
    if (!seen) {
      seen = true;
      ++threads;
    }
    ++calls;
    return fwbase::kFwOk;
  }
  std::atomic<int> threads{0};
  std::atomic<int> calls{0};
};

// Calls run on reused workers, not a thread each; a handler that hangs keeps
// its worker, and the next call gets another.
TEST_F(TransportTest, CallsReuseWorkersAndAHungHandlerDoesNotHoldTheOthers) {
  ThreadCountingServer counting;
  transport()->register_server(kOtherId, &counting);
  transport()->register_server(kId, &server_);
  server_.hold = true;
  fwbase::IMessageBuffer* held = Request(std::string(4, '\0'), Address(kId));
  fwbase::IMessageBuffer* no_reply = nullptr;
  EXPECT_EQ(transport()->send(&no_reply, held, 0, 1, nullptr, 0, 0), fwbase::kFwTimedOut);
  held->release();

  constexpr int kCalls = 200;
  for (int i = 0; i < kCalls; ++i) {
    fwbase::IMessageBuffer* request = Request(std::string(4, '\0'), Address(kOtherId));
    fwbase::IMessageBuffer* reply = nullptr;
    ASSERT_EQ(transport()->send(&reply, request, 0, 60000, nullptr, 0, 0), fwbase::kFwOk) << i;
    request->release();
    reply->release();
  }
  EXPECT_EQ(counting.calls.load(), kCalls);
  EXPECT_LE(counting.threads.load(), kCalls / 2) << "a thread per call";

  std::thread releaser([&] { server_.Release(); });
  transport()->register_server(kId, nullptr);
  releaser.join();
  transport()->register_server(kOtherId, nullptr);
}

}  // namespace
