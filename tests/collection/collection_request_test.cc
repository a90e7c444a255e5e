// The collection record parse: member reading, the cut of the three parameter
// texts into parameters, the key and list caps, and records that must be
// rejected without harm.
#include "collection/collection_request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Feeds record texts to ParseRecord and compares the resulting CollectionRequest with the expected
// members and parameters; SplitByChar is also called directly. Record and Quote build the JSON
// text, Pairs makes long parameter texts, and Describe prints the actual list when a comparison
// fails. Table cases run through a loop that makes a new request for each case, so no case sees
// another's parameters. The remaining tests cover rejected records, the cap that the three texts
// share, and input of several megabytes.
struct P {
  std::string kind;
  std::string key;
  std::string value;
};

// Lets the expected tables stay plain string triples. The fields are compared as std::string, so
// bytes after an embedded NUL count too.
bool operator==(const P& a, const RequestParam& b) {
  return a.kind == b.kind && a.key == b.key && a.value == b.value;
}

// For failure messages only: nothing is escaped, so a value holding | or ] makes the text
// ambiguous.
std::string Describe(const std::vector<RequestParam>& params) {
  std::string out;
  for (const RequestParam& p : params) out += "[" + p.kind + "|" + p.key + "|" + p.value + "]";
  return out;
}

// A JSON string literal of raw bytes: only '"' and '\\' escaped, every other
// byte (GBK, controls) copied as it is.
std::string Quote(const std::string& bytes) {
  // The bytes a"b become the literal "a\"b", so a quote in the data cannot end the literal early.
  std::string out = "\"";
  for (char c : bytes) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// An omitted text becomes an empty string member, not a missing one; the table spells out the
// missing case by hand.
std::string Record(const std::string& query, const std::string& postdata = "",
                   const std::string& cookie = "") {
  return "{\"query\":" + Quote(query) + ",\"postdata\":" + Quote(postdata) +
         ",\"cookie\":" + Quote(cookie) + "}";
}

struct SplitCase {
  const char* name;
  std::string record;
  std::vector<P> expected;
};

// The two sides of the key limit: 65 bytes is the longest key kept, 66 the shortest one skipped.
const std::string k65(65, 'k');
const std::string k66(66, 'k');

// Each text is cut at "&" and each piece at "=". The first two parts become key and value, and the
// pair is dropped if either is empty. So "x=1=2" keeps x and 1, while "k==v" has an empty second
// part and v does not move up. The cookie "a=1; b=2" is a single piece with the parts a, "1; b"
// and 2, which is why its value is "1; b".
TEST(CollectionParse, SplitsParameterTexts) {
  const SplitCase cases[] = {
      {"pieces_without_key_or_value_dropped",
       Record("a=1&b&c=&=d&e=5"),
       {{"urlquery", "a", "1"}, {"urlquery", "e", "5"}}},
      {"parts_after_second_dropped", Record("x=1=2"), {{"urlquery", "x", "1"}}},
      {"cookie_cut_at_ampersand_not_semicolon",
       Record("", "", "a=1; b=2"),
       {{"cookie", "a", "1; b"}}},
      {"percent_escapes_kept", Record("q=%27"), {{"urlquery", "q", "%27"}}},
      {"plus_kept", Record("q=a+b"), {{"urlquery", "q", "a+b"}}},
      {"empty_texts_give_nothing", Record(""), {}},
      {"missing_texts_give_nothing", R"({"user":"u"})", {}},
      {"only_separators", Record("&&=&==&"), {}},
      {"literal_nil_key_dropped", Record("_nil=v&k=v"), {{"urlquery", "k", "v"}}},
      {"empty_second_part_drops_pair", Record("k==v"), {}},
      {"repeated_keys_each_kept",
       Record("k=1&k=2"),
       {{"urlquery", "k", "1"}, {"urlquery", "k", "2"}}},
      {"key_of_65_kept_66_skipped_rest_considered",
       Record(k65 + "=a&" + k66 + "=b&z=c"),
       {{"urlquery", k65, "a"}, {"urlquery", "z", "c"}}},
      {"order_query_body_cookie",
       Record("q=1", "p=2&p2=3", "c=4"),
       {{"urlquery", "q", "1"},
        {"postdata", "p", "2"},
        {"postdata", "p2", "3"},
        {"cookie", "c", "4"}}},
      {"gbk_and_control_bytes_kept",
       Record("\xc4\xe3=\xba\xc3\x01"),  // 你=好
       {{"urlquery", "\xc4\xe3", "\xba\xc3\x01"}}},
      {"nul_bytes_kept",
       R"({"query":"k\u0000=v\u0000w"})",
       {{"urlquery", std::string("k\0", 2), std::string("v\0w", 3)}}},
      {"members_read_after_unknown_number",
       R"({"other":5,"query":"a=1"})",
       {{"urlquery", "a", "1"}}},
  };
  for (const SplitCase& c : cases) {
    CollectionRequest request;
    ASSERT_TRUE(ParseRecord(c.record, request)) << c.name;
    // The size must match before the loop below may index params by the expected positions.
    ASSERT_EQ(request.params.size(), c.expected.size())
        << c.name << ": " << Describe(request.params);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_TRUE(c.expected[i] == request.params[i])
          << c.name << " #" << i << ": " << Describe(request.params);
    }
  }
}

// n separators give n+1 pieces, empty ones included: "a&&b&" has three separators and four pieces.
// Empty data is the exception and gives none, not one empty piece.
TEST(CollectionParse, SplitByCharKeepsEveryStretch) {
  struct Case {
    std::string data;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},         {"a&&b&", {"a", "", "b", ""}},
      {"&", {"", ""}},  {"&a", {"", "a"}},
      {"abc", {"abc"}}, {std::string("x\0&\0y", 5), {std::string("x\0", 2), std::string("\0y", 2)}},
  };
  for (const Case& c : cases) {
    // The preset element shows that SplitByChar appends and does not clear the vector first.
    std::vector<std::string> pieces = {"kept"};
    SplitByChar(c.data.data(), c.data.size(), '&', pieces);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(pieces, expected) << "data of " << c.data.size() << " bytes";
  }
}

// Booleans arrive as the words true and false, and null as empty text, so callers see strings
// throughout. The record has no query, postdata or cookie, hence the empty list at the end.
TEST(CollectionParse, ReadsMembersAsText) {
  const std::string record = R"(// a line comment
  {
    /* a block comment */
    "user": "u\u4f60",  // \u escapes become UTF-8
    "process": true, "ip": false, "peerip": null,
    "hostname": "h", "port": "80", "method": "GET", "url": "/a",
    "urlfilepath": "C:\\site\\a", "xforwarded": "x", "useragent": "ua",
    "referer": "r"
  })";
  CollectionRequest request;
  ASSERT_TRUE(ParseRecord(record, request));
  // U+4F60 is the three bytes E4 BD A0 in UTF-8; it is not turned into GBK, even though raw GBK
  // bytes elsewhere pass through unchanged.
  EXPECT_EQ(request.user, "u\xe4\xbd\xa0");
  EXPECT_EQ(request.process, "true");
  EXPECT_EQ(request.ip, "false");
  EXPECT_EQ(request.peerip, "");
  EXPECT_EQ(request.hostname, "h");
  EXPECT_EQ(request.port, "80");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "/a");
  EXPECT_EQ(request.urlfilepath, "C:\\site\\a");
  EXPECT_EQ(request.xforwarded, "x");
  EXPECT_EQ(request.useragent, "ua");
  EXPECT_EQ(request.referer, "r");
  EXPECT_TRUE(request.params.empty());
}

// A null root counts as a valid record without members, unlike the array, string, number and true
// roots that the next test rejects.
TEST(CollectionParse, NullRootIsAnEmptyRequest) {
  for (const char* record : {"null", " null ", "/* c */ null"}) {
    CollectionRequest request;
    ASSERT_TRUE(ParseRecord(record, request)) << record;
    EXPECT_TRUE(request.user.empty() && request.url.empty() && request.port.empty());
    EXPECT_TRUE(request.params.empty());
  }
}

// A number, array or object is refused in a member the request reads, so "port":80 fails, although
// a number in an unknown member passes in the split table. One bad member fails the record even
// after valid ones.
TEST(CollectionParse, RejectsInvalidRecords) {
  const std::string deep_array = std::string(5000, '[') + std::string(5000, ']');
  // The nesting sits in a member the request does not read and follows a valid query, yet it must
  // still fail the whole record.
  const std::string deep_member =
      "{\"query\":\"a=1\",\"x\":" + std::string(3000, '[') + std::string(3000, ']') + "}";
  // Braces are balanced, so the text is well-formed JSON and its depth is the reason for the
  // refusal.
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(3000, '}');
    return s;
  }();
  const struct {
    const char* name;
    std::string record;
  } cases[] = {
      {"empty_text", ""},
      {"not_json", "user=a&query=b"},
      {"truncated", R"({"user":"a")"},
      {"binary", std::string("\0\xff\x01{", 4)},
      {"root_array", R"([{"user":"a"}])"},
      {"root_string", R"("user")"},
      {"root_number", "80"},
      {"root_true", "true"},
      {"port_number", R"({"port":80})"},
      {"port_real", R"({"port":80.5})"},
      {"query_array", R"({"query":["a=1"]})"},
      {"cookie_object", R"({"cookie":{"a":"1"}})"},
      {"user_object_after_valid_members", R"({"process":"p","user":{}})"},
      {"deep_array_root", deep_array},
      {"deep_array_member", deep_member},
      {"deep_object_root", deep_objects},
  };
  for (const auto& c : cases) {
    CollectionRequest request;
    // Only the result is checked; what a failed parse leaves in the request is not fixed here.
    EXPECT_FALSE(ParseRecord(c.record, request)) << c.name;
  }
}

// Pairs("q", 3) gives "q0=v&q1=v&q2=v". There is no trailing "&", and each piece is a valid pair,
// so count is the number of parameters before the cap.
std::string Pairs(const std::string& prefix, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += "&";
    text += prefix + std::to_string(i) + "=v";
  }
  return text;
}

TEST(CollectionParse, ListCapIsSharedByTheThreeTexts) {
  {
    CollectionRequest request;
    // The query alone overfills the list: q0 to q100 take the 101 places, and the body and cookie
    // add nothing.
    ASSERT_TRUE(ParseRecord(Record(Pairs("q", 150), Pairs("p", 3), Pairs("c", 3)), request));
    ASSERT_EQ(request.params.size(), 101u);
    EXPECT_EQ(request.params.front().key, "q0");
    EXPECT_EQ(request.params.back().key, "q100");
    for (const RequestParam& p : request.params) EXPECT_EQ(p.kind, "urlquery");
  }
  {
    // 100 from the query leave room for exactly one more, from the body.
    CollectionRequest request;
    ASSERT_TRUE(ParseRecord(Record(Pairs("q", 100), Pairs("p", 5), Pairs("c", 5)), request));
    ASSERT_EQ(request.params.size(), 101u);
    EXPECT_EQ(request.params[100].kind, "postdata");
    EXPECT_EQ(request.params[100].key, "p0");
  }
  {
    // Dropped pieces do not count towards the cap.
    std::string query;
    // Each turn adds three pieces that yield no parameter: one without "=", one without a value
    // and one without a key. The closing "&" keeps q0 from joining the last of them.
    for (int i = 0; i < 500; ++i) query += "drop&k=&=v&";
    query += Pairs("q", 101);
    CollectionRequest request;
    // The 101 valid pairs fill the list exactly, so the cookie pair finds no room.
    ASSERT_TRUE(ParseRecord(Record(query, "", "c=1"), request));
    ASSERT_EQ(request.params.size(), 101u);
    EXPECT_EQ(request.params.back().key, "q100");
  }
}

TEST(CollectionParse, LargeHostileTextsStayBounded) {
  // A record near the queue's size made almost only of separators, then one
  // valid pair; and one huge value holding every byte value.
  std::string separators(4 * 1024 * 1024, '&');
  separators += "k=v";
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) {
    // "&" and "=" would cut the value, and the quote and backslash would need escaping. The other
    // 252 byte values stay, NUL and raw control bytes among them.
    if (i != '&' && i != '=' && i != '"' && i != '\\') all_bytes.push_back(static_cast<char>(i));
  }
  std::string huge_value;
  while (huge_value.size() < 2 * 1024 * 1024) huge_value += all_bytes;

  CollectionRequest a;
  ASSERT_TRUE(ParseRecord(Record(separators), a));
  ASSERT_EQ(a.params.size(), 1u);
  EXPECT_EQ(a.params[0].key, "k");

  CollectionRequest b;
  ASSERT_TRUE(ParseRecord(Record("", "", "big=" + huge_value), b));
  ASSERT_EQ(b.params.size(), 1u);
  // A value has no length cap at this size, and a NUL inside does not end it.
  EXPECT_EQ(b.params[0].value, huge_value);

  std::vector<std::string> pieces;
  SplitByChar(separators.data(), 16, '&', pieces);
  EXPECT_EQ(pieces.size(), 17u);  // stays inside the given length
}

}  // namespace
