// The fleet block message: what a host publishes reads back the same, and
// what a stranger might put on the subject is refused with a reason.
#include <string>

#include <gtest/gtest.h>

#include "host/forwarding/fleet_block_message.h"

namespace {

using host::forwarding::FleetBlockMessage;

TEST(FleetBlockMessage, ReadsBackWhatWasWritten) {
  FleetBlockMessage m;
  std::string why;
  ASSERT_TRUE(host::enforcement::ParseRange("198.51.100.0-198.51.100.255", &m.range, &why));
  m.until = 1798947311;
  // The quotes and the newline must be escaped in the JSON body; left raw, they would end the
  // string early or make the text unparsable.
  m.reason = "ssh \"brute\" force\n";
  m.origin_host = "host-1";
  m.origin_event = "block 42";
  m.sent = 1798940000;
  FleetBlockMessage back;
  ASSERT_TRUE(
      host::forwarding::ParseFleetBlockBody(host::forwarding::FleetBlockBody(m), &back, &why))
      << why;
  EXPECT_FALSE(back.unblock);
  EXPECT_EQ(back.range.ToText(), m.range.ToText());
  EXPECT_EQ(back.until, m.until);
  EXPECT_EQ(back.reason, m.reason);
  EXPECT_EQ(back.origin_host, m.origin_host);
  EXPECT_EQ(back.origin_event, m.origin_event);
  // The id is built from the origin host and the origin event alone, so the same message sent
  // again carries the same id.
  EXPECT_EQ(host::forwarding::FleetBlockMessageId(m), "host-1:fleet:block 42");
  EXPECT_EQ(host::forwarding::HostOfFleetBlocksSubject(host::forwarding::FleetBlocksSubject("h-2")),
            "h-2");
}

TEST(FleetBlockMessage, RefusesWhatIsNoBlock) {
  // Starts with a comma and closes the object, so it fits only a body left open after its range.
  const std::string good_rest =
      ",\"until\":1,\"reason\":\"\",\"origin_host\":\"a\",\"origin_event\":\"e\",\"sent\":1}";
  const char* bodies[] = {
      "",
      "not json",
      "[]",
      "{\"kind\":\"drop\",\"range\":\"1.2.3.4\"",
      "{\"kind\":\"block\",\"range\":\"1.2.3\"",
      "{\"kind\":\"block\",\"range\":5",
      "{\"kind\":\"block\",\"range\":\"1.2.3.4\",\"until\":\"soon\"}",
  };
  for (const char* start : bodies) {
    // Only an open object gets the rest: the body with "range":5 becomes a whole message whose bad
    // part is the range, while "[]" goes in as it stands. The find test must come first, since
    // back() on an empty string is undefined.
    const std::string body = std::string(start).find('{') == 0 && std::string(start).back() != '}'
                                 ? start + good_rest
                                 : start;
    FleetBlockMessage m;
    std::string why;
    EXPECT_FALSE(host::forwarding::ParseFleetBlockBody(body, &m, &why)) << body;
    EXPECT_FALSE(why.empty()) << body;
  }
  // Nested past the limit: refused before it is parsed.
  FleetBlockMessage m;
  std::string why;
  // The brackets balance, so this is well-formed JSON that would take a recursive parser 100000
  // levels deep.
  EXPECT_FALSE(host::forwarding::ParseFleetBlockBody(
      std::string(100000, '[') + std::string(100000, ']'), &m, &why));
  // The host is a single token between dots: "a.b" makes two, and the next subject ends in another
  // kind's token.
  EXPECT_EQ(host::forwarding::HostOfFleetBlocksSubject("halvex.a.b.fleet_blocks"), "");
  EXPECT_EQ(host::forwarding::HostOfFleetBlocksSubject("halvex.a.web_events"), "");
}

TEST(FleetBlockMessage, CoveringPrefix) {
  const struct {
    const char* range;
    int prefix;
  } cases[] = {
      {"10.0.0.1", 32},          {"10.0.0.0-10.0.0.255", 24},
      {"10.0.0.0-10.0.1.0", 23}, {"0.0.0.0-255.255.255.255", 0},
      {"2001:db8::1", 128},      {"2001:db8::-2001:db8::ffff:ffff:ffff:ffff", 64},
  };
  for (const auto& c : cases) {
    host::enforcement::IpRange range;
    std::string why;
    ASSERT_TRUE(host::enforcement::ParseRange(c.range, &range, &why)) << c.range << why;
    EXPECT_EQ(host::forwarding::CoveringPrefix(range), c.prefix) << c.range;
  }
}

}  // namespace
