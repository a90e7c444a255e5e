// Request texts of add_ip_control as the module and hostile senders write
// them, against the entries the host takes from them.
#include "host/enforcement/ip_control_request.h"

#include <gtest/gtest.h>

namespace host {
namespace enforcement {
namespace {

// One request text with the outcome for the text as a whole and, if it parses, for each entry.
struct Case {
  const char* text;
  bool parses;
  // One "range/timeout" or "!error part" per entry.
  std::vector<std::string> entries;
};

// An entry with an error shows only the error, so the tables say nothing about the range or time
// such an entry holds.
std::string Describe(const RequestEntry& e) {
  if (!e.error.empty()) return "!" + e.error;
  return e.range.ToText() + "/" + std::to_string(e.timeout_s);
}

// There are two levels of failure. The text as a whole is refused when it is not complete JSON,
// not an object, has a "list" that is not an array, or names "list" twice. A fault inside one
// entry leaves the parse successful and is kept in that entry's error. A missing AddrEnd means a
// single address, a missing TimeOut means 0, and the largest 64-bit TimeOut is passed on uncut,
// since the cap is applied by the manager.
TEST(IpControlRequest, EntriesOfRequestTexts) {
  const Case cases[] = {
      // The module's own text.
      {"{\"list\":[{\"AddrBegin\":\"203.0.113.9\",\"AddrEnd\":\"203.0.113.9\",\"Remark\":\"\","
       "\"TimeOut\":600}],\"target\":\"kernel\",\"type\":0}\n",
       true,
       {"203.0.113.9/600"}},
      {"{\"list\":[{\"AddrBegin\":\"10.0.0.1\",\"AddrEnd\":\"10.0.0.9\",\"TimeOut\":0}]}",
       true,
       {"10.0.0.1-10.0.0.9/0"}},
      {"{\"list\":[{\"AddrBegin\":\"2001:db8::1\",\"AddrEnd\":\"2001:DB8::1\"}]}",
       true,
       {"2001:db8::1/0"}},
      {"{\"list\":[{\"AddrBegin\":\"10.0.0.9\",\"AddrEnd\":\"10.0.0.1\",\"TimeOut\":5}]}",
       true,
       {"!range begins above its end"}},
      {"{\"list\":[{\"AddrBegin\":\"10.0.0.1\",\"AddrEnd\":\"2001:db8::1\"}]}",
       true,
       {"!range mixes IPv4 and IPv6"}},
      {"{\"list\":[{\"AddrBegin\":\"10.0.0.256\",\"AddrEnd\":\"10.0.0.256\"}]}",
       true,
       {"!not an address: \"10.0.0.256\""}},
      // A hyphen inside one end must not make a range of it.
      {"{\"list\":[{\"AddrBegin\":\"10.0.0.1-10.0.0.200\",\"AddrEnd\":\"\"}]}",
       true,
       {"!not an address: \"10.0.0.1-10.0.0.200\""}},
      {"{\"list\":[{\"AddrBegin\":\" 10.0.0.1\",\"AddrEnd\":\"10.0.0.1\"}]}",
       true,
       {"!not an address: \" 10.0.0.1\""}},
      {"{\"list\":[{\"AddrBegin\":\"10.0.0.1\",\"TimeOut\":-1}]}",
       true,
       {"!TimeOut is not a non-negative integer"}},
      {"{\"list\":[{\"AddrBegin\":\"10.0.0.1\",\"TimeOut\":\"60\"}]}",
       true,
       {"!TimeOut is not a non-negative integer"}},
      {"{\"list\":[{\"AddrBegin\":\"10.0.0.1\",\"TimeOut\":18446744073709551615}]}",
       true,
       {"10.0.0.1/18446744073709551615"}},
      // One bad entry leaves its neighbours as they are.
      {"{\"list\":[{\"AddrBegin\":\"x\"},7,{\"AddrBegin\":\"192.0.2.1\",\"TimeOut\":3}]}",
       true,
       {"!not an address: \"x\"", "!list entry is not an object", "192.0.2.1/3"}},
      {"{\"list\":[{\"AddrEnd\":\"192.0.2.1\"}]}", true, {"!no AddrBegin"}},
      {"{\"list\":[]}", true, {}},
      {"{\"list\":{\"AddrBegin\":\"10.0.0.1\"}}", false, {}},
      {"[1,2]", false, {}},
      {"{\"list\":[{\"AddrBegin\":\"10.0.0.1\"", false, {}},
      {"", false, {}},
      {"{\"list\":[],\"list\":[]}", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<RequestEntry> entries;
    std::string error;
    EXPECT_EQ(ParseIpControlRequest(c.text, &entries, &error), c.parses) << c.text;
    if (!c.parses) {
      EXPECT_FALSE(error.empty()) << c.text;
      // After a refusal only the error text is checked; what the entries then hold is left open.
      continue;
    }
    std::vector<std::string> got;
    for (const RequestEntry& e : entries) got.push_back(Describe(e));
    // Comparing whole vectors also checks number and order, so a bad entry has to keep its place
    // in the list instead of being dropped.
    EXPECT_EQ(got, c.entries) << c.text;
  }
}

TEST(IpControlRequest, DeepNestingIsRefusedNotRecursedInto) {
  // The brackets are balanced, so the refusal comes from the depth and not from a cut-off text. A
  // parser that recursed once for each of the 100000 levels could exhaust the stack and end the
  // test process instead of returning false.
  const std::string deep =
      "{\"list\":[" + std::string(100000, '[') + std::string(100000, ']') + "]}";
  std::vector<RequestEntry> entries;
  std::string error;
  EXPECT_FALSE(ParseIpControlRequest(deep, &entries, &error));
}

}  // namespace
}  // namespace enforcement
}  // namespace host
