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

struct Param {
  std::string kind, key, value;
};

struct AccessCase {
  AccessFormat format;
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
      // X-Forwarded-For from a peer nobody trusts is shown, not believed.
      {json, 5, "127.0.0.1", "127.0.0.1", site, port, "GET", "/index.html", kCurl, ref,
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

void PrintTo(const AccessCase& c, std::ostream* os) {
  *os << (c.format == AccessFormat::kJson ? "json:" : "combined:") << c.line;
}

class AccessLineTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessLineTest, BecomesTheRequestTheModuleParses) {
  const AccessCase& c = GetParam();
  const std::vector<std::string> lines =
      FixtureLines(c.format == AccessFormat::kJson ? "access.json" : "access.combined");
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
  if (c.format == AccessFormat::kJson) {
    // The page file on disk, from $request_filename.
    EXPECT_NE(request.urlfilepath.find(c.url), std::string::npos) << request.urlfilepath;
  } else {
    EXPECT_EQ(request.urlfilepath, "");
  }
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
    {AccessFormat::kCombined,
     R"(127.0.0.1 - - [23/Dec/2026:20:43:54 +0000] "GET /a HTTP/1.1" 200)"},
    {AccessFormat::kCombined,
     R"(127.0.0.1 - - [23/Dec/2026:20:43:54 +0000] "GET /a HTTP/1.1" 200 1 "-" "cut)"},
    {AccessFormat::kCombined, R"(127.0.0.1 - - 23/Dec/2026 "GET /a HTTP/1.1" 200 1 "-" "-")"},
    {AccessFormat::kCombined,
     R"(127.0.0.1 - - [23/Dec/2026:20:43:54] "GET /a HTTP/1.1" 200 1 "-" "-")"},
    {AccessFormat::kCombined,
     R"(127.0.0.1 - - [32/Dec/2026:20:43:54 +0000] "GET /a HTTP/1.1" 200 1 "-" "-")"},
    {AccessFormat::kCombined,
     R"(127.0.0.1 - - [23/Dez/2026:20:43:54 +0000] "GET /a HTTP/1.1" 200 1 "-" "-")"},
    {AccessFormat::kCombined,
     R"(127.0.0.1 - - [23/Dec/2026:20:43:54 +0000]"GET /a HTTP/1.1" 200 1 "-" "-")"},
    {AccessFormat::kCombined, R"(127.0.0.1 - "x" [23/Dec/2026:20:43:54 +0000] 200 1 "-" "-")"},
};

void PrintTo(const BadLine& c, std::ostream* os) {
  *os << (c.format == AccessFormat::kJson ? "json:" : "combined:") << c.line;
}

class BadLineTest : public ::testing::TestWithParam<BadLine> {};

TEST_P(BadLineTest, IsRefused) {
  std::string record = "untouched";
  EXPECT_FALSE(webfeed::ConvertAccessLine(GetParam().line, GetParam().format, &record));
}

INSTANTIATE_TEST_SUITE_P(Lines, BadLineTest, ::testing::ValuesIn(kBadLines));

// Combined lines as nginx writes them, whatever the client put in the parts
// it controls: the address, time and quoted fields come from their anchors.
TEST(AccessRecordTest, CombinedLinesReadFromTheirAnchors) {
  const struct {
    const char* line;
    webfeed::AccessRead read;
    const char* address;
    int64_t time_ms;
    const char* method;
    const char* target;
    const char* referer;
    const char* user_agent;
  } cases[] = {
      {R"(192.0.2.7 - - [23/Dec/2026:20:43:54 +0000] "GET /a?b=1 HTTP/1.1" 200 5 "-" "curl/8")",
       webfeed::AccessRead::kRequest, "192.0.2.7", 1798058634000, "GET", "/a?b=1", "", "curl/8"},
      // Basic authentication users that nginx writes with their spaces,
      // brackets and (escaped) quotes.
      {R"(192.0.2.7 - a b [23/Dec/2026:20:43:54 +0000] "GET /p HTTP/1.1" 401 5 "-" "ua")",
       webfeed::AccessRead::kRequest, "192.0.2.7", 1798058634000, "GET", "/p", "", "ua"},
      {R"(192.0.2.7 - x [1/Jan/2000:00:00:00 +0000] y" "z [23/Dec/2026:20:43:54 +0000] "GET /p HTTP/1.1" 401 5 "-" "ua")",
       webfeed::AccessRead::kBad, "", 0, "", "", "", ""},
      {R"(192.0.2.7 - ] [x [23/Dec/2026:20:43:54 +0000] "GET /p HTTP/1.1" 401 5 "-" "ua")",
       webfeed::AccessRead::kRequest, "192.0.2.7", 1798058634000, "GET", "/p", "", "ua"},
      {R"(192.0.2.7 - \x22a\x22 [23/Dec/2026:20:43:54 +0000] "GET /p HTTP/1.1" 401 5 "-" "ua")",
       webfeed::AccessRead::kRequest, "192.0.2.7", 1798058634000, "GET", "/p", "", "ua"},
      // Time zones east and west.
      {R"(2001:db8::7 - - [24/Dec/2026:04:43:54 +0800] "POST /f HTTP/1.1" 200 5 "http://r/" "u")",
       webfeed::AccessRead::kRequest, "2001:db8::7", 1798058634000, "POST", "/f", "http://r/", "u"},
      {R"(192.0.2.7 - - [23/Dec/2026:15:13:54 -0530] "GET / HTTP/1.0" 200 5 "-" "u")",
       webfeed::AccessRead::kRequest, "192.0.2.7", 1798058634000, "GET", "/", "", "u"},
      // Fields after the user agent (a site's own format) are left alone.
      {R"(192.0.2.7 - - [23/Dec/2026:20:43:54 +0000] "GET /x HTTP/1.1" 200 5 "-" "u" "203.0.113.9")",
       webfeed::AccessRead::kRequest, "192.0.2.7", 1798058634000, "GET", "/x", "", "u"},
      // Requests nginx refused itself: kept with the request line's target.
      {R"(192.0.2.7 - - [23/Dec/2026:20:43:54 +0000] "GET /cgi-bin/.%2e/.%2e/.%2e/bin/sh HTTP/1.1" 400 150 "-" "-")",
       webfeed::AccessRead::kRequest, "192.0.2.7", 1798058634000, "GET",
       "/cgi-bin/.%2e/.%2e/.%2e/bin/sh", "", ""},
      // No request at all, or no target: traffic without a record.
      {R"(192.0.2.7 - - [23/Dec/2026:20:43:54 +0000] "-" 400 0 "-" "-")",
       webfeed::AccessRead::kNoTarget, "192.0.2.7", 1798058634000, "", "", "", ""},
      {R"(192.0.2.7 - - [23/Dec/2026:20:43:54 +0000] "" 400 0 "-" "-")",
       webfeed::AccessRead::kNoTarget, "192.0.2.7", 1798058634000, "", "", "", ""},
      {R"(192.0.2.7 - - [23/Dec/2026:20:43:54 +0000] "CONNECT example.com:443 HTTP/1.1" 400 0 "-" "-")",
       webfeed::AccessRead::kNoTarget, "192.0.2.7", 1798058634000, "CONNECT", "example.com:443", "",
       ""},
  };
  for (const auto& c : cases) {
    webfeed::AccessRequest request;
    ASSERT_EQ(webfeed::ReadAccessLine(c.line, AccessFormat::kCombined, webfeed::AddressPrefixes(),
                                      &request),
              c.read)
        << c.line;
    if (c.read == webfeed::AccessRead::kBad) continue;
    EXPECT_EQ(request.addresses.client, c.address) << c.line;
    EXPECT_EQ(request.time_ms, c.time_ms) << c.line;
    EXPECT_EQ(request.method, c.method) << c.line;
    EXPECT_EQ(request.request_uri, c.target) << c.line;
    EXPECT_EQ(request.referer, c.referer) << c.line;
    EXPECT_EQ(request.user_agent, c.user_agent) << c.line;
  }
}

// The shipped JSON format's own fields: the server's name, the time, and the
// request line of a request nginx refused before it had a $request_uri.
TEST(AccessRecordTest, JsonLinesGiveTimeServerAndRefusedRequests) {
  webfeed::AccessRequest request;
  ASSERT_EQ(webfeed::ReadAccessLine(
                R"({"remote_addr":"192.0.2.7","host":"other.test","server_name":"shop.test",)"
                R"("time":"1798058634.250","method":"GET","request_uri":"",)"
                R"("request":"GET /cgi-bin/.%2e/.%2e/ HTTP/1.1"})",
                AccessFormat::kJson, webfeed::AddressPrefixes(), &request),
            webfeed::AccessRead::kRequest);
  EXPECT_EQ(request.time_ms, 1798058634250);
  EXPECT_EQ(request.server_name, "shop.test");
  EXPECT_EQ(request.request_uri, "/cgi-bin/.%2e/.%2e/");
  // Without a request line, and in the older form without time.
  ASSERT_EQ(webfeed::ReadAccessLine(R"({"remote_addr":"192.0.2.7","request_uri":""})",
                                    AccessFormat::kJson, webfeed::AddressPrefixes(), &request),
            webfeed::AccessRead::kNoTarget);
  EXPECT_EQ(request.time_ms, -1);
  EXPECT_EQ(request.addresses.client, "192.0.2.7");
}

TEST(AccessRecordTest, ForwardedForBelievedFromTrustedProxiesOnly) {
  const std::vector<std::string> lines = FixtureLines("access.json");
  ASSERT_GT(lines.size(), 5u);
  webfeed::AddressPrefixes trusted;
  std::string why;
  ASSERT_TRUE(trusted.Add("127.0.0.1", &why));
  std::string record;
  ASSERT_TRUE(webfeed::ConvertAccessLine(lines[5], AccessFormat::kJson, &record, trusted));
  CollectionRequest request;
  ASSERT_TRUE(ParseRecord(record, request)) << record;
  EXPECT_EQ(request.ip, "10.0.0.2");  // the hop 127.0.0.1 saw
  EXPECT_EQ(request.peerip, "127.0.0.1");
  ASSERT_TRUE(trusted.Add("10.0.0.0/8", &why));
  ASSERT_TRUE(webfeed::ConvertAccessLine(lines[5], AccessFormat::kJson, &record, trusted));
  ASSERT_TRUE(ParseRecord(record, request)) << record;
  EXPECT_EQ(request.ip, "203.0.113.7");
}

TEST(AccessRecordTest, NullMembersReadAsEmpty) {
  std::string record;
  ASSERT_TRUE(webfeed::ConvertAccessLine(R"({"request_uri":"/a?k=v","cookie":null})",
                                         AccessFormat::kJson, &record));
  CollectionRequest request;
  ASSERT_TRUE(ParseRecord(record, request));
  EXPECT_EQ(request.url, "/a");
  ASSERT_EQ(request.params.size(), 1u);
  EXPECT_EQ(request.params[0].key, "k");
}

// nginx's escape=json leaves bytes above 0x7F as they came: a client's raw
// GBK bytes are not UTF-8, and only they become "?".
TEST(AccessRecordTest, RawBytesThatAreNotUtf8BecomeQuestionMarks) {
  std::string record;
  ASSERT_TRUE(webfeed::ConvertAccessLine(std::string(R"({"request_uri":"/s?q=)") + "\xc4\xe3" +
                                             R"(&k=v","user_agent":"中 )" + "\xff" + R"("})",
                                         AccessFormat::kJson, &record));
  CollectionRequest request;
  ASSERT_TRUE(ParseRecord(record, request));
  EXPECT_EQ(request.useragent, Gbk("中 ?"));
  ASSERT_EQ(request.params.size(), 2u);
  EXPECT_EQ(request.params[0].value, "??");
}

TEST(AccessRecordTest, FormatNames) {
  AccessFormat format = AccessFormat::kJson;
  EXPECT_TRUE(webfeed::ParseAccessFormat("combined", &format));
  EXPECT_EQ(format, AccessFormat::kCombined);
  EXPECT_TRUE(webfeed::ParseAccessFormat("json", &format));
  EXPECT_EQ(format, AccessFormat::kJson);
  EXPECT_FALSE(webfeed::ParseAccessFormat("JSON", &format));
}

}  // namespace
