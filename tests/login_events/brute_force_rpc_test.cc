// The blacklist request over the framework layer's own RPC facility: a
// recording server registered on the in-process transport sees the packed
// call and the object address; its answers (accepted, refused, garbage, no
// answer in time, no server at all) decide what reaches the run log, while
// the event itself is always shown and written.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame/framework/objects.h"
#include "frame/framework/rpc.h"
#include "frame/result_code.h"
#include "login_events/brute_force.h"
#include "login_events/login_message.h"
#include "modules/server_agent/ip_blacklist_manager_v2/ip_blacklist_manager_v2_c.h"
#include "tests/support/fake_framework.h"

namespace {

using Client = rpc::IIpBlackListManagerV2;

// 检测到远程桌面暴力破解，IP：1.2.3.4()，已拦截。
const char kBlocked1234[] =
    "\xbc\xec\xb2\xe2\xb5\xbd\xd4\xb6\xb3\xcc\xd7\xc0\xc3\xe6\xb1\xa9\xc1\xa6\xc6\xc6\xbd\xe2"
    "\xa3\xacIP\xa3\xba"
    "1.2.3.4()\xa3\xac\xd2\xd1\xc0\xb9\xbd\xd8\xa1\xa3";

// One request as the server saw it, raw and decoded. The decoded fields keep their defaults when
// the request is shorter than four bytes or does not unpack, so an empty method means there was no
// readable call.
struct Received {
  std::string request;  // header bytes and packed call
  std::string address;
  uint32_t call_flag = 0;
  uint32_t timeout_ms = 0;
  std::string method;
  size_t arg_count = 0;
  uint32_t arg_type = 0;
  std::string arg_text;
};

class RecordingServer : public fwbase::IRpcServer {
 public:
  // The factory is borrowed from the facility and is not released here. handle uses it on each
  // request, so the server has to be unregistered before the facility goes.
  explicit RecordingServer(fwbase::ICallPackerFactory* factory) : factory_(factory) {}

  // Records the request, waits if hold is set, then answers. With a held request the caller
  // returns at its time-out while this method is still waiting, so the recorded state is shared
  // between threads and kept under mutex_.
  fwbase::ResultCode handle(const uint8_t* request, size_t length, const uint8_t* address,
                            size_t address_length, uint32_t call_flag, uint32_t timeout_ms,
                            fwbase::IMessageBuffer* reply) override {
    Received r;
    r.request.assign(reinterpret_cast<const char*>(request), length);
    r.address.assign(reinterpret_cast<const char*>(address), address_length);
    r.call_flag = call_flag;
    r.timeout_ms = timeout_ms;
    // Four header bytes stand before the packed call. The test on length also keeps length - 4
    // from wrapping to a huge size_t on a shorter request.
    if (length >= 4) {
      // The call starts with an empty name; unpack fills in the name and arguments read below. A
      // non-zero result from unpack means success.
      fwbase::ICall* call = factory_->create_call("");
      if (call != nullptr && call->unpack(request + 4, length - 4) != 0) {
        r.method = call->method_name();
        r.arg_count = call->args()->count();
        if (fwbase::IValue* v = call->args()->get(0)) {
          r.arg_type = v->type_code();
          r.arg_text.assign(reinterpret_cast<const char*>(v->bytes()), v->size());
        }
      }
      // This stands outside the unpack test so that a call that could not be unpacked is released
      // as well.
      if (call != nullptr) call->release();
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      received_.push_back(r);
      // The request is recorded before the wait, so a test can read it while the caller is still
      // held. Waiting gives up mutex_, which lets held() and Release() take it meanwhile.
      if (hold) {
        held_ = true;
        changed_.notify_all();
        // The predicate covers spurious wake-ups, and the 30 seconds bound the wait if nobody
        // calls Release.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return !hold; });
        held_ = false;
      }
    }
    // The result is still kFwOk here: delivery succeeded and only the reply's content is
    // unreadable, which is a different failure from having no server.
    if (!garbage.empty()) {
      reply->append(garbage.data(), garbage.size());
      return fwbase::kFwOk;
    }
    // remote_result travels inside a well-formed reply, while the return value speaks only for the
    // delivery. A refusal therefore reaches the client as a successful call with a failing answer.
    fwbase::IReply* answer = factory_->create_reply(nullptr, remote_result);
    std::vector<uint8_t> bytes(answer->packed_size());
    answer->serialize(bytes.data(), bytes.size());
    answer->release();
    reply->append(bytes.data(), bytes.size());
    return fwbase::kFwOk;
  }

  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  bool held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  // Clears hold under the same mutex the waiting handler checks it with, so the wake-up cannot be
  // missed. Calling it with nothing held does no harm, which the fixture's destructor relies on.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold = false;
    changed_.notify_all();
  }

  fwbase::ResultCode remote_result = fwbase::kSucceeded;
  std::string garbage;  // when set, the reply buffer holds these bytes instead
  bool hold = false;    // keep the caller waiting until Release

 private:
  fwbase::ICallPackerFactory* factory_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  bool held_ = false;
};

// Puts a real RPC facility into the process-wide registry, with the recording server behind the
// client's interface id. Tests drive it through BlockBruteForce or straight through the client.
class BlacklistRpcTest : public ::testing::Test {
 protected:
  BlacklistRpcTest() {
    facility_ = fwbase::CreateRpcFacility();
    fwbase::IFWBase::instance().registry().register_object("obj.fws.rpc", facility_);
    server_ = std::make_unique<RecordingServer>(facility_->packer_factory());
    facility_->transport()->register_server(Client::kInterfaceId, server_.get());
    config_.mask = kWarnBruteForceBit;
    config_.block_timeout = 600;
  }
  ~BlacklistRpcTest() override {
    // The order matters: first let a held handler go, then take the server and the facility out of
    // reach, and only then drop the facility reference that CreateRpcFacility returned.
    server_->Release();
    facility_->transport()->register_server(Client::kInterfaceId, nullptr);
    fwbase::IFWBase::instance().registry().unregister_object("obj.fws.rpc");
    facility_->release();
  }

  void Block(const std::string& ip) {
    LoginEvent event;
    event.eventId = 0x100005;
    event.ip = ip;
    BlockBruteForce(context_, event);
  }

  // The one level-8 line about a failed block, or empty.
  std::string FailureLine() {
    for (const auto& line : run_log_.lines())
      if (line.level == 8 && line.location.find("login_events/brute_force(") != std::string::npos)
        return line.message;
    return std::string();
  }

  fwbase::IRpcFacility* facility_ = nullptr;
  std::unique_ptr<RecordingServer> server_;
  testing_support::FakeLogOut log_out_;
  testing_support::FakeWarningWindow window_;
  testing_support::FakeGlobalConfig config_;
  // The context keeps plain pointers to the three fakes above. A test that points it at a local
  // fake must put the member back before the local dies.
  testing_support::FakeEventContext context_{&log_out_, &window_, &config_};
  testing_support::RecordingRunLog run_log_;
};

TEST_F(BlacklistRpcTest, ServerReceivesTheCallAndTheAddress) {
  Block("1.2.3.4");
  const auto received = server_->received();
  ASSERT_EQ(received.size(), 1u);
  const Received& r = received[0];
  // The explicit length 3 is needed because the text holds NUL bytes; built from the literal alone
  // it would end after the first byte.
  EXPECT_EQ(r.request.substr(0, 3), std::string("\x01\x00\x00", 3));
  // The address is 1 + 5 + 1 + 7 + 36 + 1 = 51 bytes long, the 51 that
  // LongestRequestThroughTheRealPacker subtracts.
  EXPECT_EQ(r.address, std::string("\xff"
                                   "rpc:/"
                                   "\x01"
                                   "/local:284429b9-5af6-4def-b214-0f02e2656b03/"));
  EXPECT_EQ(r.call_flag, 1u);
  EXPECT_EQ(r.timeout_ms, 5000u);
  EXPECT_EQ(r.method, "add_ip_control");
  EXPECT_EQ(r.arg_count, 1u);
  EXPECT_EQ(r.arg_type, 13u);
  EXPECT_EQ(r.arg_text,
            "{\"list\":[{\"AddrBegin\":\"1.2.3.4\",\"AddrEnd\":\"1.2.3.4\",\"Remark\":\"\","
            "\"TimeOut\":600}],\"target\":\"kernel\",\"type\":0}\n");
  EXPECT_EQ(FailureLine(), "");
  ASSERT_EQ(log_out_.login_events().size(), 1u);
  // The brackets in the sentence are empty because this fixture gives the context no location for
  // 1.2.3.4.
  EXPECT_EQ(log_out_.login_events()[0].message, kBlocked1234);
  EXPECT_EQ(window_.warnings().size(), 1u);
}

TEST_F(BlacklistRpcTest, EveryFailedBlockIsReportedWithItsCodeAndTheEventStands) {
  struct Case {
    const char* name;
    std::function<void(RecordingServer&, fwbase::ITransport&)> setup;
    const char* code;
  } cases[] = {
      {"manager refused", [](auto& s, auto&) { s.remote_result = 0x00440007u; }, "rt[0x440007]"},
      {"reply is garbage", [](auto& s, auto&) { s.garbage = "not a reply"; }, "rt[0x410000b]"},
      {"no server registered",
       [](auto&, auto& t) { t.register_server(Client::kInterfaceId, nullptr); }, "rt[0x10004]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RecordingRunLog run_log;
    testing_support::FakeLogOut log_out;
    context_.log_out = &log_out;
    // These three lines undo what the previous case set up, so the cases do not depend on their
    // order.
    server_->remote_result = fwbase::kSucceeded;
    server_->garbage.clear();
    facility_->transport()->register_server(Client::kInterfaceId, server_.get());
    c.setup(*server_, *facility_->transport());
    Block("1.2.3.4");
    ASSERT_EQ(log_out.login_events().size(), 1u);
    EXPECT_EQ(log_out.login_events()[0].message, kBlocked1234);
    const auto lines = run_log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 8u);
    EXPECT_NE(lines[0].message.find(c.code), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[0].message.find("IP[1.2.3.4]"), std::string::npos);
  }
  // The last log_out was local to the loop body and is gone, so the context must not keep pointing
  // at it.
  context_.log_out = &log_out_;
}

TEST_F(BlacklistRpcTest, AManagerThatDoesNotAnswerReleasesTheCallerAtTheTimeOut) {
  server_->hold = true;
  Client client;
  fwbase::IMessageBuffer* reply = nullptr;
  const fwbase::ResultCode rc =
      client.AddIpControl(&reply, nullptr, Client::ObjectAddress(), 1,
                          Client::IpControlRequest("1.2.3.4", 60), /*timeout_ms=*/50);
  // The call came back while the server was still holding it.
  EXPECT_TRUE(server_->held());
  // The 50 ms limit ends the call long before the handler's own 30 seconds. No reply object is
  // handed out, so there is nothing to release.
  EXPECT_EQ(rc, fwbase::kFwTimedOut);
  EXPECT_EQ(reply, nullptr);
  server_->Release();
}

TEST_F(BlacklistRpcTest, LongestRequestThroughTheRealPacker) {
  // The packed call grows one byte per byte of text: find the text length
  // that makes the whole buffer 65519 bytes.
  fwbase::ICallPackerFactory* factory = facility_->packer_factory();
  fwbase::ICall* probe = factory->create_call("add_ip_control");
  probe->args()->add(factory->pack_value(fwbase::kTypeText, "", 0, 0));
  const size_t empty_packed = probe->packed_size();
  probe->release();
  // The whole buffer is 4 header bytes, the packed call and 51 address bytes. The probe has the
  // same method and one empty text, so 4 + (empty_packed + fits) + 51 = 65519.
  const size_t fits = 65519 - 51 - 4 - empty_packed;

  Client client;
  fwbase::IMessageBuffer* reply = nullptr;
  ASSERT_EQ(client.AddIpControl(&reply, nullptr, Client::ObjectAddress(), 1, std::string(fits, 'a'),
                                5000),
            Client::kSent);
  ASSERT_NE(reply, nullptr);
  // kSent says only that the request was delivered and a reply came back. The manager's own result
  // is inside the reply and is read here.
  EXPECT_TRUE(IsOk(client.HandleAddIpControlReply(reply)));
  reply->release();
  ASSERT_EQ(server_->received().size(), 1u);
  // The server gets the address as a separate argument, so its request is 51 bytes shorter than
  // the whole buffer.
  EXPECT_EQ(server_->received()[0].request.size(), 65519u - 51u);
  EXPECT_EQ(server_->received()[0].arg_text, std::string(fits, 'a'));

  reply = nullptr;
  // One more byte makes 65520, over the limit. The client refuses before sending, so the server's
  // count stays at 1 and reply stays null.
  EXPECT_EQ(client.AddIpControl(&reply, nullptr, Client::ObjectAddress(), 1,
                                std::string(fits + 1, 'a'), 5000),
            Client::kTooLong);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(server_->received().size(), 1u);
  const auto lines = run_log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  // 请求包数据超长:65520(B)
  EXPECT_EQ(lines[0].message, "\xc7\xeb\xc7\xf3\xb0\xfc\xca\xfd\xbe\xdd\xb3\xac\xb3\xa4:65520(B)");
}

}  // namespace
