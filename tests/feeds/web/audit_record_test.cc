// Audit documents of a real ModSecurity with the Core Rule Set against the web
// records written, read back through the module's own web record processing
// so that the logged event and its sentence are what an administrator sees.
#include "feeds/web/audit_record.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/local_time.h"
#include "tests/feeds/web/fixture_lines.h"
#include "tests/feeds/web/logged_event.h"
#include "tests/support/gbk.h"
#include "tests/support/scoped_tz.h"

namespace {

using testing_support::ScopedTz;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One row names a document by fixture file and line and gives the event expected from it. The last
// three members carry defaults, so a row may stop after regex_match; a row that needs another time
// must spell out ip as well, as the last one does.
struct AuditCase {
  const char* fixture;
  // Counted from zero, as an index into the vector FixtureLines returns.
  size_t line;
  // In these rows 8 goes with SQL injection, 9 with XSS, 10 with path traversal and file access,
  // and 26 with a scanner's User-Agent.
  int type;
  // 0 when the request was intercepted, 1 when it was let through; this also picks the phrase
  // looked for in the sentence.
  int result;
  const char* url;
  const char* query;
  const char* rule_desc;
  const char* regex_match;
  const char* ip = "127.0.0.1";
  // Local time of the document's "time_stamp" ("Wed Dec 23 20:44:12 2026")
  // in the zone of the test.
  unsigned when = 1798029852u;
  // Must name the same instant as `when`: 1798029852 is 12:44:12 UTC, and the eight hours of the
  // test's zone make it 20:44:12.
  const char* time_text = "2026-12-23 20:44:12";
};

const AuditCase kRealDocuments[] = {
    {"audit-blocking.json", 0, 8, 0, "/index.html", "id=1%27%20OR%20%271%27=%271",
     "SQL Injection Attack Detected via libinjection",
     "Matched Data: s&sos found within ARGS:id: 1' OR '1'='1"},
    {"audit-blocking.json", 1, 9, 0, "/search.html", "q=%3Cscript%3Ealert(1)%3C/script%3E",
     "XSS Attack Detected via libinjection",
     "Matched Data: XSS data found within ARGS:q: <script>alert(1)</script>"},
    {"audit-blocking.json", 2, 26, 0, "/index.html", "",
     "Found User-Agent associated with security scanner",
     "Matched Data: sqlmap found within REQUEST_HEADERS:User-Agent: sqlmap/1.7.2#stable "
     "(https://sqlmap.org)"},
    {"audit-blocking.json", 3, 10, 0, "/index.html", "file=../../../../etc/passwd",
     "Path Traversal Attack (/../)",
     "Matched Data: /../ found within ARGS:file: ../../../../etc/passwd"},
    // Worst severity ties (all critical): the first attack match decides.
    // Its X-Forwarded-For comes from a peer nobody trusts: the peer is the
    // client.
    {"audit-blocking.json", 5, 10, 0, "/index.html", "cmd=;cat%20/etc/passwd",
     "OS File Access Attempt", "Matched Data: etc/passwd found within ARGS:cmd: ;cat /etc/passwd",
     "127.0.0.1"},
    {"audit-blocking.json", 6, 8, 0, "/index.html", "",
     "SQL Injection Attack Detected via libinjection",
     "Matched Data: sUEnk found within ARGS:pass: x' union select password from users--"},
    // The engine only detecting: the same matches, let through.
    {"audit-detecting.json", 0, 8, 1, "/index.html", "id=1%27%20OR%20%271%27=%271",
     "SQL Injection Attack Detected via libinjection",
     "Matched Data: s&sos found within ARGS:id: 1' OR '1'='1"},
    // A 405 from nginx itself while only detecting is no interception.
    {"audit-detecting.json", 1, 8, 1, "/index.html", "",
     "SQL Injection Attack Detected via libinjection",
     "Matched Data: sUEnk found within ARGS:pass: x' union select password from users--",
     "127.0.0.1", 1798029853u, "2026-12-23 20:44:13"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AuditCase. A failing row is then reported as file and line instead of a dump of its bytes.
void PrintTo(const AuditCase& c, std::ostream* os) { *os << c.fixture << ":" << c.line; }

class RealDocumentTest : public ::testing::TestWithParam<AuditCase> {
 protected:
  // POSIX zones count westward, so "CST-8" is eight hours ahead of UTC. As a fixture member it is
  // constructed before the test body, so both the conversion and the reading back run in this
  // zone.
  ScopedTz tz_{"CST-8"};
};

TEST_P(RealDocumentTest, BecomesTheRecordTheModuleShows) {
  const AuditCase& c = GetParam();
  const std::vector<std::string> lines = FixtureLines(c.fixture);
  // ASSERT rather than EXPECT: a fixture that is too short has to end the test before the line is
  // indexed.
  ASSERT_LT(c.line, lines.size());
  std::string record;
  ASSERT_EQ(webfeed::ConvertAuditDocument(lines[c.line], webfeed::kDefaultMaxSeverity, &record),
            webfeed::AuditOutcome::kRecord);
  const WebEvent e = Logged(record);
  EXPECT_EQ(e.type, c.type);
  EXPECT_EQ(e.result, c.result);
  EXPECT_EQ(e.ip, c.ip);
  EXPECT_EQ(e.host, "shop.example.test");  // the module cuts the port for the log
  EXPECT_EQ(e.url, c.url);
  EXPECT_EQ(e.queryString, c.query);
  EXPECT_EQ(e.ruleDesc, c.rule_desc);
  EXPECT_EQ(e.regexMatch, c.regex_match);
  EXPECT_EQ(e.localTimestamp, c.when);
  EXPECT_EQ(e.timeText, c.time_text);
  // The sentence names the host with its port and says what happened.
  EXPECT_TRUE(Contains(e.message, "shop.example.test:33463") || c.type == 26) << e.message;
  // The message is GBK and the literals here are not, so they are converted before the bytes are
  // compared. Neither phrase contains the other, so a sentence with the wrong outcome cannot pass.
  EXPECT_TRUE(Contains(e.message, Gbk(c.result == 0 ? "已被拦截" : "未拦截"))) << e.message;
}

// Without this the TEST_P body would not be run for any row; with it each row is a test of its
// own.
INSTANTIATE_TEST_SUITE_P(Fixtures, RealDocumentTest, ::testing::ValuesIn(kRealDocuments));

// Converts one document three times while the list of trusted proxies grows, so only the trust
// changes and the client moves one step to the left each time.
TEST(AuditRecordTest, ForwardedRequestNamesClientProxyRefererAndCookie) {
  const std::string document = FixtureLines("audit-blocking.json")[5];
  std::string record;
  // From a peer nobody trusts, the header is shown and not believed.
  ASSERT_EQ(webfeed::ConvertAuditDocument(document, webfeed::kDefaultMaxSeverity, &record),
            webfeed::AuditOutcome::kRecord);
  WebEvent e = Logged(record);
  EXPECT_EQ(e.ip, "127.0.0.1");
  // Empty because the peer itself counts as the client, which leaves no proxy to name.
  EXPECT_EQ(e.proxy_ip, "");
  EXPECT_EQ(e.x_forwarded, "203.0.113.7, 10.0.0.2");
  // Behind trusted proxies, the right-most hop they do not hold.
  webfeed::AddressPrefixes trusted;
  std::string why;
  ASSERT_TRUE(trusted.Add("127.0.0.1", &why));
  ASSERT_EQ(webfeed::ConvertAuditDocument(document, webfeed::kDefaultMaxSeverity, &record, trusted),
            webfeed::AuditOutcome::kRecord);
  EXPECT_EQ(Logged(record).ip, "10.0.0.2");
  ASSERT_TRUE(trusted.Add("10.0.0.0/8", &why));
  ASSERT_EQ(webfeed::ConvertAuditDocument(document, webfeed::kDefaultMaxSeverity, &record, trusted),
            webfeed::AuditOutcome::kRecord);
  e = Logged(record);
  EXPECT_EQ(e.ip, "203.0.113.7");
  EXPECT_EQ(e.proxy_ip, "127.0.0.1");
  EXPECT_EQ(e.x_forwarded, "203.0.113.7, 10.0.0.2");
  EXPECT_EQ(e.referer, "http://ref.example.test/p?x=1");
  EXPECT_EQ(e.cookie, "sid=abc; theme=dark");
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.userAgent, "curl/7.88.1");
}

TEST(AuditRecordTest, LoneNoticeGivesNoRecordUnlessTheLevelAllowsIt) {
  const std::string notice = FixtureLines("audit-blocking.json")[4];  // 920350 only
  std::string record;
  EXPECT_EQ(webfeed::ConvertAuditDocument(notice, webfeed::kDefaultMaxSeverity, &record),
            webfeed::AuditOutcome::kBelowLevel);
  // A larger number is a milder severity, so passing 5 admits findings that the default leaves
  // out. In the edge cases below, the default accepts severity 2 and turns down 4.
  ASSERT_EQ(webfeed::ConvertAuditDocument(notice, 5, &record), webfeed::AuditOutcome::kRecord);
  const WebEvent e = Logged(record);
  EXPECT_EQ(e.type, 11);
  EXPECT_EQ(e.result, 1);  // status 200
  EXPECT_EQ(e.ruleDesc, "Host header is a numeric IP address");
}

// Hand-made documents for what a real engine does not log on demand: damaged
// documents, members of the wrong type, a scanner let through, long data.
struct EdgeCase {
  // Also becomes part of the test's name, so it must be unique and made of letters, digits and
  // underscores only.
  const char* name;
  std::string document;
  webfeed::AuditOutcome outcome;
  int type;    // when a record
  int result;  // when a record
};

// Builds a document from pieces spliced in unescaped: `messages` must already be a JSON array.
// Other tests rely on the fixed parts: TimeStampsInLocalTime searches for this exact time stamp,
// and HostWithoutPortGetsTheServerPort needs the host without a port next to host_port 8080.
std::string Transaction(const std::string& engine, int status, const std::string& messages) {
  return R"({"transaction":{"client_ip":"192.0.2.7","time_stamp":"Wed Dec 23 20:43:54 2026",)"
         R"("host_port":8080,"request":{"method":"GET","uri":"/a?b=1","headers":{"host":"h"}},)"
         R"("response":{"http_code":)" +
         std::to_string(status) + R"(},"producer":{"secrules_engine":")" + engine +
         R"("},"messages":)" + messages + "}}";
}

// One element for the array given to Transaction. The severity is written as a JSON string, while
// `tags` goes in raw and must be valid JSON itself, such as [].
std::string Message(const std::string& id, const std::string& severity, const std::string& tags) {
  return R"({"message":"M","details":{"ruleId":")" + id + R"(","severity":")" + severity +
         R"(","data":"D","tags":)" + tags + "}}";
}

// In WorstSeverityDecides the milder 920350 comes first, yet 942100 with severity 2 sets type 8,
// so order does not decide between unequal severities. The scanner rule gives 20 when let through,
// against 26 for the blocked scanner in the real documents. The last row has neither engine nor
// status and is expected as let through.
const EdgeCase kEdgeCases[] = {
    {"Empty", "", webfeed::AuditOutcome::kBad, 0, 0},
    {"NotJson", "{\"transaction\":", webfeed::AuditOutcome::kBad, 0, 0},
    {"RootArray", "[1,2]", webfeed::AuditOutcome::kBad, 0, 0},
    {"TransactionNotObject", R"({"transaction":"x"})", webfeed::AuditOutcome::kBad, 0, 0},
    {"NoMessages", R"({"transaction":{}})", webfeed::AuditOutcome::kBelowLevel, 0, 0},
    {"MessagesOfWrongTypes", R"({"transaction":{"messages":[1,"x",{"details":[]},null]}})",
     webfeed::AuditOutcome::kBelowLevel, 0, 0},
    {"ThresholdAlone", Transaction("Enabled", 403, "[" + Message("949110", "2", "[]") + "]"),
     webfeed::AuditOutcome::kRecord, 20, 0},
    {"CustomRuleTypedByTag",
     Transaction("Enabled", 403, "[" + Message("1000001", "2", R"(["attack-xss"])") + "]"),
     webfeed::AuditOutcome::kRecord, 9, 0},
    {"WorstSeverityDecides",
     Transaction("Enabled", 403,
                 "[" + Message("920350", "4", "[]") + "," + Message("942100", "2", "[]") + "]"),
     webfeed::AuditOutcome::kRecord, 8, 0},
    {"WarningWithStatus403IsNoInterception",
     Transaction("Enabled", 403, "[" + Message("920350", "4", "[]") + "]"),
     webfeed::AuditOutcome::kBelowLevel, 0, 0},
    {"ScannerLetThroughIsPlainFinding",
     Transaction("DetectionOnly", 200, "[" + Message("913100", "2", "[]") + "]"),
     webfeed::AuditOutcome::kRecord, 20, 1},
    {"SeverityAsNumberAndTagsNotArray",
     R"({"transaction":{"messages":[{"message":7,"details":{"ruleId":942100,"severity":2,"tags":"x"}}]}})",
     webfeed::AuditOutcome::kRecord, 8, 1},
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

// Sets no time zone, since only type and result are compared and neither is a time.
class EdgeCaseTest : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeCaseTest, BoundedOutcome) {
  const EdgeCase& c = GetParam();
  std::string record;
  ASSERT_EQ(webfeed::ConvertAuditDocument(c.document, webfeed::kDefaultMaxSeverity, &record),
            c.outcome);
  // The other outcomes give no record to read back, so the zeros in their type and result columns
  // are not looked at.
  if (c.outcome != webfeed::AuditOutcome::kRecord) return;
  const WebEvent e = Logged(record);
  EXPECT_EQ(e.type, c.type);
  EXPECT_EQ(e.result, c.result);
}

INSTANTIATE_TEST_SUITE_P(Documents, EdgeCaseTest, ::testing::ValuesIn(kEdgeCases),
                         [](const ::testing::TestParamInfo<EdgeCase>& info) {
                           return std::string(info.param.name);
                         });

// Raw request bytes that are not UTF-8 (ModSecurity copies them into its
// document) cost only themselves: the document is read with "?" for them.
TEST(AuditRecordTest, InvalidUtf8IsReadWithQuestionMarks) {
  // The bad bytes sit in ordinary literals because a raw string would keep "\xff" as four
  // characters. The chain starts with a std::string because two literals cannot be added.
  const std::string document =
      std::string(
          R"({"transaction":{"client_ip":"192.0.2.7","request":{"method":"GET","uri":"/a)") +
      "\xff" + "?q=" + "\xc4\xe3" + R"(","headers":{"User-Agent":"UA )" + "\xfe\xff" +
      R"("}},"messages":[)" + Message("942100", "2", "[]") + "]}}";
  std::string record;
  ASSERT_EQ(webfeed::ConvertAuditDocument(document, webfeed::kDefaultMaxSeverity, &record),
            webfeed::AuditOutcome::kRecord);
  const WebEvent e = Logged(record);
  EXPECT_EQ(e.url, "/a?");
  // One question mark for each bad byte: 0xc4 opens a two-byte sequence, but 0xe3 does not
  // continue it.
  EXPECT_EQ(e.queryString, "q=??");
  EXPECT_EQ(e.userAgent, "UA ??");
  EXPECT_EQ(e.type, 8);
}

TEST(AuditRecordTest, TimeStampsInLocalTime) {
  // With no offset, the stamps read as UTC and the expected seconds can be written as constants.
  ScopedTz tz("UTC0");
  const struct {
    const char* stamp;
    uint32_t seconds;  // 0: the time of conversion
  } cases[] = {
      {"Thu Dec 03 01:02:03 2026", 1796259723u},
      {"Thu Dec  3 01:02:03 2026", 1796259723u},
      {"Thu Foo 03 01:02:03 2026", 0},
      {"Thu Dec 03 01:02:03 2026 extra", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    std::string document = Transaction("Enabled", 403, "[" + Message("942100", "2", "[]") + "]");
    // Has to match the stamp in Transaction to the letter; otherwise find returns npos and replace
    // throws.
    const std::string from = "Wed Dec 23 20:43:54 2026";
    document.replace(document.find(from), from.size(), c.stamp);
    std::string record;
    // Taken before the conversion, so that a stamp that cannot be read, replaced by the current
    // time, can be checked against a lower bound.
    const int64_t before = platform::NowSeconds();
    ASSERT_EQ(webfeed::ConvertAuditDocument(document, webfeed::kDefaultMaxSeverity, &record),
              webfeed::AuditOutcome::kRecord);
    const uint32_t seen = Logged(record).localTimestamp;
    if (c.seconds != 0) {
      EXPECT_EQ(seen, c.seconds) << c.stamp;
    } else {
      EXPECT_GE(seen, before) << c.stamp;
    }
  }
}

TEST(AuditRecordTest, HostWithoutPortGetsTheServerPort) {
  std::string record;
  ASSERT_EQ(webfeed::ConvertAuditDocument(
                Transaction("Enabled", 403, "[" + Message("942100", "2", "[]") + "]"),
                webfeed::kDefaultMaxSeverity, &record),
            webfeed::AuditOutcome::kRecord);
  EXPECT_TRUE(Contains(Logged(record).message, "h:8080/a?b=1"));
}

// Covers two limits of the texts: characters GBK lacks, and matched data longer than the record
// takes. The data here is 1200 bytes of UTF-8.
TEST(AuditRecordTest, TextsBecomeGbkAndTheMatchIsCut) {
  std::string data;
  for (int i = 0; i < 200; ++i) data += "注入";  // 6 bytes of UTF-8 each
  // Within the raw string, \" is a JSON escape, so the message read from the document holds plain
  // quotes.
  const std::string document = Transaction(
      "Enabled", 403,
      R"([{"message":"规则 \"x\" ☃","details":{"ruleId":"942100","severity":"2","data":")" + data +
          R"("}}])");
  std::string record;
  ASSERT_EQ(webfeed::ConvertAuditDocument(document, webfeed::kDefaultMaxSeverity, &record),
            webfeed::AuditOutcome::kRecord);
  const WebEvent e = Logged(record);
  // A valid character that GBK lacks costs one "?" for all three of its bytes, unlike the invalid
  // bytes above, which cost one each.
  EXPECT_EQ(e.ruleDesc, Gbk("规则 \"x\" ") + "?");  // the snowman is not in GBK
  // 256 bytes of UTF-8 hold 85 whole characters of three bytes.
  std::string expected;
  // 42 pairs are 84 characters or 252 bytes, and the single character added below makes 255; one
  // more would need 258. The cut is thus measured in UTF-8, before the conversion, as 256 bytes of
  // GBK would hold 128 of these characters.
  for (int i = 0; i < 42; ++i) expected += "注入";
  EXPECT_EQ(e.regexMatch, Gbk(expected + "注"));
}

}  // namespace
