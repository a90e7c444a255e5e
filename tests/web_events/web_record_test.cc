// Web records from bytes to the logged event and the forwarded text, over
// recording fakes of the framework objects.
#include "web_events/web_record.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_framework.h"
#include "tests/support/gbk.h"
#include "tests/support/scoped_tz.h"

namespace {

using testing_support::FakeCloudCenter;
using testing_support::FakeEventContext;
using testing_support::FakeGlobalConfig;
using testing_support::FakeLogOut;
using testing_support::FakeWarningWindow;

using testing_support::ScopedTz;

// Feeds raw record bytes to ProcessWebRecord and checks both results: the event in the fake log
// and the text sent to the fake cloud centre. A record is parsed, read into a WebEvent, turned
// into a sentence and logged, and then forwarded either byte for byte or rewritten. The fixture
// fixes the time zone and owns the fakes that context_ points to. Tests that need a fresh log swap
// that pointer for a local object and must put it back before going on.
class WebRecordTest : public ::testing::Test {
 protected:
  // CST-8 is eight hours ahead of UTC, because POSIX counts offsets west of Greenwich as positive.
  WebRecordTest() : tz_("CST-8") { context_.locations = {{"192.0.2.7", Gbk("北京")}}; }

  // Hands exactly the bytes of `record` (no terminating NUL) to the processor.
  void Process(const std::string& record, fwbase::ICloudCenter* cloud) {
    // Copied to a vector because a std::string has a NUL behind its data, which would hide a
    // processor that relies on one.
    const std::vector<char> bytes(record.begin(), record.end());
    ProcessWebRecord(context_, cloud, bytes.data(), bytes.size());
  }
  void Process(const std::string& record) { Process(record, &cloud_); }

  // The one event logged so far.
  WebEvent Logged() {
    // Expects a single event since the fixture was built; tests that log more read the fake
    // directly.
    const std::vector<WebEvent> events = log_out_.web_events();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? WebEvent() : events.back();
  }

  ScopedTz tz_;
  FakeLogOut log_out_;
  FakeWarningWindow warning_;
  FakeGlobalConfig config_;
  FakeCloudCenter cloud_;
  FakeEventContext context_{&log_out_, &warning_, &config_};
};

TEST_F(WebRecordTest, ReadsEveryMember) {
  // The values differ from one another, so a member read into the wrong field is noticed. The
  // doubled backslashes are JSON escapes and read as one each; "extra" has no field in the event
  // and must do no harm.
  const std::string record = Gbk(
      R"({"localTimestamp":1583985430,"result":1,"ip":"192.0.2.7","http":{)"
      R"("host":"h:8080","url":"/中文.php","queryString":"id=1","referer":"F","userAgent":"UA",)"
      R"("method":"GET","cookie":"c=1","x_forwarded":"XF","type":8,"proxy_ip":"127.0.0.1",)"
      R"("regexMatch":"选择","ruleDesc":"规则","webPagePhysicalPath":"D:\\web\\a.php",)"
      R"("reserve1":"备注","extra":"kept"}})");
  Process(record);
  const WebEvent e = Logged();
  // No member of the record fills these two fields, so they keep their empty values.
  EXPECT_EQ(e.reservedText, "");
  EXPECT_EQ(e.reservedValue, 0);
  // 1583985430 is 03:57:10 UTC, and eight hours more give 11:57:10.
  EXPECT_EQ(e.timeText, "2020-03-12 11:57:10");
  EXPECT_EQ(e.localTimestamp, 1583985430u);
  EXPECT_EQ(e.result, 1);
  EXPECT_EQ(e.ip, "192.0.2.7");
  EXPECT_EQ(e.host, "h");  // port cut for the log
  EXPECT_EQ(e.url, Gbk("/中文.php"));
  EXPECT_EQ(e.queryString, "id=1");
  EXPECT_EQ(e.referer, "F");
  EXPECT_EQ(e.userAgent, "UA");
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.cookie, "c=1");
  EXPECT_EQ(e.x_forwarded, "XF");
  EXPECT_EQ(e.type, 8);
  EXPECT_EQ(e.proxy_ip, "127.0.0.1");
  EXPECT_EQ(e.regexMatch, Gbk("选择"));
  EXPECT_EQ(e.ruleDesc, Gbk("规则"));
  EXPECT_EQ(e.webPagePhysicalPath, "D:\\web\\a.php");
  EXPECT_EQ(e.reserve1, Gbk("备注"));
  // The loopback proxy is read into the event but left out of the sentence, and the port cut from
  // the logged host is still shown.
  EXPECT_EQ(e.message, Gbk("192.0.2.7(北京) 访问 h:8080/中文.php?id=1, 触发规则：规则, "
                           "可疑行为：选择，未拦截。备注"));
}

// localtime_r under a fixed TZ, daylight saving included; the timestamp is
// unsigned 32-bit.
TEST_F(WebRecordTest, TimeTextInLocalTime) {
  // 4294967295 is the largest unsigned 32-bit value; read as signed it would be -1 and land in
  // 1970. The two EST5EDT rows both stand for 12:00 UTC, shown four hours back in July and five in
  // January.
  const struct {
    const char* tz;
    const char* timestamp;
    const char* text;
  } cases[] = {
      {"CST-8", "0", "1970-01-01 08:00:00"},
      {"CST-8", "1583985430", "2020-03-12 11:57:10"},
      {"CST-8", "4294967295", "2106-02-07 14:28:15"},
      {"UTC0", "1625140800", "2021-07-01 12:00:00"},
      {"EST5EDT,M3.2.0,M11.1.0", "1625140800", "2021-07-01 08:00:00"},  // daylight saving
      {"EST5EDT,M3.2.0,M11.1.0", "1609502400", "2021-01-01 07:00:00"},  // standard time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tz << " " << c.timestamp);
    // Replaces the fixture's zone for this round.
    ScopedTz tz(c.tz);
    // A log per round keeps the expected count at one and the event at index 0.
    FakeLogOut log_out;
    context_.log_out = &log_out;
    Process(std::string(R"({"localTimestamp":)") + c.timestamp + "}");
    ASSERT_EQ(log_out.web_events().size(), 1u);
    EXPECT_EQ(log_out.web_events()[0].timeText, c.text);
  }
  // The last local log is gone by now, so the context must not keep pointing to it.
  context_.log_out = &log_out_;
}

// Holds std::string because some texts are produced by Gbk() at run time and joined with UTF-8
// parts.
struct ForwardCase {
  const char* name;
  std::string record;     // as the filter wrote it (GBK)
  std::string forwarded;  // what the cloud centre must receive
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ForwardCase& c, std::ostream* out) { *out << c.name; }

// When nothing is re-encoded the record goes out as it came, byte for byte;
// otherwise in the compact sorted form with the descriptive members in UTF-8
// and the other texts still in GBK.
std::vector<ForwardCase> ForwardCases() {
  // The comments, odd spacing and unsorted members could not survive a rewrite, so equality proves
  // that the original bytes were sent. The empty regexMatch shows that an empty descriptive text
  // does not cause one.
  const std::string verbatim =
      Gbk("/* filter */ { \"ip\" : \"192.0.2.7\",\n  \"http\" : { \"url\" : \"/中文\", \"type\": 8,"
          " \"regexMatch\": \"\", \"host\":\"h:8080\" } , \"result\" : 0 } // end\n");
  // The descriptive members are regexMatch, ruleDesc and reserve1. Once one of them is re-encoded
  // the whole record is written anew: members sorted, absent ip, localTimestamp and result added
  // as null, and a newline at the end. Other texts such as url and cookie stay in GBK, and the
  // query keeps its marker. Text that is not valid GBK goes out empty, while a container in place
  // of text counts as nothing to re-encode.
  return {
      {"nothing_reencoded_verbatim", verbatim, verbatim},
      {"empty_object_verbatim", "{}", "{}"},
      {"rule_desc_reencoded_sorted",
       Gbk(R"({"result":0, "ip":"192.0.2.7", "localTimestamp":5, "http":{"url":"/中文",)"
           R"( "ruleDesc":"防注入", "host":"h:8080", "queryString":"HIGH_RISK_OPERATION:0"}})"),
       "{\"http\":{\"host\":\"h:8080\",\"queryString\":\"HIGH_RISK_OPERATION:0\",\"ruleDesc\":"
       "\"防注入\","
       "\"url\":\"" +
           Gbk("/中文") + "\"},\"ip\":\"192.0.2.7\",\"localTimestamp\":5,\"result\":0}\n"},
      {"missing_root_members_added_as_null", R"({"http":{"ruleDesc":"R"}})",
       "{\"http\":{\"ruleDesc\":\"R\"},\"ip\":null,\"localTimestamp\":null,\"result\":null}\n"},
      {"all_three_reencoded_other_members_kept",
       Gbk(R"({"ip":"1","result":1,"localTimestamp":2,"extra":[1,{"b":"甲"}],)"
           R"("http":{"reserve1":"乙","regexMatch":"丙","ruleDesc":"丁","cookie":"戊"}})"),
       "{\"extra\":[1,{\"b\":\"" + Gbk("甲") + "\"}],\"http\":{\"cookie\":\"" + Gbk("戊") +
           "\",\"regexMatch\":\"丙\",\"reserve1\":\"乙\",\"ruleDesc\":\"丁\"},\"ip\":\"1\","
           "\"localTimestamp\":2,\"result\":1}\n"},
      {"invalid_gbk_forwarded_empty",
       "{\"ip\":\"1\",\"result\":0,\"localTimestamp\":0,"
       "\"http\":{\"regexMatch\":\"\xff\xfe\",\"ruleDesc\":\"R\"}}",
       "{\"http\":{\"regexMatch\":\"\",\"ruleDesc\":\"R\"},\"ip\":\"1\",\"localTimestamp\":0,"
       "\"result\":0}\n"},
      {"boolean_read_as_word",
       R"({"ip":"1","result":0,"localTimestamp":0,"http":{"reserve1":true}})",
       "{\"http\":{\"reserve1\":\"true\"},\"ip\":\"1\",\"localTimestamp\":0,\"result\":0}\n"},
      {"cloud_scan_lower_case_forwarded", R"({"http":{"type":19,"ruleDesc":"x cloud-scan y"}})",
       "{\"http\":{\"ruleDesc\":\"x cloud-scan "
       "y\",\"type\":19},\"ip\":null,\"localTimestamp\":null,"
       "\"result\":null}\n"},
      {"cloud_scan_other_type_forwarded", R"({"http":{"type":20,"ruleDesc":"CLOUD-SCAN"}})",
       "{\"http\":{\"ruleDesc\":\"CLOUD-SCAN\",\"type\":20},\"ip\":null,\"localTimestamp\":null,"
       "\"result\":null}\n"},
      {"wrong_typed_members_verbatim", R"({"ip":7,"http":{"ruleDesc":{"a":1},"regexMatch":[1]}})",
       R"({"ip":7,"http":{"ruleDesc":{"a":1},"regexMatch":[1]}})"},
  };
}

// Each row gets new fakes, so the counts of one sent text and one event belong to that record
// alone.
class ForwardTest : public WebRecordTest, public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(ForwardTest, Forwarded) {
  Process(GetParam().record);
  const std::vector<std::string> sent = cloud_.texts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], GetParam().forwarded);
  // The rewrite for the cloud centre must not cost or duplicate the log entry.
  EXPECT_EQ(log_out_.web_events().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Records, ForwardTest, ::testing::ValuesIn(ForwardCases()),
                         [](const ::testing::TestParamInfo<ForwardCase>& info) {
                           // Serves as the test name suffix, so row names must be unique and
                           // limited to letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// The event keeps the bytes that could not be converted for the cloud centre.
TEST_F(WebRecordTest, EventKeepsInvalidBytes) {
  Process("{\"http\":{\"regexMatch\":\"\xff\xfe\",\"type\":8}}");
  // The conversion works on the forwarded text only; the same bytes go out as an empty string in
  // the invalid_gbk_forwarded_empty row.
  EXPECT_EQ(Logged().regexMatch, "\xff\xfe");
}

// Cloud-scan events of type 19 are logged and never forwarded.
TEST_F(WebRecordTest, CloudScanLoggedNotForwarded) {
  // The text may stand anywhere in the rule, but upper case and type 19 are both needed: the
  // forwarding rows with "cloud-scan" or type 20 are sent.
  Process(R"({"http":{"type":19,"ruleDesc":"rule CLOUD-SCAN 3","regexMatch":"M"}})");
  EXPECT_EQ(Logged().ruleDesc, "rule CLOUD-SCAN 3");
  EXPECT_TRUE(cloud_.texts().empty());
}

TEST_F(WebRecordTest, NoCloudCenterStillLogged) {
  // A null cloud centre skips the forwarding and leaves parsing and logging as they are.
  Process(R"({"http":{"ruleDesc":"R"}})", nullptr);
  EXPECT_EQ(Logged().ruleDesc, "R");
  EXPECT_TRUE(cloud_.texts().empty());
}

// Records that do not parse are dropped without a trace; the next record is
// processed as usual.
TEST_F(WebRecordTest, UnparsableRecordsDropped) {
  // The fourth entry is cut to its first six bytes and ends right after the colon, before the NUL.
  // The last one is balanced and well-formed JSON, so its 1001 levels of nesting alone get it
  // dropped.
  const std::string dropped[] = {
      "",
      "not json",
      R"({"ip":"192.0.2.7")",
      std::string("{\"ip\":\"1\0\"}", 10).substr(0, 6),
      std::string(5000, '['),
      std::string(1001, '[') + std::string(1001, ']'),
  };
  for (const std::string& record : dropped) Process(record);
  ProcessWebRecord(context_, &cloud_, nullptr, 0);
  // A null pointer with a length above 0 must be dropped before anything is read through it.
  ProcessWebRecord(context_, &cloud_, nullptr, 12);
  EXPECT_TRUE(log_out_.web_events().empty());
  EXPECT_TRUE(cloud_.texts().empty());

  // Shows that the failed records left nothing behind that affects the next one.
  Process("{}");
  EXPECT_EQ(log_out_.web_events().size(), 1u);
  EXPECT_EQ(cloud_.texts().size(), 1u);
}

// Only the given length is read: a record followed by other bytes in the
// buffer is forwarded without them.
TEST_F(WebRecordTest, ReadsExactlyTheGivenLength) {
  const std::string buffer = R"({"ip":"192.0.2.7"}{"ip":"other"})";
  // The first object is 18 bytes long: 6 for {"ip": then 11 for the quoted address and 1 for the
  // closing brace. Process() would pass the whole buffer, so the call is made directly.
  ProcessWebRecord(context_, &cloud_, buffer.data(), 18);
  EXPECT_EQ(Logged().ip, "192.0.2.7");
  ASSERT_EQ(cloud_.texts().size(), 1u);
  EXPECT_EQ(cloud_.texts()[0], R"({"ip":"192.0.2.7"})");
}

// An empty record is an event of type 0 at the epoch.
TEST_F(WebRecordTest, EmptyObjectIsCcAttackAtEpoch) {
  Process("{}");
  const WebEvent e = Logged();
  EXPECT_EQ(e.type, 0);
  EXPECT_EQ(e.timeText, "1970-01-01 08:00:00");
  // With no type the value is 0, which selects this sentence; the absent ip and rule leave "()"
  // and an empty reason.
  EXPECT_EQ(e.message, Gbk("() 的访问已被拦截，拦截原因："));
}

// Members of the wrong JSON type read as empty text or 0; none throws.
TEST_F(WebRecordTest, WrongTypesReadAsEmptyOrZero) {
  // Each row pairs a record with its own check, a captureless lambda stored as a function pointer.
  const struct {
    const char* name;
    const char* record;
    void (*check)(const WebEvent&);
  } cases[] = {
      {"number_as_text", R"({"ip":123,"http":{"host":4.5,"type":8}})",
       [](const WebEvent& e) {
         // A number is not turned into text, although a boolean is read as the word "true" in the
         // forwarding rows.
         EXPECT_EQ(e.ip, "");
         EXPECT_EQ(e.host, "");
         EXPECT_EQ(e.type, 8);
       }},
      {"text_as_number", R"({"localTimestamp":"100","result":"1","http":{"type":"8"}})",
       [](const WebEvent& e) {
         // Digits inside quotes are not converted to a number.
         EXPECT_EQ(e.localTimestamp, 0u);
         EXPECT_EQ(e.result, 0);
         EXPECT_EQ(e.type, 0);
       }},
      {"numbers_out_of_range", R"({"localTimestamp":-1,"result":2147483648,"http":{"type":1e20}})",
       [](const WebEvent& e) {
         // Values outside the field's range become 0 rather than wrapping or stopping at the
         // limit: 2147483648 is one more than a signed 32-bit field can hold.
         EXPECT_EQ(e.localTimestamp, 0u);
         EXPECT_EQ(e.result, 0);
         EXPECT_EQ(e.type, 0);
       }},
      {"real_and_boolean_numbers", R"({"localTimestamp":7.9,"result":true,"http":{"type":8.5}})",
       [](const WebEvent& e) {
         // Fractions are cut, not rounded, so 7.9 gives 7, and true counts as 1.
         EXPECT_EQ(e.localTimestamp, 7u);
         EXPECT_EQ(e.result, 1);
         EXPECT_EQ(e.type, 8);
       }},
      {"containers_as_text", R"({"ip":[1],"http":{"url":{"a":"b"},"ruleDesc":null}})",
       [](const WebEvent& e) {
         EXPECT_EQ(e.ip, "");
         EXPECT_EQ(e.url, "");
         EXPECT_EQ(e.ruleDesc, "");
       }},
      {"http_not_object", R"({"ip":"1","http":"host"})",
       [](const WebEvent& e) {
         // A broken http member costs only its own fields; the root members are still read.
         EXPECT_EQ(e.ip, "1");
         EXPECT_EQ(e.host, "");
         EXPECT_EQ(e.type, 0);
       }},
      {"near_names",
       R"({"http":{"hos":"a","hostx":"b","Host":"c","host\u0000":"d","url":"u","reserve":"r"}})",
       [](const WebEvent& e) {
         // Names must match in full and in case. A shorter name, a longer one, and one with a NUL
         // after "host" all fail to fill the field.
         EXPECT_EQ(e.host, "");
         EXPECT_EQ(e.url, "u");
         EXPECT_EQ(e.reserve1, "");
       }},
      {"http_array", R"({"http":[{"ruleDesc":"R"}]})",
       [](const WebEvent& e) { EXPECT_EQ(e.ruleDesc, ""); }},
      {"root_array", R"([{"ip":"1"}])", [](const WebEvent& e) { EXPECT_EQ(e.ip, ""); }},
      {"root_string", R"("text")", [](const WebEvent& e) { EXPECT_EQ(e.ip, ""); }},
      {"root_null", "null", [](const WebEvent& e) { EXPECT_EQ(e.ip, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each row, so the single event and the single text checked below come from this
    // record.
    FakeLogOut log_out;
    FakeCloudCenter cloud;
    context_.log_out = &log_out;
    EXPECT_NO_THROW(Process(c.record, &cloud));
    ASSERT_EQ(log_out.web_events().size(), 1u);
    c.check(log_out.web_events()[0]);
    // Nothing was re-encoded, so the record goes out as it came.
    ASSERT_EQ(cloud.texts().size(), 1u);
    EXPECT_EQ(cloud.texts()[0], c.record);
  }
  // Both fakes of the last row are gone; only the log pointer was put in the context, so only that
  // is restored.
  context_.log_out = &log_out_;
}

// A framework object that throws loses its record only.
class ThrowingLogOut : public FakeLogOut {
 public:
  // Stands in for a log output that fails while an event is being written.
  fwbase::ResultCode WriteWebEvent(const WebEvent&) override { throw std::runtime_error("down"); }
};

TEST_F(WebRecordTest, ThrowingObjectDoesNotEscape) {
  ThrowingLogOut throwing;
  context_.log_out = &throwing;
  EXPECT_NO_THROW(Process(R"({"http":{"ruleDesc":"R"}})"));
  // Logging comes before forwarding, so the exception also keeps this record from the cloud
  // centre.
  EXPECT_TRUE(cloud_.texts().empty());
  context_.log_out = &log_out_;
  // The same record now passes, so the earlier exception left the processor usable.
  Process(R"({"http":{"ruleDesc":"R"}})");
  EXPECT_EQ(cloud_.texts().size(), 1u);
}

// Warnings follow the mask through the whole record path.
TEST_F(WebRecordTest, WarningFromRecord) {
  // Bit 15 belongs to type 26. The type 8 record would need bit 9, so it is processed without
  // opening a window.
  config_.mask = uint64_t{1} << 15;
  Process(R"({"localTimestamp":0,"ip":"192.0.2.7","http":{"type":26}})");
  Process(R"({"localTimestamp":0,"ip":"192.0.2.7","http":{"type":8}})");
  const std::vector<testing_support::Warning> shown = warning_.warnings();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].timeText, "1970-01-01 08:00:00");
  EXPECT_EQ(shown[0].title, Gbk("扫描器屏蔽"));
  // Type 26 reports a block without looking at the result, which this record does not contain.
  EXPECT_EQ(shown[0].message, Gbk("192.0.2.7(北京) 疑似扫描器行为，已被拦截(60分钟后解封)。"));
}

}  // namespace
