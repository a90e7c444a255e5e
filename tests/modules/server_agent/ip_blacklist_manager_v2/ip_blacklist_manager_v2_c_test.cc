// The client side of the IP blacklist manager: the object address, the
// request text, the request buffer and every result code, over a recording
// RPC facility whose knobs make one step fail at a time.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <string>

#include "frame/framework/fwbase.h"
#include "modules/server_agent/ip_blacklist_manager_v2/ip_blacklist_manager_v2_c.h"
#include "tests/support/fake_framework.h"
#include "tests/support/fake_rpc.h"

namespace {

using rpc::IIpBlackListManagerV2;
using Client = rpc::IIpBlackListManagerV2;

// The length adds up as 1 byte 0xff, 5 for "rpc:/", 1 byte 0x01, 7 for "/local:", 36 for the id
// and 1 for the closing slash: 51. The request buffer ends with exactly these bytes, so the buffer
// tests below rely on the same number.
TEST(IpBlacklistClient, ObjectAddressIsTheFiftyOneBytesOfTheInterfaceId) {
  const std::string expected = std::string("\xff", 1) + "rpc:/" + std::string("\x01", 1) +
                               "/local:284429b9-5af6-4def-b214-0f02e2656b03/";
  EXPECT_EQ(Client::ObjectAddress(), expected);
  EXPECT_EQ(Client::ObjectAddress().size(), 51u);
}

// Compares whole texts, so member order, the absence of spaces and the final newline are all
// fixed. A single address is sent as a range whose begin and end are equal.
TEST(IpBlacklistClient, RequestTextIsFastWriterLayout) {
  EXPECT_EQ(Client::IpControlRequest("1.2.3.4", 3600),
            "{\"list\":[{\"AddrBegin\":\"1.2.3.4\",\"AddrEnd\":\"1.2.3.4\",\"Remark\":\"\","
            "\"TimeOut\":3600}],\"target\":\"kernel\",\"type\":0}\n");
  // The whole unsigned range, as plain digits.
  EXPECT_EQ(Client::IpControlRequest("", 4294967295u),
            "{\"list\":[{\"AddrBegin\":\"\",\"AddrEnd\":\"\",\"Remark\":\"\","
            "\"TimeOut\":4294967295}],\"target\":\"kernel\",\"type\":0}\n");
}

TEST(IpBlacklistClient, RequestTextKeepsHostileAddressBytesValidJson) {
  // A damaged record may carry anything as its address: quotes, backslashes,
  // control bytes and GBK bytes must leave one valid JSON text that reads
  // back to the same address.
  const std::string ip = std::string("1.2\"3\\4\n\x01", 10) + "\xb1\xb1\xbe\xa9";  // 北京
  // The length 10 given for ip takes in the literal's own terminator after its nine characters, so
  // the address also carries a zero byte in front of the GBK bytes. That byte must survive the
  // round trip as well.
  const std::string text = Client::IpControlRequest(ip, 7);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The newline inside the address has to be escaped, which leaves the writer's closing newline as
  // the sole raw one.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  Json::Value root;
  Json::Reader reader;
  ASSERT_TRUE(reader.parse(text, root));
  EXPECT_EQ(root["list"][0]["AddrBegin"].asString(), ip);
  EXPECT_EQ(root["list"][0]["AddrEnd"].asString(), ip);
  // GBK bytes are copied, not turned into \u escapes.
  EXPECT_NE(text.find("\xb1\xb1\xbe\xa9"), std::string::npos);
}

// Registers a fake facility for the length of a test and records run log lines. facility_ comes
// before registration_ so that it is still alive when the registration is undone.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : registration_(&facility_) {}
  // The allocation failure counter lives in the process-wide framework instance, not in the
  // fixture. Clearing it here keeps a test that stopped early from making allocations fail in the
  // next one.
  ~ClientTest() override { fwbase::IFWBase::instance().fail_next_allocations_for_testing(0); }

  // Fixes everything except the request text and the reply slot, so the tests differ only in the
  // request and in the facility's knobs. A reply that comes back belongs to the caller, who must
  // release it.
  fwbase::ResultCode Call(const std::string& request, fwbase::IMessageBuffer** reply) {
    return client_.AddIpControl(reply, nullptr, Client::ObjectAddress(), Client::kCallFlag, request,
                                Client::kTimeoutMs);
  }

  login_test::FakeRpcFacility facility_;
  login_test::ScopedRpcRegistration registration_;
  testing_support::RecordingRunLog run_log_;
  Client client_;
};

TEST_F(ClientTest, SentBufferIsHeaderPackedCallAndAddress) {
  const std::string request = Client::IpControlRequest("1.2.3.4", 3600);
  fwbase::IMessageBuffer* reply = nullptr;
  ASSERT_EQ(Call(request, &reply), Client::kSent);
  ASSERT_NE(reply, nullptr);
  // Released before live_objects() is checked at the end, since the reply would otherwise still be
  // held.
  reply->release();

  ASSERT_EQ(facility_.requests().size(), 1u);
  const login_test::SentRequest sent = facility_.requests()[0];
  EXPECT_EQ(sent.call_flag, 1u);
  EXPECT_EQ(sent.timeout_ms, 5000u);
  EXPECT_EQ(sent.context, nullptr);
  EXPECT_EQ(sent.a, 0u);
  EXPECT_EQ(sent.b, 0u);

  const std::string& bytes = sent.bytes;
  // Guards the slicing below: with fewer than 55 bytes the unsigned subtraction of header and
  // address would wrap. What remains between the first 4 and the last 51 bytes is the packed call.
  ASSERT_GT(bytes.size(), 4u + 51u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 0);  // no extra header block
  EXPECT_EQ(bytes.substr(bytes.size() - 51), Client::ObjectAddress());
  const login_test::DecodedCall call =
      login_test::DecodeFakeCall(bytes.substr(4, bytes.size() - 4 - 51));
  ASSERT_TRUE(call.ok);
  EXPECT_EQ(call.method, "add_ip_control");
  ASSERT_EQ(call.args.size(), 1u);
  EXPECT_EQ(call.args[0].first, fwbase::kTypeText);
  EXPECT_EQ(call.args[0].second, request);

  EXPECT_EQ(facility_.live_objects(), 0);
  EXPECT_TRUE(run_log_.lines().empty());
}

// A request text that makes the buffer exactly `total` bytes long.
std::string RequestOfTotalLength(size_t total) {
  // Fake layout: name, zero, type byte, four size bytes, text; plus 4 + 51.
  const size_t overhead = sizeof("add_ip_control") + 5 + 4 + 51;
  // sizeof counts the name's 14 characters plus its terminator, which stands for the zero byte in
  // the layout, so the overhead is 15 + 5 + 4 + 51 = 75. A total of 65519 thus needs 65444 filler
  // characters. Totals below 75 would wrap.
  return std::string(total - overhead, 'x');
}

// Pins the limit from both sides: 65519 bytes in total go out, 65520 do not. The limit applies to
// the whole buffer, header and address included, not to the request text alone.
TEST_F(ClientTest, LongestBufferIsSentAndOneByteMoreIsRefusedWithItsRunLogLine) {
  fwbase::IMessageBuffer* reply = nullptr;
  ASSERT_EQ(Call(RequestOfTotalLength(65519), &reply), Client::kSent);
  ASSERT_NE(reply, nullptr);
  reply->release();
  ASSERT_EQ(facility_.requests().size(), 1u);
  EXPECT_EQ(facility_.requests()[0].bytes.size(), 65519u);
  EXPECT_TRUE(run_log_.lines().empty());

  // The earlier reply has been released, so the old pointer must not be carried into the next
  // call.
  reply = nullptr;
  const fwbase::ResultCode rc = Call(RequestOfTotalLength(65520), &reply);
  EXPECT_EQ(rc, 0x8410000Cu);
  // IsOk alone cannot tell a caller that nothing was sent in this case; the reply pointer, which
  // stays null, can.
  EXPECT_TRUE(fwbase::IsOk(rc)) << "the too-long case carries the success flag";
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(facility_.requests().size(), 1u) << "nothing more was sent";
  EXPECT_EQ(facility_.live_objects(), 0) << "the call packer was released";

  const auto lines = run_log_.lines();
  // The successful send above logged nothing, so this one line belongs to the refused request.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 8u);
  // 请求包数据超长:65520(B)
  EXPECT_EQ(lines[0].message, "\xc7\xeb\xc7\xf3\xb0\xfc\xca\xfd\xbe\xdd\xb3\xac\xb3\xa4:65520(B)");
  // Searched as a part of the location, so the text before and after it is left open. The number
  // in parentheses is matched literally, and changing it in the client's log call breaks this
  // test.
  EXPECT_NE(lines[0].location.find(" rpc::IIpBlackListManagerV2::call_add_ip_control "
                                   "modules/server_agent/ip_blacklist_manager_v2/"
                                   "ip_blacklist_manager_v2_c(244) CT:"),
            std::string::npos)
      << lines[0].location;
}

// One way for a call to fail. setup turns the knobs, and sent is the number of requests that
// should reach the transport: 0 when a step before sending fails, 1 when the send itself does.
struct CodeCase {
  const char* name;
  std::function<void(login_test::FakeRpcFacility&)> setup;
  fwbase::ResultCode expected;
  size_t sent;
};

// Whichever step fails, the caller gets that step's own code, a null reply and no leftover
// objects. In the last row the transport fails and still hands out a reply, which the client has
// to release instead of passing it on.
TEST_F(ClientTest, EveryFailingStepHasItsCodeAndLeavesNoObjectBehind) {
  const CodeCase cases[] = {
      {"no call packer", [](auto& f) { f.no_call = true; }, 0x04100001u, 0},
      {"text not packed", [](auto& f) { f.no_value = true; }, 0x04100004u, 0},
      {"serialise wrote nothing", [](auto& f) { f.serialize_nothing = true; }, 0x04100006u, 0},
      {"buffer allocation fails",
       [](auto&) { fwbase::IFWBase::instance().fail_next_allocations_for_testing(1); },
       fwbase::kFwNoMemory, 0},
      {"transport unreachable", [](auto& f) { f.send_result = fwbase::kFwUnreachable; },
       fwbase::kFwUnreachable, 1},
      {"failing send that still hands out a reply",
       [](auto& f) {
         f.send_result = 0x00ABCDEFu;
         f.reply_on_failure = true;
       },
       0x00ABCDEFu, 1},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    login_test::FakeRpcFacility facility;
    // A new facility per row, registered over the fixture's own, so knobs and counts from one row
    // cannot affect the next. client_ is shared by all rows and still reaches the current
    // facility.
    login_test::ScopedRpcRegistration registration(&facility);
    c.setup(facility);
    // Starts as a non-null dummy that is never dereferenced, so the null check below proves that
    // the client cleared the slot itself.
    fwbase::IMessageBuffer* reply = reinterpret_cast<fwbase::IMessageBuffer*>(0x1);
    EXPECT_EQ(Call(Client::IpControlRequest("1.2.3.4", 60), &reply), c.expected);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(facility.requests().size(), c.sent);
    EXPECT_EQ(facility.live_objects(), 0);
    // A higher count would mean the client kept the reference it took when looking up the
    // facility.
    EXPECT_EQ(facility.outstanding(), 1) << "only the registry's own reference remains";
    // The facility's knobs vanish with the row, but this counter is process-wide and has to be
    // cleared by hand.
    fwbase::IFWBase::instance().fail_next_allocations_for_testing(0);
  }
}

// Runs without the fixture, so no fake is registered, and removes the entry by name to be sure.
// The null reply passed to the second call still yields the lookup code, so a missing facility is
// reported first.
TEST(IpBlacklistClientNoFacility, LookupCodeIsPassedOn) {
  fwbase::IFWBase::instance().registry().unregister_object("obj.fws.rpc");
  Client client;
  fwbase::IMessageBuffer* reply = nullptr;
  EXPECT_EQ(client.AddIpControl(&reply, nullptr, Client::ObjectAddress(), 1,
                                Client::IpControlRequest("1.2.3.4", 1), 5000),
            fwbase::kFwNotFound);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(client.HandleAddIpControlReply(nullptr), fwbase::kFwNotFound);
}

// The manager's own code, success or refusal, comes back unchanged, while a failure to unpack the
// reply gets a code from the client. These knobs leave sending alone, so each row first obtains a
// reply through a normal call.
TEST_F(ClientTest, ReplyHandlingCodes) {
  struct ReplyCase {
    const char* name;
    std::function<void(login_test::FakeRpcFacility&)> setup;
    fwbase::ResultCode expected;
  } cases[] = {
      {"manager accepted", [](auto& f) { f.remote_result = 0x80000001u; }, 0x80000001u},
      {"manager refused", [](auto& f) { f.remote_result = 0x00221234u; }, 0x00221234u},
      {"no reply unpacker", [](auto& f) { f.no_reply_object = true; }, 0x04100002u},
      {"reply not unpacked", [](auto& f) { f.unpack_fails = true; }, 0x0410000Bu},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    login_test::FakeRpcFacility facility;
    login_test::ScopedRpcRegistration registration(&facility);
    c.setup(facility);
    fwbase::IMessageBuffer* reply = nullptr;
    ASSERT_EQ(Call(Client::IpControlRequest("1.2.3.4", 60), &reply), Client::kSent);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(client_.HandleAddIpControlReply(reply), c.expected);
    // Handling a reply does not take it over: the caller releases it afterwards, also when
    // unpacking failed, and then no object may be left.
    reply->release();
    EXPECT_EQ(facility.live_objects(), 0);
    EXPECT_EQ(facility.outstanding(), 1);
  }
}

}  // namespace
