// Blocking a brute-force source: the request that reaches the transport, the
// loopback exemption, the order request -> window -> log entry, failures of
// the blacklist manager (reported, the event unchanged), and the address
// reading of AddressInRange.
#include "login_events/brute_force.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame/result_code.h"
#include "login_events/login_message.h"
#include "modules/server_agent/ip_blacklist_manager_v2/ip_blacklist_manager_v2_c.h"
#include "tests/support/fake_framework.h"
#include "tests/support/fake_rpc.h"
#include "tests/support/ordered_fakes.h"

namespace {

using Client = rpc::IIpBlackListManagerV2;

// 北京市
const char kBeijing[] = "\xb1\xb1\xbe\xa9\xca\xd0";
// 检测到远程桌面暴力破解，IP：1.2.3.4(北京市)，已拦截。
const char kBlocked1234[] =
    "\xbc\xec\xb2\xe2\xb5\xbd\xd4\xb6\xb3\xcc\xd7\xc0\xc3\xe6\xb1\xa9\xc1\xa6\xc6\xc6\xbd\xe2"
    "\xa3\xacIP\xa3\xba"
    "1.2.3.4(\xb1\xb1\xbe\xa9\xca\xd0)\xa3\xac\xd2\xd1\xc0\xb9\xbd\xd8\xa1\xa3";
// 远程桌面暴力破解
const char kRdpTitle[] = "\xd4\xb6\xb3\xcc\xd7\xc0\xc3\xe6\xb1\xa9\xc1\xa6\xc6\xc6\xbd\xe2";
// SSH暴力破解
const char kSshTitle[] = "SSH\xb1\xa9\xc1\xa6\xc6\xc6\xbd\xe2";
// ，已拦截。
const char kBlockedEnding[] = "\xa3\xac\xd2\xd1\xc0\xb9\xbd\xd8\xa1\xa3";

// The text parameter of the one call in a captured request buffer.
std::string RequestText(const login_test::SentRequest& sent) {
  // A captured buffer is 4 header bytes, the packed call and the 51-byte object address. Anything
  // shorter than 55 bytes has no room for a call, and the subtraction below would wrap.
  if (sent.bytes.size() < 4 + 51) return std::string();
  const login_test::DecodedCall call =
      login_test::DecodeFakeCall(sent.bytes.substr(4, sent.bytes.size() - 4 - 51));
  // An empty result stands for any mismatch: undecodable call, other method or other argument
  // count. It can never equal the JSON a test expects, so the comparison fails there.
  if (!call.ok || call.method != "add_ip_control" || call.args.size() != 1) return std::string();
  return call.args[0].second;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size test comes first because s.size() - tail.size() would wrap for an s shorter than
  // tail. An empty tail matches every string.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

using login_test::OrderedLogOut;
using login_test::OrderedWindow;
using login_test::Sequence;

// Runs BlockBruteForce against a fake facility. The facility, the window and the log entry add
// their steps to one shared Sequence, which is how a test sees the order across three separate
// objects.
class BlockTest : public ::testing::Test {
 protected:
  // seq_ is declared before the two fakes that hold its address, and facility_ before
  // registration_. Members are destroyed in reverse, so each user goes before what it points at.
  BlockTest() : window_(&seq_), log_out_(&seq_), registration_(&facility_) {
    // This location is the text in brackets in kBlocked1234; both must name the same place.
    context_.locations = {{"1.2.3.4", kBeijing}};
    config_.block_timeout = 1800;
    config_.mask = kWarnBruteForceBit;
    // Only this facility adds the "request" step. A facility that a test makes for itself has no
    // such hook, and its requests do not show in the sequence.
    facility_.on_send = [this] { seq_.Add("request"); };
  }

  // Builds the event as it looks before blocking: message is left empty and BlockBruteForce fills
  // it in. Id 0x100005 leads to the remote desktop title and 0x100006 to the SSH one.
  static LoginEvent Attack(int32_t id, const std::string& ip) {
    LoginEvent e;
    e.timeText = "2024-05-06 07:08:09";
    e.eventId = id;
    e.ip = ip;
    return e;
  }

  Sequence seq_;
  OrderedWindow window_;
  OrderedLogOut log_out_;
  testing_support::FakeGlobalConfig config_;
  testing_support::FakeEventContext context_{&log_out_, &window_, &config_};
  login_test::FakeRpcFacility facility_;
  login_test::ScopedRpcRegistration registration_;
  testing_support::RecordingRunLog run_log_;
};

TEST_F(BlockTest, RdpAttackIsSentThenShownThenWritten) {
  LoginEvent event = Attack(0x100005, "1.2.3.4");
  // An unusual value, so the check below proves that BlockBruteForce returns the log's own answer
  // and not a fixed success code.
  log_out_.answer = 0x80005678u;
  EXPECT_EQ(BlockBruteForce(context_, event), 0x80005678u);

  ASSERT_EQ(facility_.requests().size(), 1u);
  const login_test::SentRequest sent = facility_.requests()[0];
  EXPECT_EQ(RequestText(sent),
            "{\"list\":[{\"AddrBegin\":\"1.2.3.4\",\"AddrEnd\":\"1.2.3.4\",\"Remark\":\"\","
            "\"TimeOut\":1800}],\"target\":\"kernel\",\"type\":0}\n");
  EXPECT_EQ(sent.bytes.substr(0, 3), std::string("\x01\x00\x00", 3));
  // The object address closes the buffer, after the header and the packed call, which is why
  // RequestText cuts 51 bytes off the end.
  EXPECT_EQ(sent.bytes.substr(sent.bytes.size() - 51), Client::ObjectAddress());
  EXPECT_EQ(sent.call_flag, 1u);
  EXPECT_EQ(sent.timeout_ms, 5000u);

  EXPECT_EQ(seq_.Steps(), (std::vector<std::string>{"request", "window", "log"}));
  ASSERT_EQ(window_.warnings().size(), 1u);
  EXPECT_EQ(window_.warnings()[0].title, kRdpTitle);
  EXPECT_EQ(window_.warnings()[0].message, kBlocked1234);
  EXPECT_EQ(window_.warnings()[0].timeText, "2024-05-06 07:08:09");
  ASSERT_EQ(log_out_.login_events().size(), 1u);
  EXPECT_EQ(log_out_.login_events()[0].message, kBlocked1234);
  EXPECT_TRUE(run_log_.lines().empty());
  EXPECT_EQ(facility_.live_objects(), 0) << "reply, unpacker and call objects released";
  // One reference remains while the facility is still registered. The failure test unregisters its
  // facility first and therefore expects 0.
  EXPECT_EQ(facility_.outstanding(), 1);
}

TEST_F(BlockTest, SshAttackIsBlockedTheSameWayWithItsTitle) {
  // The mask decides only about the window. With the bit clear the request is still sent and the
  // event still written; the second half sets the bit to see the title.
  config_.mask = 0;
  LoginEvent event = Attack(0x100006, "1.2.3.4");
  BlockBruteForce(context_, event);
  ASSERT_EQ(facility_.requests().size(), 1u);
  EXPECT_EQ(event.message, kBlocked1234);
  EXPECT_EQ(seq_.Steps(), (std::vector<std::string>{"request", "log"}))
      << "bit 21 clear: no window";

  config_.mask = kWarnBruteForceBit;
  // A fresh event is used because the first call has already written its sentence into
  // event.message.
  LoginEvent again = Attack(0x100006, "1.2.3.4");
  BlockBruteForce(context_, again);
  ASSERT_EQ(window_.warnings().size(), 1u);
  EXPECT_EQ(window_.warnings()[0].title, kSshTitle);
}

TEST_F(BlockTest, OnlyLoopbackItselfIsExemptAndOnlyWhileBlockingIsOff) {
  struct Case {
    const char* ip;
    bool loopback_blocking;
    size_t requests;
  } cases[] = {
      {"127.0.0.1", false, 0}, {"127.0.0.1", true, 1}, {"127.0.0.2", false, 1},
      {"127.0.0.2", true, 1},  {"1.2.3.4", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + (c.loopback_blocking ? " blocking" : " exempt"));
    // A facility per case starts with no requests, so its count belongs to this case alone.
    login_test::FakeRpcFacility facility;
    login_test::ScopedRpcRegistration registration(&facility);
    context_.loopback_blocking = c.loopback_blocking;
    // log_out_ is shared by the cases and keeps growing, so the entry is counted from here.
    const size_t written = log_out_.login_events().size();
    LoginEvent event = Attack(0x100005, c.ip);
    BlockBruteForce(context_, event);
    ASSERT_EQ(facility.requests().size(), c.requests);
    if (c.requests == 1) {
      const std::string ip = c.ip;
      EXPECT_EQ(RequestText(facility.requests()[0]),
                "{\"list\":[{\"AddrBegin\":\"" + ip + "\",\"AddrEnd\":\"" + ip +
                    "\",\"Remark\":\"\",\"TimeOut\":1800}],\"target\":\"kernel\",\"type\":0}\n");
    }
    // The sentence says blocked either way, and the event is written.
    EXPECT_TRUE(EndsWith(event.message, kBlockedEnding));
    EXPECT_EQ(log_out_.login_events().size(), written + 1);
  }
}

TEST_F(BlockTest, AttackWithoutAddressIsDropped) {
  LoginEvent event = Attack(0x100005, "");
  // An empty address ends the work before the request, the window and the log, and the result is
  // still success. The event is not changed either.
  EXPECT_EQ(BlockBruteForce(context_, event), kModuleOk);
  EXPECT_TRUE(facility_.requests().empty());
  EXPECT_TRUE(seq_.Steps().empty());
  EXPECT_TRUE(event.message.empty());
}

// Each case breaks a different stage: finding the facility, making the call, sending it, unpacking
// the reply, or the manager's own answer. The user-visible result must be the same in each of
// them.
TEST_F(BlockTest, FailedBlockKeepsTheEventAndIsReportedWithItsCode) {
  struct Case {
    const char* name;
    std::function<void(login_test::FakeRpcFacility&)> setup;
    bool registered;
    const char* code;  // as the run-log line shows it
  } cases[] = {
      {"manager unreachable", [](auto& f) { f.send_result = fwbase::kFwUnreachable; }, true,
       "rt[0x10004]"},
      {"no RPC facility", [](auto&) {}, false, "rt[0x10001]"},
      {"no call packer", [](auto& f) { f.no_call = true; }, true, "rt[0x4100001]"},
      {"reply not unpacked", [](auto& f) { f.unpack_fails = true; }, true, "rt[0x410000b]"},
      {"no reply unpacker", [](auto& f) { f.no_reply_object = true; }, true, "rt[0x4100002]"},
      {"manager refused", [](auto& f) { f.remote_result = 0x00440007u; }, true, "rt[0x440007]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::RecordingRunLog run_log;
    // Each case gets its own sequence, window and log, so the exact comparisons below see only its
    // own steps and lines.
    Sequence seq;
    OrderedWindow window(&seq);
    OrderedLogOut log_out(&seq);
    context_.warning = &window;
    context_.log_out = &log_out;
    login_test::FakeRpcFacility facility;
    c.setup(facility);
    // The fixture has already registered its own facility under this name. Without removing it,
    // the "no RPC facility" case would find that one and succeed.
    fwbase::IFWBase::instance().registry().unregister_object("obj.fws.rpc");
    if (c.registered)
      fwbase::IFWBase::instance().registry().register_object("obj.fws.rpc", &facility);

    LoginEvent event = Attack(0x100005, "1.2.3.4");
    BlockBruteForce(context_, event);
    // The local facility dies at the end of this pass, so the registry has to let go of it first.
    // The check for outstanding() == 0 also depends on this.
    fwbase::IFWBase::instance().registry().unregister_object("obj.fws.rpc");

    // No "request" appears even when the manager refused a request that was sent, because this
    // facility has no on_send hook.
    EXPECT_EQ(seq.Steps(), (std::vector<std::string>{"window", "log"}));
    ASSERT_EQ(log_out.login_events().size(), 1u);
    EXPECT_EQ(log_out.login_events()[0].message, kBlocked1234);
    const auto lines = run_log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 8u);
    EXPECT_NE(lines[0].message.find("IP[1.2.3.4]"), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[0].message.find(c.code), std::string::npos) << lines[0].message;
    EXPECT_NE(lines[0].location.find("login_events/brute_force("), std::string::npos);
    EXPECT_EQ(facility.live_objects(), 0);
    EXPECT_EQ(facility.outstanding(), 0);
  }
  // Both pointers were aimed at locals of the loop body, which no longer exist.
  context_.warning = &window_;
  context_.log_out = &log_out_;
}

TEST_F(BlockTest, OverlongAddressIsRefusedWithTheClientsRunLogLineOnly) {
  // A damaged record with a 70000-byte address: the request would be too
  // long, so nothing is sent, the client reports it at line 244, and the
  // event is still shown and written.
  LoginEvent event = Attack(0x100005, std::string(70000, '9'));
  BlockBruteForce(context_, event);
  EXPECT_TRUE(facility_.requests().empty());
  EXPECT_EQ(seq_.Steps(), (std::vector<std::string>{"window", "log"}));
  const auto lines = run_log_.lines();
  // A single line means that the failed block is not reported a second time by BlockBruteForce
  // itself.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].location.find("ip_blacklist_manager_v2_c(244)"), std::string::npos);
  // The sentence would be longer than 70000 bytes with this address in it; it is cut to 4095 bytes
  // before it is written.
  EXPECT_EQ(log_out_.login_events()[0].message.size(), 4095u);
}

TEST_F(BlockTest, MissingConfigurationSendsTimeOutZeroAndShowsNoWindow) {
  // Both the time-out and the warning mask come from the configuration. Without it the time-out is
  // sent as 0 and the mask counts as clear, so the window is skipped.
  context_.config = nullptr;
  LoginEvent event = Attack(0x100005, "1.2.3.4");
  EXPECT_EQ(BlockBruteForce(context_, event), fwbase::kSucceeded);
  ASSERT_EQ(facility_.requests().size(), 1u);
  EXPECT_NE(RequestText(facility_.requests()[0]).find("\"TimeOut\":0}"), std::string::npos);
  EXPECT_EQ(seq_.Steps(), (std::vector<std::string>{"request", "log"}));

  // With no log either, there is no answer to pass on, and the result is kModuleOk.
  context_.log_out = nullptr;
  LoginEvent again = Attack(0x100005, "1.2.3.4");
  EXPECT_EQ(BlockBruteForce(context_, again), kModuleOk);
}

TEST(AddressInRange, ReadsDottedAddressesAsTheLoginMonitorWritesThem) {
  struct Case {
    const char* range;
    const char* address;
    bool in;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "127.0.0.0", false},
      {"127.0.0.1", "", false},
      {"10.0.0.0-10.255.255.255", "10.1.2.3", true},
      {"10.0.0.0-10.255.255.255", "11.0.0.0", false},
      {"10.0.0.5-10.0.0.9", "10.0.0.5", true},  // both ends included
      {"10.0.0.5-10.0.0.9", "10.0.0.9", true},
      {"10.0.0.5-10.0.0.9", "10.0.0.10", false},
      {"10.1", "10.1.0.0", true},  // missing octets are zero
      {"10.1.0.0", "10.1", true},
      {"10.1.0.0-", "10.1.0.0", true},  // empty last address: one address
      {"1.2.3.4-0.0.0.0", "1.2.3.4", true},
      {"1.2.3.4-0.0.0.0", "1.2.3.5", false},
      {"127.0.0.1", " 127.0.0.1 ", true},        // other characters are skipped
      {"127.0.0.1", "127.0.0.1-9.9.9.9", true},  // a hyphen ends the address
      {"127.0.0.1", "127.0.0.1.5", true},        // a fifth number is not kept
      {"127.0.0.1", "127.0.0.1.5.6.7.8.9.10.11.12", true},
      {"127.0.0.1", "127.0.0.257", true},  // an octet keeps its low eight bits
      // A run of digits wraps in 32 bits without harm: 4294967553 = 2^32 + 257.
      {"127.0.0.1", "127.0.0.4294967553", true},
      {"0.0.0.0-255.255.255.255", "99999999999999999999999999999999.1.1.1", true},
      {"255.255.255.255", "255.255.255.255", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " / " + c.address);
    EXPECT_EQ(AddressInRange(c.range, c.address), c.in);
  }
}

TEST(AddressInRange, LongRunsOfDotsAndDigitsStayInBounds) {
  // Under AddressSanitizer these would show a write past the four octets.
  const std::string dots(100000, '.');
  EXPECT_FALSE(IsLoopbackAddress(dots));
  std::string many;
  // Of the 20000 numbers only the first four are kept.
  for (int i = 0; i < 20000; ++i) many += "127.";
  EXPECT_FALSE(IsLoopbackAddress(many)) << "reads as 127.127.127.127";
  EXPECT_TRUE(AddressInRange("127.127.127.127", many));
  // One run of digits fills only the first octet. The last one stays 0, so whatever the run wraps
  // to, the address cannot be 127.0.0.1.
  EXPECT_FALSE(IsLoopbackAddress(std::string(100000, '9')));
}

TEST(IsLoopbackAddress, OnlyTheOneAddress) {
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_FALSE(IsLoopbackAddress("127.0.0.2"));
  EXPECT_FALSE(IsLoopbackAddress("127.1.0.1"));
  EXPECT_FALSE(IsLoopbackAddress("1.2.3.4"));
  // Names are not resolved: the text has no digits, and other characters are skipped.
  EXPECT_FALSE(IsLoopbackAddress("localhost"));
}

}  // namespace
