// sshd's login messages as OpenSSH 8.x and 9.x write them, and lines that
// must not be read as one (other wording, other programs, addresses that are
// no addresses, user names that imitate the tail).
#include "feeds/login/sshd_message.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using login_feed::ParseSshdMessage;
using login_feed::SshdMessage;
using login_feed::SshdMessageKind;
using K = SshdMessageKind;

// One log line and all that the parser must get from it. Fields the message does not carry have
// fixed values: an empty method, a null user, false for the flags.
struct Case {
  const char* text;
  K kind;
  const char* method;
  // An empty string is different from null: the message had a place for the name and the client
  // sent none.
  const char* user;  // nullptr: no user named
  bool invalid;
  const char* address;
  int port;
  bool preauth;
};

const Case kKnown[] = {
    // Successful logins.
    {"Accepted password for alice from 192.0.2.7 port 51234 ssh2", K::kAccepted, "password",
     "alice", false, "192.0.2.7", 51234, false},
    {"Accepted publickey for root from 2001:db8::7 port 40022 ssh2: ED25519 "
     "SHA256:3q2+7w9vYm0b0H2mJ1aQ0n0l1d5Zk3Y2bX1c0d9e8f7",
     K::kAccepted, "publickey", "root", false, "2001:db8::7", 40022, false},
    {"Accepted keyboard-interactive/pam for bob from 198.51.100.2 port 2222 ssh2", K::kAccepted,
     "keyboard-interactive/pam", "bob", false, "198.51.100.2", 2222, false},
    // Failures, valid and invalid users, the empty and odd user names.
    {"Failed password for root from 203.0.113.9 port 60000 ssh2", K::kFailed, "password", "root",
     false, "203.0.113.9", 60000, false},
    {"Failed password for invalid user admin from 203.0.113.9 port 60001 ssh2", K::kFailed,
     "password", "admin", true, "203.0.113.9", 60001, false},
    {"Failed password for invalid user  from 203.0.113.9 port 60002 ssh2", K::kFailed, "password",
     "", true, "203.0.113.9", 60002, false},
    {"Failed password for invalid user a b from 9.9.9.9 port 1 from 203.0.113.9 port 60003 ssh2",
     K::kFailed, "password", "a b from 9.9.9.9 port 1", true, "203.0.113.9", 60003, false},
    {"Failed password for invalid user x from 9.9.9.9 port 1 ssh2 from 2001:db8::1 port 7 ssh2",
     K::kFailed, "password", "x from 9.9.9.9 port 1 ssh2", true, "2001:db8::1", 7, false},
    {"Failed none for invalid user guest from 203.0.113.9 port 60004 ssh2", K::kFailed, "none",
     "guest", true, "203.0.113.9", 60004, false},
    {"Failed publickey for git from 203.0.113.9 port 60005 ssh2: RSA SHA256:abcdef", K::kFailed,
     "publickey", "git", false, "203.0.113.9", 60005, false},
    {"Failed keyboard-interactive/pam for invalid user oracle from ::ffff:203.0.113.10 port 22 "
     "ssh2 [preauth]",
     K::kFailed, "keyboard-interactive/pam", "oracle", true, "203.0.113.10", 22, true},
    {"Failed password for invalid user \\303\\244 from 203.0.113.9 port 60006 ssh2", K::kFailed,
     "password", "\\303\\244", true, "203.0.113.9", 60006, false},
    // Unknown users.
    {"Invalid user test from 203.0.113.9 port 60007", K::kInvalidUser, "", "test", true,
     "203.0.113.9", 60007, false},
    {"Invalid user  from 127.0.0.1 port 60064", K::kInvalidUser, "", "", true, "127.0.0.1", 60064,
     false},
    {"Invalid user a b from 9.9.9.9 port 1 from 127.0.0.1 port 60056", K::kInvalidUser, "",
     "a b from 9.9.9.9 port 1", true, "127.0.0.1", 60056, false},
    // Too many attempts, with and without the level prefix.
    {"error: maximum authentication attempts exceeded for root from 203.0.113.9 port 60008 ssh2 "
     "[preauth]",
     K::kMaxAuthTries, "", "root", false, "203.0.113.9", 60008, true},
    {"maximum authentication attempts exceeded for invalid user pi from 2001:db8::2 port 9 ssh2",
     K::kMaxAuthTries, "", "pi", true, "2001:db8::2", 9, false},
    // Connections ending.
    {"Connection closed by 203.0.113.9 port 60009 [preauth]", K::kConnectionClosed, "", nullptr,
     false, "203.0.113.9", 60009, true},
    {"Connection closed by invalid user nosuchuser 127.0.0.1 port 60046 [preauth]",
     K::kConnectionClosed, "", "nosuchuser", true, "127.0.0.1", 60046, true},
    {"Connection closed by invalid user  127.0.0.1 port 60064 [preauth]", K::kConnectionClosed, "",
     "", true, "127.0.0.1", 60064, true},
    {"Connection closed by authenticating user root 127.0.0.1 port 60054 [preauth]",
     K::kConnectionClosed, "", "root", false, "127.0.0.1", 60054, true},
    {"Connection closed by invalid user a b from 9.9.9.9 port 1 127.0.0.1 port 60056 [preauth]",
     K::kConnectionClosed, "", "a b from 9.9.9.9 port 1", true, "127.0.0.1", 60056, true},
    {"Connection reset by 2001:db8::9 port 4444", K::kConnectionReset, "", nullptr, false,
     "2001:db8::9", 4444, false},
    {"Disconnected from user alice 192.0.2.7 port 51234", K::kDisconnected, "", "alice", false,
     "192.0.2.7", 51234, false},
    {"Disconnected from authenticating user root 203.0.113.9 port 60010 [preauth]",
     K::kDisconnected, "", "root", false, "203.0.113.9", 60010, true},
    {"Disconnected from 203.0.113.9 port 60011 [preauth]", K::kDisconnected, "", nullptr, false,
     "203.0.113.9", 60011, true},
};

// Each line is checked on every field, so a change that helps one message kind but shifts the user
// or address of another shows up here.
TEST(SshdMessageTest, KnownMessagesGiveKindUserAndTheLastAddress) {
  for (const Case& c : kKnown) {
    SCOPED_TRACE(c.text);
    // A new message for each line, so that a field the parser forgets to set cannot pass with the
    // value from the line before.
    SshdMessage m;
    // Fatal, because the fields mean nothing when parsing failed. It ends the whole test, so the
    // lines after the first one refused are not tried.
    ASSERT_TRUE(ParseSshdMessage(c.text, &m));
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.method, c.method);
    EXPECT_EQ(m.has_user, c.user != nullptr);
    // Comparing with a null pointer as a C string would be undefined, so the name is compared when
    // one is expected.
    if (c.user != nullptr) {
      EXPECT_EQ(m.user, c.user);
    }
    // True for "invalid user", where the account does not exist. "authenticating user root" names
    // an account without having logged in, so it stays false.
    EXPECT_EQ(m.invalid_user, c.invalid);
    EXPECT_EQ(m.address, c.address);
    EXPECT_EQ(m.port, c.port);
    // Comes from the "[preauth]" at the end of the line. It is independent of the kind: failures
    // appear in the table with and without it.
    EXPECT_EQ(m.preauth, c.preauth);
  }
}

// Most of these lines differ from a valid message in one place, so each holds one condition of the
// parser. Loosening a condition, for example to accept text after "ssh2", makes its line fail
// here.
TEST(SshdMessageTest, OtherLinesAreNotReadAsLogins) {
  for (const char* text : {
           "",
           "Server listening on 0.0.0.0 port 22.",
           "Received disconnect from 203.0.113.9 port 60012:11: Bye Bye [preauth]",
           "Could not get shadow information for NOUSER",
           "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
           "rhost=203.0.113.9  user=root",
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
           "Invalid user ubnt from fe80::1%eth0 port 3",  // a scope is no address here
       }) {
    SCOPED_TRACE(text);
    // What a refused line leaves in the message is not checked, so callers should use it after a
    // true result alone.
    SshdMessage m;
    EXPECT_FALSE(ParseSshdMessage(text, &m));
  }
}

TEST(SshdMessageTest, ProgramNamesOfOpenSshServers) {
  // Newer OpenSSH servers split the work among several programs, so login messages can come under
  // the session or auth name as well as sshd.
  for (const char* name : {"sshd", "sshd-session", "sshd-auth"})
    EXPECT_TRUE(login_feed::IsSshdProgram(name)) << name;
  // The whole name must match, with its case: "sshd2" begins with a known name and "Sshd" differs
  // in one capital, and both are refused, as is the empty name.
  for (const char* name : {"", "ssh", "sshd2", "CRON", "sudo", "Sshd"})
    EXPECT_FALSE(login_feed::IsSshdProgram(name)) << name;
}

}  // namespace
