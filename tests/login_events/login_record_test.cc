// ProcessLoginRecord: the dispatch table as a table of records, the members
// read into the LoginEvent, local time, byte-for-byte forwarding, and
// damaged records (wrong JSON types, bad syntax, deep nesting) that must
// neither throw nor lose the forwarding.
#include "login_events/login_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "login_events/login_message.h"
#include "tests/support/fake_framework.h"
#include "tests/support/fake_rpc.h"

namespace {

// 北京市
const char kBeijing[] = "\xb1\xb1\xbe\xa9\xca\xd0";
// 成功
const char kSucceeded[] = "\xb3\xc9\xb9\xa6";
// 密码错误
const char kWrongPassword[] = "\xc3\xdc\xc2\xeb\xb4\xed\xce\xf3";
// Sentence openings that tell the handlers apart.
// 远程登录
const char kRemoteLogin[] = "\xd4\xb6\xb3\xcc\xb5\xc7\xc2\xbc";
// 本地登录
const char kLocalLogin[] = "\xb1\xbe\xb5\xd8\xb5\xc7\xc2\xbc";
// 检测到疑似
const char kSuspected[] = "\xbc\xec\xb2\xe2\xb5\xbd\xd2\xc9\xcb\xc6";
// 未拦截[监控模式]。
const char kMonitoredEnd[] = "\xce\xb4\xc0\xb9\xbd\xd8[\xbc\xe0\xbf\xd8\xc4\xa3\xca\xbd]\xa1\xa3";
// ，已拦截。
const char kBlockedEnd[] = "\xa3\xac\xd2\xd1\xc0\xb9\xbd\xd8\xa1\xa3";

// What one record led to, as far as the fakes can show it. Outcome() works it out from the last
// event text and the count of block requests, so a table row can name its expected handler in one
// word. kNone covers both a dropped record and an event text that matches none of the known
// sentences.
enum class Handled { kNone, kLogin, kLocalLogin, kSuspected, kMonitored, kBlocked };

class LoginRecordTest : public ::testing::Test {
 protected:
  // registration_ gets the address of facility_, so facility_ must be declared before it: members
  // are built in declaration order and destroyed in reverse, which keeps the facility alive for as
  // long as it is registered.
  LoginRecordTest() : registration_(&facility_) {
    // POSIX TZ strings count the offset westwards, so "CST-8" means eight hours ahead of UTC. This
    // pins the expected local times: timestamp 0 becomes 1970-01-01 08:00:00 on whatever machine
    // runs the test.
    setenv("TZ", "CST-8", 1);
    // Makes the C library take up the new TZ value before a record is converted.
    tzset();
    context_.locations = {{"1.2.3.4", kBeijing}};
  }

  // Passes pointer and length, as the real entry point takes them. A table row given as const
  // char* becomes a std::string first and so ends at its first zero byte; records with embedded
  // zeros need a string built with an explicit length.
  void Process(const std::string& record) {
    ProcessLoginRecord(context_, &cloud_, record.data(), record.size());
  }

  // What the one record did: which handler wrote, and whether a block was asked.
  Handled Outcome(size_t written_before, size_t requests_before) {
    // Held in a local because m below refers into it until the function returns.
    const auto events = log_out_.login_events();
    const bool requested = facility_.requests().size() > requests_before;
    // A block request counts as kBlocked even if no event was written with it. With neither a new
    // event nor a new request, the record had no visible effect here.
    if (events.size() == written_before) return requested ? Handled::kBlocked : Handled::kNone;
    const std::string& m = events.back().message;
    // rfind with position 0 can match at the very start and nowhere else, so this is a plain
    // prefix test.
    auto starts = [&](const char* p) { return m.rfind(p, 0) == 0; };
    auto ends = [&](const char* p) {
      const std::string t = p;
      // The size test must come first: for a message shorter than the ending the unsigned
      // subtraction would wrap, and compare throws when its position lies past the end.
      return m.size() >= t.size() && m.compare(m.size() - t.size(), t.size(), t) == 0;
    };
    // Openings are tested before endings, so a sentence with a known opening is named after it
    // whatever its ending says. The monitored and blocked sentences are told apart by their
    // endings alone.
    if (starts(kRemoteLogin)) return Handled::kLogin;
    if (starts(kLocalLogin)) return Handled::kLocalLogin;
    if (starts(kSuspected)) return Handled::kSuspected;
    if (ends(kMonitoredEnd)) return Handled::kMonitored;
    // The wording is not enough here: a sentence that claims a block without a new request falls
    // through to kNone and fails the row.
    if (ends(kBlockedEnd) && requested) return Handled::kBlocked;
    return Handled::kNone;
  }

  testing_support::FakeLogOut log_out_;
  testing_support::FakeWarningWindow warning_;
  testing_support::FakeGlobalConfig config_;
  testing_support::FakeCloudCenter cloud_;
  // Holds pointers to the three fakes above, which therefore have to be declared first and outlive
  // it. A test may swap one of the pointers, as the throwing output test does.
  testing_support::FakeEventContext context_{&log_out_, &warning_, &config_};
  login_test::FakeRpcFacility facility_;
  login_test::ScopedRpcRegistration registration_;
};

// Event id 0, or a missing id, selects a login: remote with an address, local without. For 1048581
// and 1048582 the presence of special_crack is looked at first, then result: 1 means monitored,
// while 0, 2 and a missing result mean blocked. Other ids write nothing but are still forwarded.
TEST_F(LoginRecordTest, DispatchTable) {
  struct Case {
    const char* record;
    Handled handled;
  } cases[] = {
      {R"({"eventId":0,"ip":"1.2.3.4","login":{"loginUser":"admin"},"result":1})", Handled::kLogin},
      {R"({"eventId":0,"login":{"loginUser":"admin"},"result":2})", Handled::kLocalLogin},
      {R"({})", Handled::kLocalLogin},
      {R"({"eventId":1048581,"ip":"1.2.3.4","special_crack":true})", Handled::kSuspected},
      // Presence alone decides: false, 0, null and {} all select the same.
      {R"({"eventId":1048581,"ip":"1.2.3.4","special_crack":false,"result":0})",
       Handled::kSuspected},
      {R"({"eventId":1048582,"ip":"1.2.3.4","special_crack":0,"result":1})", Handled::kSuspected},
      {R"({"eventId":1048582,"ip":"1.2.3.4","special_crack":null})", Handled::kSuspected},
      {R"({"eventId":1048581,"ip":"1.2.3.4","special_crack":{}})", Handled::kSuspected},
      {R"({"eventId":1048581,"ip":"1.2.3.4","result":1})", Handled::kMonitored},
      {R"({"eventId":1048582,"ip":"1.2.3.4","result":1})", Handled::kMonitored},
      {R"({"eventId":1048581,"ip":"1.2.3.4","result":0})", Handled::kBlocked},
      {R"({"eventId":1048582,"ip":"1.2.3.4","result":2})", Handled::kBlocked},
      {R"({"eventId":1048581,"ip":"1.2.3.4"})", Handled::kBlocked},  // no result: 0
      {R"({"eventId":1048581,"result":0})", Handled::kNone},         // no address: dropped
      {R"({"eventId":5,"ip":"1.2.3.4","login":{"loginUser":"admin"},"result":1})", Handled::kNone},
      {R"({"eventId":1048583,"ip":"1.2.3.4","result":0})", Handled::kNone},
      {R"({"eventId":-1,"ip":"1.2.3.4"})", Handled::kNone},
  };
  // The fakes are not reset between rows, so counts keep growing. Forwarded texts are compared
  // with this running total, while events and requests are compared with snapshots taken just
  // before the row is processed.
  size_t forwarded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const size_t written = log_out_.login_events().size();
    const size_t requests = facility_.requests().size();
    Process(c.record);
    EXPECT_EQ(Outcome(written, requests), c.handled);
    // Outcome() sees only whether the number of requests grew; this caps the growth at one per
    // record.
    EXPECT_LE(facility_.requests().size(), requests + 1);
    ++forwarded;
    // ASSERT rather than EXPECT, because the next line calls back(), which needs a non-empty list.
    ASSERT_EQ(cloud_.texts().size(), forwarded) << "every record that parses is forwarded";
    EXPECT_EQ(cloud_.texts().back(), c.record);
  }
}

// Follows single members from JSON into the event. Result 3 gives the success text although
// operationExtra holds "x", while result 2 copies operationExtra, or leaves the text empty without
// it. 4294967295 must stay unsigned: read as a signed 32-bit value it would be -1 and show
// 07:59:59 on the first day of 1970.
TEST_F(LoginRecordTest, LoginEventMembers) {
  struct Case {
    const char* record;
    int32_t event_id;
    std::string user, ip, result_text, time_text;
  } cases[] = {
      {R"({"eventId":0,"ip":"1.2.3.4","localTimestamp":0,"login":{"loginUser":"admin"},"result":3,"operationExtra":"x"})",
       0, "admin", "1.2.3.4", kSucceeded, "1970-01-01 08:00:00"},
      {"{\"eventId\":0,\"localTimestamp\":1700000000,\"login\":{\"loginUser\":\"bob\"},"
       "\"result\":2,\"operationExtra\":\"\xc3\xdc\xc2\xeb\xb4\xed\xce\xf3\"}",
       0, "bob", "", kWrongPassword, "2023-11-15 06:13:20"},
      {R"({"eventId":0,"login":{"loginUser":"bob"},"result":2})", 0, "bob", "", "",
       "1970-01-01 08:00:00"},
      // The largest unsigned 32-bit time, widened before conversion.
      {R"({"eventId":0,"localTimestamp":4294967295,"login":{"loginUser":"a"}})", 0, "a", "", "",
       "2106-02-07 14:28:15"},
      // Brute force: no user name and no result text, even when present.
      {R"({"eventId":1048581,"ip":"1.2.3.4","login":{"loginUser":"admin"},"result":1,"operationExtra":"x"})",
       1048581, "", "1.2.3.4", "", "1970-01-01 08:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const size_t before = log_out_.login_events().size();
    Process(c.record);
    // Exactly one new event per row, which guarantees that back() below is this row's event and
    // not one left by an earlier row.
    ASSERT_EQ(log_out_.login_events().size(), before + 1);
    const LoginEvent e = log_out_.login_events().back();
    // The reserved members must stay empty and zero for both kinds of event in the table.
    EXPECT_EQ(e.reservedText, "");
    EXPECT_EQ(e.reservedValue, 0);
    EXPECT_EQ(e.reservedValue2, 0);
    EXPECT_EQ(e.eventId, c.event_id);
    EXPECT_EQ(e.loginUser, c.user);
    EXPECT_EQ(e.ip, c.ip);
    EXPECT_EQ(e.resultText, c.result_text);
    EXPECT_EQ(e.timeText, c.time_text);
  }
}

TEST_F(LoginRecordTest, ForwardedTextIsTheRecordByteForByte) {
  // Spacing, member order, comments, escapes, GBK bytes (张三) and bytes
  // after the document all reach the cloud centre untouched.
  static const char kRecord[] =
      "  /* from the monitor */ {\"result\" : 1, \"eventId\":0 ,\n"
      "\t\"login\":{\"loginUser\":\"\xd5\xc5\xc8\xfd\"}, // user\n"
      " \"extra\":[1,2,{\"k\":\"\\u4e2d\"}]}\n\0tail";
  // The length comes from the array, minus the terminator the compiler adds. Building the string
  // from the pointer alone would stop at the zero byte before "tail", and the test would no longer
  // cover bytes after the document.
  const std::string bytes(kRecord, sizeof kRecord - 1);
  ProcessLoginRecord(context_, &cloud_, bytes.data(), bytes.size());
  ASSERT_EQ(cloud_.texts().size(), 1u);
  EXPECT_EQ(cloud_.texts()[0], bytes);
  ASSERT_EQ(log_out_.login_events().size(), 1u);
  // The user name arrives as the same raw GBK bytes, with no conversion to another encoding on the
  // way.
  EXPECT_EQ(log_out_.login_events()[0].loginUser, "\xd5\xc5\xc8\xfd");
}

// A member of the wrong type acts like a missing one, and the dispatch follows from that: an
// address given as a number is empty, so event 0 becomes a local login. Numbers out of range, such
// as 1e20 or -5, read as 0, while fractions are cut: 60.9 becomes 60 seconds, shown as 08:01:00.
TEST_F(LoginRecordTest, WrongTypesReadAsEmptyOrZero) {
  struct Case {
    const char* record;
    Handled handled;
    int32_t event_id;
    std::string user, ip, time_text;
  } cases[] = {
      // Text where a number is expected: 0, so a login.
      {R"({"eventId":"1048581","ip":"1.2.3.4"})", Handled::kLogin, 0, "", "1.2.3.4",
       "1970-01-01 08:00:00"},
      {R"({"eventId":true,"ip":"1.2.3.4"})", Handled::kLogin, 0, "", "1.2.3.4",
       "1970-01-01 08:00:00"},
      {R"({"eventId":1e20,"ip":"1.2.3.4"})", Handled::kLogin, 0, "", "1.2.3.4",
       "1970-01-01 08:00:00"},
      {R"({"eventId":4294967296,"ip":"1.2.3.4"})", Handled::kLogin, 0, "", "1.2.3.4",
       "1970-01-01 08:00:00"},
      // A number where text is expected: empty.
      {R"({"eventId":0,"ip":1234,"login":{"loginUser":42}})", Handled::kLocalLogin, 0, "", "",
       "1970-01-01 08:00:00"},
      {R"({"eventId":0,"login":"alice"})", Handled::kLocalLogin, 0, "", "", "1970-01-01 08:00:00"},
      {R"({"eventId":0,"login":["alice"]})", Handled::kLocalLogin, 0, "", "",
       "1970-01-01 08:00:00"},
      {R"({"eventId":0,"localTimestamp":-5})", Handled::kLocalLogin, 0, "", "",
       "1970-01-01 08:00:00"},
      {R"({"eventId":0,"localTimestamp":"60"})", Handled::kLocalLogin, 0, "", "",
       "1970-01-01 08:00:00"},
      {R"({"eventId":0,"localTimestamp":60.9})", Handled::kLocalLogin, 0, "", "",
       "1970-01-01 08:01:00"},
      {R"({"eventId":1048581.0,"ip":"1.2.3.4","result":"1"})", Handled::kBlocked, 1048581, "",
       "1.2.3.4", "1970-01-01 08:00:00"},
      {R"({"eventId":1048581,"ip":["1.2.3.4"],"result":0})", Handled::kNone, 1048581, "", "", ""},
      // A root that is not an object has no members: read like {}.
      {R"([1,2,3])", Handled::kLocalLogin, 0, "", "", "1970-01-01 08:00:00"},
      {R"("text")", Handled::kLocalLogin, 0, "", "", "1970-01-01 08:00:00"},
      {R"(null)", Handled::kLocalLogin, 0, "", "", "1970-01-01 08:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    const size_t written = log_out_.login_events().size();
    const size_t requests = facility_.requests().size();
    const size_t forwarded = cloud_.texts().size();
    EXPECT_NO_THROW(Process(c.record));
    EXPECT_EQ(Outcome(written, requests), c.handled);
    EXPECT_EQ(cloud_.texts().size(), forwarded + 1);
    // The row with an array as its address writes no event, so there is nothing to compare and its
    // expected members are not used.
    if (log_out_.login_events().size() > written) {
      const LoginEvent e = log_out_.login_events().back();
      EXPECT_EQ(e.eventId, c.event_id);
      EXPECT_EQ(e.loginUser, c.user);
      EXPECT_EQ(e.ip, c.ip);
      EXPECT_EQ(e.timeText, c.time_text);
    }
  }
}

TEST_F(LoginRecordTest, RecordsThatDoNotParseAreDroppedWithoutTrace) {
  // The brackets balance, so the syntax is valid and nesting depth is the one reason left to
  // reject the text.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string cases[] = {
      "",
      "{",
      "{\"eventId\":0 \"ip\":\"1.2.3.4\"}",
      "\xff\xfe",
      deep,                                            // deeper than the reader's limit
      std::string("{\"eventId\":0,\"ip\":\"1.2", 22),  // cut short
  };
  for (const std::string& record : cases) {
    // Shortened because the deep record is 10000 characters long and would flood a failure
    // message.
    SCOPED_TRACE(record.substr(0, 40));
    EXPECT_NO_THROW(Process(record));
  }
  // A null pointer with length 0 has to behave like the empty record.
  ProcessLoginRecord(context_, &cloud_, nullptr, 0);
  // Checked once after all inputs, so a single leak from one of them fails the test. Contrast this
  // with records that parse but have an unknown event id: those are forwarded.
  EXPECT_TRUE(cloud_.texts().empty());
  EXPECT_TRUE(log_out_.login_events().empty());
  EXPECT_TRUE(facility_.requests().empty());
}

// Uses a blocked record because it exercises both remaining effects, the request and the event,
// which must happen once each without a cloud centre.
TEST_F(LoginRecordTest, MissingCloudCentreOnlyStopsTheForwarding) {
  const std::string record = R"({"eventId":1048581,"ip":"1.2.3.4","result":0})";
  ProcessLoginRecord(context_, nullptr, record.data(), record.size());
  EXPECT_EQ(facility_.requests().size(), 1u);
  EXPECT_EQ(log_out_.login_events().size(), 1u);
}

// An event log output that throws: the record is still forwarded and
// nothing leaves ProcessLoginRecord.
class ThrowingLogOut : public testing_support::FakeLogOut {
 public:
  // Throws before anything is stored, so this output never records an event.
  fwbase::ResultCode WriteLoginEvent(const LoginEvent&) override {
    throw std::runtime_error("output failed");
  }
};

TEST_F(LoginRecordTest, AThrowingHandlerDoesNotLoseTheForwarding) {
  ThrowingLogOut throwing;
  context_.log_out = &throwing;
  const std::string record = R"({"eventId":0,"login":{"loginUser":"admin"},"result":1})";
  EXPECT_NO_THROW(Process(record));
  ASSERT_EQ(cloud_.texts().size(), 1u);
  EXPECT_EQ(cloud_.texts()[0], record);
  // throwing is a local and dies before the fixture does, so context_ is pointed back at the
  // member output.
  context_.log_out = &log_out_;
}

}  // namespace
