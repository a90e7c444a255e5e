// The questionable-value report, the collection event and the URL sample of
// new keys.
#include "collection/questionable_report.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include "frame/json_reader.h"
#include "platform/local_time.h"
#include "tests/support/collection_test_env.h"
#include "tests/support/fake_framework.h"

namespace {

using coll_test::Param;
using testing_support::FakeCloudCenter;

// Pins how item codes add up. Each item with code 0 puts its text in Array and adds 1 to
// ArrayCount and 100 to QuestionableValue; codes 2 and 7 add nothing, wherever they stand in the
// list. So T, R, U gives [T,U], 2 and 200. A list in which nothing scores gives false and no
// report.
TEST(QuestionableReport, ScoresAndListsOnlyItemsThatChangeTheValue) {
  struct Case {
    const char* what;
    QuestionableItemList items;
    bool reported;
    std::string report;
  };
  // The item texts go into Array unquoted, joined by commas, so T is not valid JSON here. Callers
  // have to pass text that is already JSON if the report is to be parsed. The spacing and line
  // breaks of the report are part of the expected text.
  const Case cases[] = {
      {"empty list", {}, false, ""},
      {"only a reset", {{2, "R"}}, false, ""},
      {"one finding",
       {{0, "T"}},
       true,
       "{\n \"Array\" : [T],\n\"ArrayCount\" : 1,\n\"QuestionableValue\" : 100\n}"},
      {"finding then reset",
       {{0, "T"}, {2, "R"}},
       true,
       "{\n \"Array\" : [T],\n\"ArrayCount\" : 1,\n\"QuestionableValue\" : 100\n}"},
      {"reset then finding",
       {{2, "R"}, {0, "T"}},
       true,
       "{\n \"Array\" : [T],\n\"ArrayCount\" : 1,\n\"QuestionableValue\" : 100\n}"},
      {"two findings",
       {{0, "T"}, {2, "R"}, {0, "U"}},
       true,
       "{\n \"Array\" : [T,U],\n\"ArrayCount\" : 2,\n\"QuestionableValue\" : 200\n}"},
      {"unknown code scores nothing", {{7, "X"}}, false, ""},
  };
  for (const Case& c : cases) {
    // Starting from a marker text instead of an empty string shows that a false result leaves the
    // caller's string untouched, rather than clearing it.
    std::string report = "unchanged";
    EXPECT_EQ(BuildQuestionableReport(&c.items, &report), c.reported) << c.what;
    EXPECT_EQ(report, c.reported ? c.report : "unchanged") << c.what;
  }
  std::string report = "unchanged";
  // A null list counts as nothing to report: false, with the output left alone.
  EXPECT_FALSE(BuildQuestionableReport(nullptr, &report));
  EXPECT_EQ(report, "unchanged");
}

// One item may carry several JSON objects joined by a comma. ArrayCount and the score count items,
// while Array holds objects: the first item brings two and the second one, so Array has 3
// elements, ArrayCount is 2 and QuestionableValue is 200.
TEST(QuestionableReport, ReportOfJsonItemsIsAJsonObject) {
  const std::string finding =
      "{\n   \"from\" : \"urlquery\",\n   \"key\" : \"f\",\n   \"type\" : \"high_risk_string\",\n"
      "   \"why\" : \"/etc/passwd||\"\n}\n";
  QuestionableItemList items = {{0, finding + "," + finding}, {0, finding}};
  std::string report;
  ASSERT_TRUE(BuildQuestionableReport(&items, &report));
  Json::Value root;
  ASSERT_TRUE(ParseJsonLenient(report.data(), report.data() + report.size(), &root)) << report;
  EXPECT_EQ(root["Array"].size(), 3u);
  EXPECT_EQ(root["Array"][2]["why"].asString(), "/etc/passwd||");
  EXPECT_EQ(root["ArrayCount"].asInt(), 2);
  EXPECT_EQ(root["QuestionableValue"].asInt(), 200);
}

TEST(QuestionableReport, AddAppendsToTheBoundListOnly) {
  QuestionableItemList items;
  AddQuestionableItem(&items, 0, "T");
  AddQuestionableItem(&items, 2, "R");
  // Stops the test here on a wrong size, since the next lines index the second item.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].code, 2);
  EXPECT_EQ(items[1].text, "R");
  AddQuestionableItem(nullptr, 0, "dropped");  // no list bound: nothing happens
}

// The request shared by the event tests. Nearly every field has its own value, so a swapped pair
// would show in the exact text comparison. The parameters mix the three sources on purpose: the
// cookie sits between query and body values, which shows that the event sorts them by source.
CollectionRequest FullRequest() {
  CollectionRequest request;
  request.user = "\xd5\xc5\xc8\xfd";  // 张三 (GBK)
  request.process = "w3wp.exe";
  request.ip = "1.2.3.4";
  request.peerip = "10.0.0.5";
  request.hostname = "h";
  request.port = "80";
  request.method = "GET";
  request.url = "/x";
  request.urlfilepath = "C:\\inetpub\\x.asp";
  request.xforwarded = "xf";
  request.useragent = "ua";
  request.referer = "r";
  request.params = {Param("urlquery", "a", "1"), Param("postdata", "b", "2"),
                    Param("cookie", "c", "3"), Param("urlquery", "d", "%27")};
  return request;
}

// Compares the whole line, so member order, escaping and the closing newline all count. Query and
// body parameters are joined in request order as a=1&b=2&d=%27, with %27 kept encoded, and the
// cookie goes to its own member. peerip appears as proxy_ip, and the port is not in the event. The
// report is embedded as an escaped string, so even the cut-off JSON passed here is accepted.
TEST(CollectionEvent, FastWriterLineWithRebuiltQueryAndCookie) {
  const std::string expected =
      "{\"eventId\":0,\"http\":{\"cookie\":\"c=3\",\"host\":\"h\",\"method\":\"GET\","
      "\"proxy_ip\":\"10.0.0.5\",\"queryString\":\"a=1&b=2&d=%27\",\"referer\":\"r\","
      "\"url\":\"/x\",\"userAgent\":\"ua\",\"x_forwarded\":\"xf\"},\"ip\":\"1.2.3.4\","
      "\"localTimestamp\":1545188400,\"operation\":\"data_collection\",\"operationExtra\":"
      "\"{\\n \\\"Array\\\"\",\"result\":1,\"subject\":{\"process\":\"w3wp.exe\",\"type\":"
      "\"web\",\"user\":\"\xd5\xc5\xc8\xfd\",\"webPagePhysicalPath\":\"C:\\\\inetpub\\\\x.asp\"}}"
      "\n";
  EXPECT_EQ(BuildCollectionEvent(FullRequest(), "{\n \"Array\"", 1545188400u), expected);
}

// With no matching parameter the member is absent, not present with an empty text. A body
// parameter alone is enough to create queryString, because body values are joined into it.
TEST(CollectionEvent, EmptyQueryAndCookieAreLeftOut) {
  struct Case {
    const char* what;
    std::vector<RequestParam> params;
    bool has_query, has_cookie;
  };
  const Case cases[] = {
      {"no parameters", {}, false, false},
      {"only cookies", {Param("cookie", "s", "1")}, false, true},
      {"only body", {Param("postdata", "b", "2")}, true, false},
  };
  for (const Case& c : cases) {
    CollectionRequest request = FullRequest();
    request.params = c.params;
    const std::string text = BuildCollectionEvent(request, "", 7);
    Json::Value event;
    ASSERT_TRUE(ParseJsonLenient(text.data(), text.data() + text.size(), &event));
    EXPECT_EQ(event["http"].isMember("queryString"), c.has_query) << c.what;
    EXPECT_EQ(event["http"].isMember("cookie"), c.has_cookie) << c.what;
    EXPECT_EQ(event["operation"].asString(), "data_collection");
    EXPECT_EQ(event["result"].asInt(), 1);
    EXPECT_EQ(event["eventId"].asInt(), 0);
  }
}

TEST(CollectionEvent, SendHandsTheEventToTheCloudCentreWithTheTimeNow) {
  FakeCloudCenter cloud;
  // The clock is read before and after the call, so the timestamp can be checked as a range
  // without fixing the time.
  const int64_t before = platform::NowSeconds();
  EXPECT_TRUE(SendCollectionEvent(&cloud, FullRequest(), "REPORT"));
  const int64_t after = platform::NowSeconds();
  ASSERT_EQ(cloud.texts().size(), 1u);
  const std::string text = cloud.texts()[0];
  Json::Value event;
  ASSERT_TRUE(ParseJsonLenient(text.data(), text.data() + text.size(), &event));
  EXPECT_GE(event["localTimestamp"].asInt64(), before);
  EXPECT_LE(event["localTimestamp"].asInt64(), after);
  EXPECT_EQ(event["operationExtra"].asString(), "REPORT");
  // Rebuilding the event with the timestamp read back from it makes an exact comparison possible,
  // whatever second the call fell in.
  EXPECT_EQ(text, BuildCollectionEvent(FullRequest(), "REPORT",
                                       static_cast<uint32_t>(event["localTimestamp"].asUInt())));

  EXPECT_FALSE(SendCollectionEvent(nullptr, FullRequest(), "REPORT"));
}

// The address is host, port, url and query put together. The port is added, and its type checked,
// only when the host has no colon: the number 80 passes beside h:81, while 8080 beside h refuses
// the record. Missing and null members read as empty, but a query that is present and empty still
// adds the question mark. A null record therefore sends just the colon.
TEST(NotifyNewKeys, SendsAddressMethodAndBody) {
  struct Case {
    const char* what;
    std::string record;
    bool sent;
    std::string address, method, body;
  };
  const Case cases[] = {
      {"port appended", R"({"hostname":"h","port":"8080","url":"/x","method":"GET"})", true,
       "h:8080/x", "GET", ""},
      {"host with a port", R"({"hostname":"h:81","port":"8080","url":"/x"})", true, "h:81/x", "",
       ""},
      {"port not read when the host has one", R"({"hostname":"h:81","port":80,"url":"/x"})", true,
       "h:81/x", "", ""},
      {"empty query keeps the ?", R"({"hostname":"h","port":"80","url":"/x","query":""})", true,
       "h:80/x?", "", ""},
      {"query and body",
       R"({"hostname":"h","port":"80","url":"/x","query":"a=1","postdata":"b=2","method":"POST"})",
       true, "h:80/x?a=1", "POST", "b=2"},
      {"null query and body",
       R"({"hostname":"h","port":"80","url":"/x","query":null,"postdata":null})", true, "h:80/x",
       "", ""},
      {"true as text", R"(/* c */ {"hostname":"h","port":"80","url":"/x","query":true})", true,
       "h:80/x?true", "", ""},
      {"null record", "null", true, ":", "", ""},
      {"GBK bytes kept", "{\"hostname\":\"h\",\"port\":\"80\",\"url\":\"/\xd2\xb3\"}", true,
       "h:80/\xd2\xb3", "", ""},
      {"port is a number", R"({"hostname":"h","port":8080,"url":"/x"})", false, "", "", ""},
      {"query is an array", R"({"hostname":"h","port":"80","url":"/x","query":["a"]})", false, "",
       "", ""},
      {"method is an object", R"({"hostname":"h","port":"80","url":"/x","method":{}})", false, "",
       "", ""},
      {"root is an array", R"([1])", false, "", "", ""},
      {"not JSON", R"({"hostname":"h")", false, "", "", ""},
  };
  for (const Case& c : cases) {
    // A new fake for each case, so the sample count belongs to that case alone.
    FakeCloudCenter cloud;
    EXPECT_EQ(NotifyNewKeys(&cloud, c.record), c.sent) << c.what;
    const auto samples = cloud.samples();
    // A refused record must send nothing at all, not a partial sample. The assertion also guards
    // the indexing below.
    ASSERT_EQ(samples.size(), c.sent ? 1u : 0u) << c.what;
    if (!c.sent) continue;
    EXPECT_EQ(samples[0].address, c.address) << c.what;
    EXPECT_EQ(samples[0].method, c.method) << c.what;
    EXPECT_EQ(samples[0].body, c.body) << c.what;
  }
  EXPECT_FALSE(NotifyNewKeys(nullptr, R"({"hostname":"h","port":"80","url":"/x"})"));
}

// The flow sends the sample from the parsed request: for every record the
// parse accepts, the same call as from the record's text.
TEST(NotifyNewKeys, ParsedRequestSendsWhatTheTextSends) {
  // Only records that ParseRecord accepts belong here, as the loop asserts it. The list favours
  // spots where two readers could drift apart: null against empty, booleans as text, a repeated
  // query member whose last value is null, and an escaped NUL inside the query.
  const std::string records[] = {
      R"({"hostname":"h","port":"8080","url":"/x","method":"GET"})",
      R"({"hostname":"h:81","port":"8080","url":"/x"})",
      R"({"hostname":"h","port":"80","url":"/x","query":""})",
      R"({"hostname":"h","port":"80","url":"/x","query":"a=1&b","postdata":"b=2","method":"POST"})",
      R"({"hostname":"h","port":"80","url":"/x","query":null,"postdata":null})",
      R"(/* c */ {"hostname":"h","port":"80","url":"/x","query":true,"postdata":false})",
      R"({"hostname":"h","query":"1","query":null})",
      "null",
      "{\"hostname\":\"h\",\"url\":\"/\xd2\xb3\",\"query\":\"a\\u0000b\"}",
  };
  for (const std::string& record : records) {
    CollectionRequest request;
    ASSERT_TRUE(ParseRecord(record, request)) << record;
    // Separate fakes keep the two calls apart, so each must produce exactly one sample of its own
    // before they are compared.
    FakeCloudCenter from_text;
    FakeCloudCenter from_request;
    EXPECT_TRUE(NotifyNewKeys(&from_text, record)) << record;
    EXPECT_TRUE(NotifyNewKeys(&from_request, request)) << record;
    const auto want = from_text.samples();
    const auto got = from_request.samples();
    ASSERT_EQ(want.size(), 1u) << record;
    ASSERT_EQ(got.size(), 1u) << record;
    EXPECT_EQ(got[0].address, want[0].address) << record;
    EXPECT_EQ(got[0].method, want[0].method) << record;
    EXPECT_EQ(got[0].body, want[0].body) << record;
  }
  EXPECT_FALSE(NotifyNewKeys(nullptr, CollectionRequest()));
}

}  // namespace
