// sshd's login messages as OpenSSH 8.x and 9.x write them, and lines that
// must not be read as one (other wording, other programs, addresses that are
// no addresses, user names that imitate the tail).
#include "feeds/login/sshd_message.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using login_feed::ParseSshdMessage;
using login_feed::SshdMessage;

// Feeds fixed text to the sshd line parser, the address parser and the program name check, and
// compares what comes back. One table spells out the expected fields of accepted lines, a list of
// near misses must be refused, and the parser's own shape table is walked so that each sample
// leads back to its row. The later tables deal with addresses: which one is taken when client text
// holds several, how it is normalised, and which carry a refusal reason. The parsing loops for
// accepted lines start each pass with a fresh result object, so a value left from one line can't
// satisfy the checks of the next.
struct Case {
  const char* text;
  // Compared by text with the row that m.shape points to, so renaming a class in the shape table
  // means changing it here too. One class may cover both kinds of user: "max-auth-tries" is
  // expected for root and for the invalid user pi, and only the invalid flag tells them apart.
  const char* class_name;
  // Empty when the message names no method. The full text is kept even where the class name
  // shortens it: "keyboard-interactive/pam" belongs to "failed-keyboard-interactive-invalid-user".
  const char* method;
  const char* user;  // nullptr: no user named
  // Follows the words "invalid user" in the line; "authenticating user root" leaves it false.
  bool invalid;
  const char* address;
  int port;
  // True only for lines that end in "[preauth]". The class name doesn't decide it: "Connection
  // reset by 2001:db8::9 port 4444" is "reset-preauth" with this flag false.
  bool preauth;
};

const Case kKnown[] = {
    // Successful logins.
    {"Accepted password for alice from 192.0.2.7 port 51234 ssh2", "accepted", "password", "alice",
     false, "192.0.2.7", 51234, false},
    {"Accepted publickey for root from 2001:db8::7 port 40022 ssh2: ED25519 "
     "SHA256:3q2+7w9vYm0b0H2mJ1aQ0n0l1d5Zk3Y2bX1c0d9e8f7",
     "accepted", "publickey", "root", false, "2001:db8::7", 40022, false},
    {"Accepted keyboard-interactive/pam for bob from 198.51.100.2 port 2222 ssh2", "accepted",
     "keyboard-interactive/pam", "bob", false, "198.51.100.2", 2222, false},
    // Failures, valid and invalid users, the empty and odd user names.
    {"Failed password for root from 203.0.113.9 port 60000 ssh2", "failed-password", "password",
     "root", false, "203.0.113.9", 60000, false},
    {"Failed password for invalid user admin from 203.0.113.9 port 60001 ssh2",
     "failed-password-invalid-user", "password", "admin", true, "203.0.113.9", 60001, false},
    {"Failed password for invalid user  from 203.0.113.9 port 60002 ssh2",
     "failed-password-invalid-user", "password", "", true, "203.0.113.9", 60002, false},
    {"Failed password for invalid user a b from 9.9.9.9 port 1 from 203.0.113.9 port 60003 ssh2",
     "failed-password-invalid-user", "password", "a b from 9.9.9.9 port 1", true, "203.0.113.9",
     60003, false},
    {"Failed password for invalid user x from 9.9.9.9 port 1 ssh2 from 2001:db8::1 port 7 ssh2",
     "failed-password-invalid-user", "password", "x from 9.9.9.9 port 1 ssh2", true, "2001:db8::1",
     7, false},
    {"Failed none for invalid user guest from 203.0.113.9 port 60004 ssh2",
     "failed-none-invalid-user", "none", "guest", true, "203.0.113.9", 60004, false},
    {"Failed publickey for git from 203.0.113.9 port 60005 ssh2: RSA SHA256:abcdef",
     "failed-publickey", "publickey", "git", false, "203.0.113.9", 60005, false},
    {"Failed keyboard-interactive/pam for invalid user oracle from ::ffff:203.0.113.10 port 22 "
     "ssh2 [preauth]",
     "failed-keyboard-interactive-invalid-user", "keyboard-interactive/pam", "oracle", true,
     "203.0.113.10", 22, true},
    {"Failed password for invalid user \\303\\244 from 203.0.113.9 port 60006 ssh2",
     "failed-password-invalid-user", "password", "\\303\\244", true, "203.0.113.9", 60006, false},
    // Unknown users.
    {"Invalid user test from 203.0.113.9 port 60007", "invalid-user", "", "test", true,
     "203.0.113.9", 60007, false},
    {"Invalid user  from 127.0.0.1 port 60064", "invalid-user", "", "", true, "127.0.0.1", 60064,
     false},
    {"Invalid user a b from 9.9.9.9 port 1 from 127.0.0.1 port 60056", "invalid-user", "",
     "a b from 9.9.9.9 port 1", true, "127.0.0.1", 60056, false},
    // Too many attempts, with and without the level prefix.
    {"error: maximum authentication attempts exceeded for root from 203.0.113.9 port 60008 ssh2 "
     "[preauth]",
     "max-auth-tries", "", "root", false, "203.0.113.9", 60008, true},
    {"maximum authentication attempts exceeded for invalid user pi from 2001:db8::2 port 9 ssh2",
     "max-auth-tries", "", "pi", true, "2001:db8::2", 9, false},
    // Connections ending.
    {"Connection closed by 203.0.113.9 port 60009 [preauth]", "closed-preauth", "", nullptr, false,
     "203.0.113.9", 60009, true},
    {"Connection closed by invalid user nosuchuser 127.0.0.1 port 60046 [preauth]",
     "closed-invalid-user", "", "nosuchuser", true, "127.0.0.1", 60046, true},
    {"Connection closed by invalid user  127.0.0.1 port 60064 [preauth]", "closed-invalid-user", "",
     "", true, "127.0.0.1", 60064, true},
    {"Connection closed by authenticating user root 127.0.0.1 port 60054 [preauth]",
     "closed-authenticating-user", "", "root", false, "127.0.0.1", 60054, true},
    {"Connection closed by invalid user a b from 9.9.9.9 port 1 127.0.0.1 port 60056 [preauth]",
     "closed-invalid-user", "", "a b from 9.9.9.9 port 1", true, "127.0.0.1", 60056, true},
    {"Connection reset by 2001:db8::9 port 4444", "reset-preauth", "", nullptr, false,
     "2001:db8::9", 4444, false},
    {"Disconnected from user alice 192.0.2.7 port 51234", "disconnected-user", "", "alice", false,
     "192.0.2.7", 51234, false},
    {"Disconnected from authenticating user root 203.0.113.9 port 60010 [preauth]",
     "disconnected-authenticating-user", "", "root", false, "203.0.113.9", 60010, true},
    {"Disconnected from 203.0.113.9 port 60011 [preauth]", "disconnected-preauth", "", nullptr,
     false, "203.0.113.9", 60011, true},
};

TEST(SshdMessageTest, KnownMessagesGiveKindUserAndTheLastAddress) {
  for (const Case& c : kKnown) {
    SCOPED_TRACE(c.text);
    SshdMessage m;
    // A refused line leaves nothing worth comparing, so the test stops here and later rows don't
    // run.
    ASSERT_TRUE(ParseSshdMessage(c.text, &m));
    EXPECT_STREQ(login_feed::Shape(m.shape).class_name, c.class_name);
    EXPECT_EQ(m.method, c.method);
    EXPECT_EQ(m.has_user, c.user != nullptr);
    // Comparing a string with a null char pointer is undefined, so the name is checked only where
    // one is expected.
    if (c.user != nullptr) {
      EXPECT_EQ(m.user, c.user);
    }
    EXPECT_EQ(m.invalid_user, c.invalid);
    EXPECT_EQ(m.address.Text(), c.address);
    EXPECT_EQ(m.port, c.port);
    EXPECT_EQ(m.preauth, c.preauth);
  }
}

TEST(SshdMessageTest, OtherLinesAreNotReadAsLogins) {
  for (const char* text : {
           "",
           "Could not load host key: /etc/ssh/ssh_host_dsa_key",
           "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
           "rhost=example.com  user=root",  // a host name is no address
           "Accepted password for alice from example.com port 22 ssh2",   // no address
           "Accepted password for alice from 192.0.2.7 port 99999 ssh2",  // no port
           "Accepted password for alice from 192.0.2.7 port 22",          // no ssh2
           "Accepted password for alice from 192.0.2.7 port 22 ssh2 trailing",
           "Accepted password for invalid user x from 192.0.2.7 port 22 ssh2",  // cannot succeed
           "Failed password for root from 999.1.1.1 port 22 ssh2",
           "Failed password for root from 1.2.3.4port 22 ssh2",
           "Failed  for root from 1.2.3.4 port 22 ssh2",          // no method
           "Failed password for rootfrom 1.2.3.4 port 22 ssh2",   // no " from "
           "failed password for root from 1.2.3.4 port 22 ssh2",  // other wording
           "Connection closed by someone 1.2.3.4 port 22",        // no known user form
           "Connection closed by 1.2.3.4 port 22 extra",
           "Disconnected from user alice 192.0.2.7 port",
           "Invalid user test from 203.0.113.9",
           // Zones: only on IPv6, non-empty, short, of interface name characters.
           "Invalid user ubnt from 192.0.2.1%eth0 port 3",
           "Invalid user ubnt from fe80::1% port 3",
           "Invalid user ubnt from fe80::1%eth0/1 port 3",
           "Invalid user ubnt from fe80::1%aaaaaaaaaaaaaaaaaaaaaaaaa port 3",
           // The last " from " gives the address; if it holds none, the line
           // is unknown: never an address further left, in client text.
           "Failed password for x from 6.6.6.6 port 1 ssh2 from host.example port 22 ssh2",
           "Invalid user x from 6.6.6.6 port 1 from host.example port 22",
           "Connection closed by invalid user x 6.6.6.6 port 1 host.example port 22 [preauth]",
           "Failed publickey for x from 192.0.2.7 port 22 ssh2: RSA-CERT SHA256:x ID from 6.6.6.6 "
           "port 1 ssh2 (serial 1) CA RSA SHA256:y",
       }) {
    SCOPED_TRACE(text);
    SshdMessage m;
    // Only the return value counts; what a refused line leaves in m is not specified here.
    EXPECT_FALSE(ParseSshdMessage(text, &m));
  }
}

// Every row of the shape table reads its own sample line back as itself.
TEST(SshdMessageTest, EveryShapeReadsItsSampleAsItself) {
  // The loop follows ShapeCount(), so a new row is tested without a change here, provided its
  // sample is a complete line the parser accepts.
  for (size_t i = 0; i < login_feed::ShapeCount(); ++i) {
    const login_feed::ShapeInfo& shape = login_feed::Shape(i);
    SCOPED_TRACE(shape.sample);
    SshdMessage m;
    ASSERT_TRUE(ParseSshdMessage(shape.sample, &m));
    // Fails when another row claims the sample, as could happen if two patterns overlap; the
    // streamed class name shows which row took it.
    EXPECT_EQ(m.shape, i) << login_feed::Shape(m.shape).class_name;
    // Every line that can count, or record a login, names its peer.
    if (shape.role != login_feed::LineRole::kScanMark &&
        shape.role != login_feed::LineRole::kRecorded) {
      EXPECT_TRUE(m.has_address);
      EXPECT_EQ(m.address.refusal, nullptr);
    }
  }
}

// Hand-made lines with a second "from ADDR port N" in client text: the
// address is sshd's own, the last one; link-local peers keep their zone for
// display, and mapped IPv4 in any spelling reads as IPv4.
TEST(SshdMessageTest, TheAddressIsTheLastPeerWithItsZoneApart) {
  struct Address {
    const char* text;
    const char* address;
    // Empty when the line carries no zone.
    const char* zone;
  };
  const Address cases[] = {
      {"Failed password for x from 6.6.6.6 port 1 ssh2:  from 198.51.100.4 port 22 ssh2",
       "198.51.100.4", ""},
      {"Failed password for root from fe80::4879:c0ff:fe77:95f4%eth0 port 50022 ssh2",
       "fe80::4879:c0ff:fe77:95f4", "eth0"},
      {"Invalid user a from fe80::1%br-lan.2 port 3", "fe80::1", "br-lan.2"},
      {"Failed password for root from 0:0:0:0:0:ffff:c633:6404 port 1 ssh2", "198.51.100.4", ""},
      {"Failed password for root from 2001:DB8:0:0::1 port 1 ssh2", "2001:db8::1", ""},
      {"Received disconnect from 198.51.100.4 port 7:3: x from 6.6.6.6 port 1: Auth fail",
       "198.51.100.4", ""},
      {"Unable to negotiate with 198.51.100.4 port 7: no matching host key type found. Their "
       "offer: from 6.6.6.6 port 1 [preauth]",
       "198.51.100.4", ""},
  };
  for (const Address& c : cases) {
    SCOPED_TRACE(c.text);
    SshdMessage m;
    ASSERT_TRUE(ParseSshdMessage(c.text, &m));
    // Text() leaves the zone out, so the same link-local peer gives the same text whichever
    // interface it came through.
    EXPECT_EQ(m.address.Text(), c.address);
    EXPECT_EQ(m.address.Zone(), c.zone);
  }
}

TEST(SshdMessageTest, AddressesNeverToBeBlockedInEverySpelling) {
  struct Spelling {
    const char* text;
    // A refusal is not a parse failure: such addresses parse successfully and carry the reason
    // with them.
    const char* refusal;  // nullptr: may be blocked
    const char* normal;
  };
  const Spelling cases[] = {
      {"0.0.0.0", "unspecified", "0.0.0.0"},
      {"::", "unspecified", "::"},
      {"0:0:0:0:0:0:0:0", "unspecified", "::"},
      {"127.0.0.1", "loopback", "127.0.0.1"},
      {"127.8.9.10", "loopback", "127.8.9.10"},
      {"::1", "loopback", "::1"},
      {"0:0:0:0:0:0:0:1", "loopback", "::1"},
      {"::ffff:127.0.0.1", "loopback", "127.0.0.1"},
      {"0:0:0:0:0:ffff:7f00:1", "loopback", "127.0.0.1"},
      {"::FFFF:7F00:1", "loopback", "127.0.0.1"},
      {"::ffff:0.0.0.0", "unspecified", "0.0.0.0"},
      {"224.0.0.1", "multicast", "224.0.0.1"},
      {"ff02::1", "multicast", "ff02::1"},
      {"255.255.255.255", "broadcast", "255.255.255.255"},
      {"::ffff:198.51.100.4", nullptr, "198.51.100.4"},
      {"fe80::1%eth0", nullptr, "fe80::1"},
      {"2001:db8::1", nullptr, "2001:db8::1"},
  };
  for (const Spelling& c : cases) {
    SCOPED_TRACE(c.text);
    login_feed::PeerAddress address;
    ASSERT_TRUE(login_feed::ParsePeerAddress(c.text, &address));
    EXPECT_EQ(address.Text(), c.normal);
    if (c.refusal == nullptr) {
      // The streamed reason is evaluated only when the check fails, and then the pointer is not
      // null.
      EXPECT_EQ(address.refusal, nullptr) << address.refusal;
    } else {
      EXPECT_STREQ(address.refusal, c.refusal);
    }
  }
  login_feed::PeerAddress address;
  // The whole string must be an address: a trailing space is not trimmed, and three parts don't
  // make an IPv4 address. A zone on a mapped address is refused too, since what it wraps is IPv4.
  for (const char* bad : {"", "1.2.3", "::ffff:127.0.0.1%lo", "host.example", "1.2.3.4 "})
    EXPECT_FALSE(login_feed::ParsePeerAddress(bad, &address)) << bad;
}

TEST(SshdMessageTest, ProgramNamesOfOpenSshServers) {
  // Newer OpenSSH servers do part of the work in separate programs that log under their own names,
  // so "sshd" alone would miss their lines.
  for (const char* name : {"sshd", "sshd-session", "sshd-auth"})
    EXPECT_TRUE(login_feed::IsSshdProgram(name)) << name;
  // The match is exact and case-sensitive: "sshd2" shows that starting with "sshd" is not enough,
  // and "Sshd" that case counts.
  for (const char* name : {"", "ssh", "sshd2", "CRON", "sudo", "Sshd"})
    EXPECT_FALSE(login_feed::IsSshdProgram(name)) << name;
}

}  // namespace
