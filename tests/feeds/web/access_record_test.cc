// Access-log lines of a real nginx (the shipped JSON format and "combined")
// against the collection records written, read back with the module's own
// collection record parse.
#include "feeds/web/access_record.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collection/collection_request.h"
#include "tests/feeds/web/fixture_lines.h"
#include "tests/support/gbk.h"

namespace {

using webfeed::AccessFormat;

// One expected request parameter. Lists of these are compared with request.params by index, so
// their order is part of the expectation.
struct Param {
  std::string kind, key, value;
};

struct AccessCase {
  AccessFormat format;
  // Zero-based index into the fixture that goes with the format: access.json for kJson,
  // access.combined for kCombined. Inserting a fixture line shifts the rows behind it.
  size_t line;
  std::string ip, peerip, hostname, port, method, url, useragent, referer, xforwarded;
  std::vector<Param> params;
};

const std::string kCurl = "curl/7.88.1";

std::vector<AccessCase> Cases() {
  const std::string browser = Gbk("Mozilla/5.0 (X11; Linux x86_64) 浏览器");
  const std::vector<Param> sqli = {{"urlquery", "id", "1%27%20OR%20%271%27"}};
  const std::vector<Param> forwarded = {{"urlquery", "cmd", ";cat%20/etc/passwd"},
                                        {"cookie", "sid", "abc; theme"}};
  // Percent escapes stay as sent: %E4%B8%AD%E6%96%87 still spells UTF-8 bytes, while the raw
  // characters of the user agent in the same line become GBK.
  const std::vector<Param> chinese = {{"urlquery", "q", "%E4%B8%AD%E6%96%87"},
                                      {"urlquery", "page", "2"}};
  const std::string site = "shop.example.test", port = "33463",
                    ref = "http://ref.example.test/p?x=1";
  const AccessFormat json = AccessFormat::kJson, combined = AccessFormat::kCombined;
  return {
      {json, 0, "127.0.0.1", "127.0.0.1", site, port, "GET", "/index.html", kCurl, "", "", sqli},
      {json,
       2,
       "127.0.0.1",
       "127.0.0.1",
       site,
       port,
       "GET",
       "/index.html",
       "sqlmap/1.7.2#stable (https://sqlmap.org)",
       "",
       "",
       {}},
      {json, 5, "203.0.113.7", "127.0.0.1", site, port, "GET", "/index.html", kCurl, ref,
       "203.0.113.7, 10.0.0.2", forwarded},
      {json, 6, "127.0.0.1", "127.0.0.1", site, port, "GET", "/search.html", browser, "", "",
       chinese},
      {json,
       7,
       "127.0.0.1",
       "127.0.0.1",
       site,
       port,
       "POST",
       "/index.html",
       kCurl,
       "",
       "",
       {{"postdata", "user", "admin"},
        {"postdata", "pass", "x%27%20union%20select%20password%20from%20users--"}}},
      // "combined" carries no host, port, cookie or body.
      {combined, 0, "127.0.0.1", "127.0.0.1", "", "", "GET", "/index.html", kCurl, "", "", sqli},
      {combined,
       5,
       "127.0.0.1",
       "127.0.0.1",
       "",
       "",
       "GET",
       "/index.html",
       kCurl,
       ref,
       "",
       {{"urlquery", "cmd", ";cat%20/etc/passwd"}}},
      // nginx's \xHH escapes undone before the text becomes GBK.
      {combined, 6, "127.0.0.1", "127.0.0.1", "", "", "GET", "/search.html", browser, "", "",
       chinese},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AccessCase. A failing case then prints as "json:5" rather than as the bytes of the struct.
void PrintTo(const AccessCase& c, std::ostream* os) {
  *os << (c.format == AccessFormat::kJson ? "json:" : "combined:") << c.line;
}

class AccessLineTest : public ::testing::TestWithParam<AccessCase> {};

// The line goes through ConvertAccessLine and the result through ParseRecord, so a change of the
// record layout on one side alone fails here.
TEST_P(AccessLineTest, BecomesTheRequestTheModuleParses) {
  const AccessCase& c = GetParam();
  const std::vector<std::string> lines =
      FixtureLines(c.format == AccessFormat::kJson ? "access.json" : "access.combined");
  // Must come before the index below: a fixture that cannot be read gives an empty vector.
  ASSERT_LT(c.line, lines.size());
  std::string record;
  ASSERT_TRUE(webfeed::ConvertAccessLine(lines[c.line], c.format, &record)) << lines[c.line];
  CollectionRequest request;
  ASSERT_TRUE(ParseRecord(record, request)) << record;
  EXPECT_EQ(request.user, "");
  EXPECT_EQ(request.process, "nginx");
  EXPECT_EQ(request.ip, c.ip);
  EXPECT_EQ(request.peerip, c.peerip);
  EXPECT_EQ(request.hostname, c.hostname);
  EXPECT_EQ(request.port, c.port);
  EXPECT_EQ(request.method, c.method);
  EXPECT_EQ(request.url, c.url);
  EXPECT_EQ(request.useragent, c.useragent);
  EXPECT_EQ(request.referer, c.referer);
  EXPECT_EQ(request.xforwarded, c.xforwarded);
  // The url may stand anywhere in the path, so the directory in front of it is not pinned down.
  if (c.format == AccessFormat::kJson) {
    // The page file on disk, from $request_filename.
    EXPECT_NE(request.urlfilepath.find(c.url), std::string::npos) << request.urlfilepath;
  } else {
    EXPECT_EQ(request.urlfilepath, "");
  }
  // Stops on a wrong count, because the loop indexes both lists with the same i.
  ASSERT_EQ(request.params.size(), c.params.size()) << record;
  for (size_t i = 0; i < c.params.size(); ++i) {
    EXPECT_EQ(request.params[i].kind, c.params[i].kind);
    EXPECT_EQ(request.params[i].key, c.params[i].key);
    EXPECT_EQ(request.params[i].value, c.params[i].value);
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, AccessLineTest, ::testing::ValuesIn(Cases()));

struct BadLine {
  AccessFormat format;
  const char* line;
};

// In JSON, request_uri is required, and a member of the wrong type refuses the line even when
// request_uri is good ("host":5). In combined, the bracketed time, a request with a method and
// path, and both closing quoted fields are required. Raw strings keep nginx's backslash escapes as
// text.
const BadLine kBadLines[] = {
    {AccessFormat::kJson, ""},
    {AccessFormat::kJson, "not json"},
    {AccessFormat::kJson, "[\"request_uri\"]"},
    {AccessFormat::kJson, R"({"request_uri":"/a","host":5})"},
    {AccessFormat::kJson, R"({"request_uri":["/a"]})"},
    {AccessFormat::kJson, R"({"host":"h"})"},
    {AccessFormat::kJson, R"({"request_uri":"/a?b=1")"},
    {AccessFormat::kCombined, ""},
    {AccessFormat::kCombined, "127.0.0.1"},
    {AccessFormat::kCombined, R"(127.0.0.1 - - [23/Dec/2026:20:43:54 +0000] "-" 400 0 "-" "-")"},
    {AccessFormat::kCombined,
     R"(127.0.0.1 - - [23/Dec/2026:20:43:54 +0000] "GET /a HTTP/1.1" 200)"},
    {AccessFormat::kCombined,
     R"(127.0.0.1 - - [23/Dec/2026:20:43:54 +0000] "GET /a HTTP/1.1" 200 1 "-" "cut)"},
    {AccessFormat::kCombined, R"(127.0.0.1 - - 23/Dec/2026 "GET /a HTTP/1.1" 200 1 "-" "-")"},
    {AccessFormat::kCombined,
     R"(127.0.0.1 - - [23/Dec/2026:20:43:54 +0000] "\x16\x03\x01" 400 0 "-" "-")"},
};

void PrintTo(const BadLine& c, std::ostream* os) {
  *os << (c.format == AccessFormat::kJson ? "json:" : "combined:") << c.line;
}

class BadLineTest : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadLineTest, IsRefused) {
  // A refusal is the false return alone; nothing is demanded of what the record holds afterwards.
  std::string record = "untouched";
  EXPECT_FALSE(webfeed::ConvertAccessLine(GetParam().line, GetParam().format, &record));
}

INSTANTIATE_TEST_SUITE_P(Lines, BadLineTest, ::testing::ValuesIn(kBadLines));

TEST(AccessRecordTest, NullMembersReadAsEmpty) {
  std::string record;
  ASSERT_TRUE(webfeed::ConvertAccessLine(R"({"request_uri":"/a?k=v","cookie":null})",
                                         AccessFormat::kJson, &record));
  CollectionRequest request;
  ASSERT_TRUE(ParseRecord(record, request));
  EXPECT_EQ(request.url, "/a");
  // One parameter means that the null cookie added none. Null counts as absent here, unlike the
  // number for "host" in kBadLines, which refuses the line.
  ASSERT_EQ(request.params.size(), 1u);
  EXPECT_EQ(request.params[0].key, "k");
}

// nginx's escape=json leaves bytes above 0x7F as they came: a client's raw
// GBK bytes are not UTF-8, and only they become "?".
TEST(AccessRecordTest, RawBytesThatAreNotUtf8BecomeQuestionMarks) {
  std::string record;
  // Raw string literals do not process \x escapes, so the invalid bytes are spliced in from
  // ordinary literals.
  ASSERT_TRUE(webfeed::ConvertAccessLine(std::string(R"({"request_uri":"/s?q=)") + "\xc4\xe3" +
                                             R"(&k=v","user_agent":"中 )" + "\xff" + R"("})",
                                         AccessFormat::kJson, &record));
  CollectionRequest request;
  ASSERT_TRUE(ParseRecord(record, request));
  EXPECT_EQ(request.useragent, Gbk("中 ?"));
  ASSERT_EQ(request.params.size(), 2u);
  // One "?" for each bad byte, so two here. The "&" after them still separates the parameters,
  // which gives the count of two.
  EXPECT_EQ(request.params[0].value, "??");
}

TEST(AccessRecordTest, FormatNames) {
  // Starts as kJson so that the first call has to change it; the "json" call then has to change it
  // back. Names are matched with case, so "JSON" is refused.
  AccessFormat format = AccessFormat::kJson;
  EXPECT_TRUE(webfeed::ParseAccessFormat("combined", &format));
  EXPECT_EQ(format, AccessFormat::kCombined);
  EXPECT_TRUE(webfeed::ParseAccessFormat("json", &format));
  EXPECT_EQ(format, AccessFormat::kJson);
  EXPECT_FALSE(webfeed::ParseAccessFormat("JSON", &format));
}

}  // namespace
