// From log lines to the records written: each message kind, the
// brute-force burst with and without user names, monitor mode, and the
// module's own login processing reading the records into its sentences.
#include "feeds/login/sshd_logins.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "feeds/login/login_records.h"
#include "login_events/login_record.h"
#include "platform/code_page.h"
#include "tests/support/fake_framework.h"
#include "tests/support/scoped_tz.h"

namespace {

using login_feed::LoginSettings;
using login_feed::SshdLogins;
using Records = std::vector<std::string>;

// The expected texts are UTF-8 literals while the records carry GBK bytes, so each expected
// Chinese text goes through this conversion before it is compared.
std::string Gbk(const std::string& utf8) {
  std::string out;
  platform::Utf8ToGbk(utf8, &out);
  return out;
}

// In UTC this is 2026-12-23 12:21:02, and with the CST-8 zone used below it is 20:21:02. The
// syslog dates and the sentence time expected in later tests are derived from it, so changing it
// means changing them too.
constexpr int64_t kNow = 1798028462;
// Lines of sshd's own -E file carry no time: they get `now`.
Records Feed(SshdLogins& logins, const std::vector<std::string>& lines, int64_t now = kNow) {
  Records records;
  // The lines go through the one SshdLogins object the caller passes in, so failures and
  // connections remembered from an earlier call still influence this one. The records of all lines
  // are collected in line order.
  for (const std::string& line : lines) logins.AddLine(line, now, &records);
  return records;
}

// Builds the exact bytes expected, because the tests compare whole strings: key order and the
// absence of spaces matter. The user is inserted as given, so a name with quotes or backslashes
// must be passed already JSON-escaped. Result 1 stands for an accepted login and 2 for a failed
// one.
std::string Login(const std::string& ip, const std::string& user, int result,
                  const std::string& reason_utf8 = "") {
  std::string text = "{\"eventId\":0,\"ip\":\"" + ip +
                     "\",\"localTimestamp\":" + std::to_string(kNow) +
                     ",\"login\":{\"loginUser\":\"" + user + "\"},";
  // An accepted login has no reason, and then the whole operationExtra key is absent rather than
  // present with an empty value.
  if (!reason_utf8.empty()) text += "\"operationExtra\":\"" + Gbk(reason_utf8) + "\",";
  return text + "\"result\":" + std::to_string(result) + "}";
}

// Result 0 is expected normally and 1 in monitor mode. The special_crack key appears only when no
// failure of the burst gave a user name; otherwise it is left out, not written as false.
std::string Attack(const std::string& ip, int result, bool special) {
  return "{\"eventId\":1048582,\"ip\":\"" + ip + "\",\"localTimestamp\":" + std::to_string(kNow) +
         ",\"result\":" + std::to_string(result) + (special ? ",\"special_crack\":true}" : "}");
}

TEST(SshdLoginsTest, EachMessageKindGivesItsRecords) {
  struct Case {
    const char* line;
    Records records;
  };
  // An empty record list means the line is recognised or ignored without producing a login record.
  // "Failed none" and "Invalid user" belong here because sshd writes them beside the real failure
  // of the same attempt, which would otherwise be recorded twice. The name with quotes and a
  // backslash checks that user input is escaped and cannot break the JSON.
  const Case cases[] = {
      {"Accepted password for alice from 192.0.2.7 port 51234 ssh2",
       {Login("192.0.2.7", "alice", 1)}},
      {"Accepted publickey for root from 2001:db8::7 port 4 ssh2: ED25519 SHA256:x",
       {Login("2001:db8::7", "root", 1)}},
      {"Failed password for root from 203.0.113.9 port 6 ssh2",
       {Login("203.0.113.9", "root", 2, "密码错误")}},
      {"Failed password for invalid user admin from 203.0.113.9 port 6 ssh2",
       {Login("203.0.113.9", "admin", 2, "用户名不存在")}},
      {"Failed publickey for git from 203.0.113.9 port 6 ssh2: RSA SHA256:x",
       {Login("203.0.113.9", "git", 2, "密钥验证失败")}},
      {"Failed keyboard-interactive/pam for bob from 203.0.113.9 port 6 ssh2",
       {Login("203.0.113.9", "bob", 2, "认证失败")}},
      {"error: maximum authentication attempts exceeded for root from 203.0.113.9 port 6 ssh2 "
       "[preauth]",
       {Login("203.0.113.9", "root", 2, "尝试次数过多")}},
      {"Failed password for invalid user say \"hi\"\\ from 203.0.113.9 port 6 ssh2",
       {Login("203.0.113.9", "say \\\"hi\\\"\\\\", 2, "用户名不存在")}},
      {"Failed none for invalid user guest from 203.0.113.9 port 6 ssh2", {}},
      {"Invalid user guest from 203.0.113.9 port 6", {}},
      {"Connection closed by invalid user guest 203.0.113.9 port 6 [preauth]", {}},
      {"Disconnected from user alice 192.0.2.7 port 51234", {}},
      {"Server listening on 0.0.0.0 port 22.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SshdLogins logins(LoginSettings{});
    EXPECT_EQ(Feed(logins, {c.line}), c.records);
  }
}

TEST(SshdLoginsTest, SyslogLinesOfOtherProgramsAndUnknownLinesAreCountedApart) {
  // Syslog times are local and carry no zone, so the zone must be fixed before the lines are read.
  // CST-8 is POSIX notation for eight hours ahead of UTC: 20:21:00 becomes 12:21:00 UTC, which is
  // 1798028460, two seconds before kNow.
  testing_support::ScopedTz tz("CST-8");
  SshdLogins logins(LoginSettings{});
  Records records = Feed(logins, {
                                     "Dec 23 20:21:00 web1 CRON[9]: (root) CMD (true)",
                                     "Dec 23 20:21:00 web1 sudo[10]: Failed password for root "
                                     "from 1.2.3.4 port 5 ssh2",
                                     "Dec 23 20:21:00 web1 sshd[11]: Could not load host key: "
                                     "/etc/ssh/ssh_host_dsa_key",
                                     "Dec 23 20:21:00 web1 sshd[11]: Accepted password for a "
                                     "from 1.2.3.4 port 5 ssh2",
                                 });
  // Stops the test here if the count is wrong, since the next check indexes the first record. The
  // sudo line has the text of a real sshd failure and still must give no record: the program name
  // decides, not the message.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"localTimestamp\":1798028460"), std::string::npos)
      << "the line's own time, not now: " << records[0];
  // Each line falls into one class: two from other programs, one from sshd with an unknown
  // message, and one accepted, which together make the four.
  EXPECT_EQ(logins.counters().lines, 4u);
  EXPECT_EQ(logins.counters().other_programs, 2u);
  EXPECT_EQ(logins.counters().unknown, 1u);
  EXPECT_EQ(logins.counters().accepted, 1u);
}

TEST(SshdLoginsTest, ABurstOfFailuresGivesOneAttackRecord) {
  struct Case {
    const char* name;
    // Empty braces in a row leave the defaults in force. The rows with five failures and the one
    // with four pin the default threshold at five.
    LoginSettings settings;
    std::vector<std::string> users;  // one failure each, same address
    Records attacks;
  };
  LoginSettings monitor;
  monitor.monitor = true;
  LoginSettings three;
  three.tracker.max_retry = 3;
  // A single named failure among empty ones is enough to make the attack an ordinary one; only a
  // burst without any name is special. In the last row the attack completes at the third failure,
  // and the four that follow must stay silent, although three of them would reach the threshold
  // again if they were counted afresh.
  const Case cases[] = {
      {"five named", {}, {"root", "root", "admin", "root", "x"}, {Attack("203.0.113.9", 0, false)}},
      {"one named among empty", {}, {"", "", "root", "", ""}, {Attack("203.0.113.9", 0, false)}},
      {"all empty", {}, {"", "", "", "", ""}, {Attack("203.0.113.9", 0, true)}},
      {"monitor mode", monitor, {"a", "b", "c", "d", "e"}, {Attack("203.0.113.9", 1, false)}},
      {"four are no burst", {}, {"a", "b", "c", "d"}, {}},
      {"quiet after the attack",
       three,
       {"a", "b", "c", "d", "e", "f", "g"},
       {Attack("203.0.113.9", 0, false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SshdLogins logins(c.settings);
    std::vector<std::string> lines;
    // An empty user leaves two spaces in a row between "user" and "from", so these lines also
    // check that the parser accepts an empty name instead of rejecting the line.
    for (const std::string& user : c.users)
      lines.push_back("Failed password for invalid user " + user + " from 203.0.113.9 port 6 ssh2");
    Records attacks;
    // Feed also returns the login record of every failure. Those have event id 0, so searching for
    // the attack's id keeps just the attack records.
    for (const std::string& record : Feed(logins, lines))
      if (record.find("1048582") != std::string::npos) attacks.push_back(record);
    EXPECT_EQ(attacks, c.attacks);
  }
}

TEST(SshdLoginsTest, TheAttackFollowsTheFailureThatCompletedIt) {
  SshdLogins logins(LoginSettings{});
  std::vector<std::string> lines(5, "Failed password for root from 2001:db8::66 port 6 ssh2");
  Records records = Feed(logins, lines);
  // Five login records and one attack. The order matters to a reader of the records: the fifth
  // failure is at index 4 and the attack it completes comes directly after it.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[4], Login("2001:db8::66", "root", 2, "密码错误"));
  EXPECT_EQ(records[5], Attack("2001:db8::66", 0, false));
}

// The tracker settings that vary between the rows of the slow-rule test. In those rows a zero
// slow_retry or enumeration_users means that rule reports nothing.
struct TrackerSettingsEdit {
  uint32_t slow_retry, enumeration_users, known_good_factor;
};

using login_feed::DetectionMode;
using login_feed::LineRole;
using login_feed::Verdict;

// The shape table, row by row, in every mode: each sample line alone (a
// kex_exchange_identification line with its connection's end) is counted
// exactly when its class counts in that mode.
TEST(SshdLoginsTest, EveryShapeCountsFromItsModeOn) {
  for (DetectionMode mode :
       {DetectionMode::kNormal, DetectionMode::kDdos, DetectionMode::kAggressive}) {
    for (size_t i = 0; i < login_feed::ShapeCount(); ++i) {
      const login_feed::ShapeInfo& shape = login_feed::Shape(i);
      SCOPED_TRACE(std::string(login_feed::DetectionModeName(mode)) + ": " + shape.sample);
      LoginSettings settings;
      settings.mode = mode;
      // Each shape gets its own object because the prefix repeats the same process id. With a
      // shared one, a sample could be taken for a repeat of the previous sample's connection and
      // not be counted.
      SshdLogins logins(settings);
      Records records;
      const std::string prefix = "Jan  3 03:00:01 web1 sshd[4242]: ";
      login_feed::LineOutcome outcome = logins.AddLine(prefix + shape.sample, kNow, &records);
      // The sample must match its own row. If a broader row placed earlier in the table caught it,
      // the index would differ and show which row took the line.
      EXPECT_EQ(outcome.shape, static_cast<int>(i));
      // A scan mark is only remembered when it arrives; the decision falls when its connection
      // ends. The second line has the same process id, and its outcome must still name the mark's
      // row i, not the row of the closing line.
      if (shape.role == LineRole::kScanMark) {
        EXPECT_EQ(outcome.verdict, Verdict::kRecorded);
        outcome = logins.AddLine(prefix + "Connection closed by 203.0.113.9 port 6 [preauth]", kNow,
                                 &records);
        EXPECT_EQ(outcome.shape, static_cast<int>(i));
      }
      // Only these roles can ever count. Other roles must not count in any mode, however
      // aggressive.
      const bool counts = shape.role == LineRole::kAttempt || shape.role == LineRole::kPrecursor ||
                          shape.role == LineRole::kTerminal || shape.role == LineRole::kScanMark ||
                          shape.role == LineRole::kPeerEnd;
      // Modes are compared by their enum order, from normal through ddos to aggressive, so a shape
      // that starts at ddos must count in ddos and aggressive but not in normal. Reordering the
      // enum would change what this expects.
      EXPECT_EQ(outcome.verdict == Verdict::kCounted, counts && shape.mode <= mode)
          << login_feed::VerdictName(outcome.verdict) << " " << outcome.why;
      EXPECT_EQ(logins.counters().unknown, 0u);
    }
  }
}

// The lines sshd writes for one failed attempt count once, tied by sshd's
// process id in syslog and the journal, by address and port in sshd's own
// -E file: whatever else the connection logs, two typos are two failures.
TEST(SshdLoginsTest, OneFailedAttemptIsOneFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    uint64_t counted;
  };
  // Prefixes s and t differ in process id, 700 and 701, and so stand for two connections. Lines
  // without either prefix imitate sshd's own file.
  const std::string s = "Jan  3 03:00:01 web1 sshd[700]: ";
  const std::string t = "Jan  3 03:00:09 web1 sshd[701]: ";
  const std::string pam =
      "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
      "rhost=203.0.113.9  user=alice";
  // In the first row, each PAM line and the Failed line after it are one typo, so five lines count
  // two. In the sshd -E row, "Invalid user" and the first Failed on port 40005 make one, the
  // second Failed makes two, and the PAM error with the Failed on port 40006 makes three; the
  // close adds nothing. That PAM error carries no port, so only the address can tie it to the next
  // line.
  const Case cases[] = {
      {"two typos with PAM, then the right password",
       {s + pam, s + "Failed password for alice from 203.0.113.9 port 40000 ssh2", s + pam,
        s + "Failed password for alice from 203.0.113.9 port 40000 ssh2",
        s + "Accepted password for alice from 203.0.113.9 port 40000 ssh2"},
       2},
      {"two typos with PAM, then the user gives up (ddos counts the close, but once)",
       {s + pam, s + "Failed password for alice from 203.0.113.9 port 40000 ssh2", s + pam,
        s + "Failed password for alice from 203.0.113.9 port 40000 ssh2",
        s + "Connection closed by authenticating user alice 203.0.113.9 port 40000 [preauth]"},
       2},
      {"an invalid user's connection: invalid user, none, PAM, Failed, close",
       {s + "Invalid user admin from 203.0.113.9 port 40001",
        s + "Failed none for invalid user admin from 203.0.113.9 port 40001 ssh2",
        s + "pam_unix(sshd:auth): check pass; user unknown", s + pam,
        s + "Failed password for invalid user admin from 203.0.113.9 port 40001 ssh2",
        s + "Failed password for invalid user admin from 203.0.113.9 port 40001 ssh2",
        s + "Connection closed by invalid user admin 203.0.113.9 port 40001 [preauth]"},
       2},
      {"max attempts after six failures",
       {s + "Failed password for root from 203.0.113.9 port 40002 ssh2",
        s + "Failed password for root from 203.0.113.9 port 40002 ssh2",
        s + "error: maximum authentication attempts exceeded for root from 203.0.113.9 port "
            "40002 ssh2 [preauth]",
        s + "Disconnecting authenticating user root 203.0.113.9 port 40002: Too many "
            "authentication failures [preauth]"},
       2},
      {"two connections, one typo each",
       {s + pam, s + "Failed password for alice from 203.0.113.9 port 40003 ssh2", t + pam,
        t + "Failed password for alice from 203.0.113.9 port 40004 ssh2"},
       2},
      {"sshd -E: no process ids, address and port tie the lines",
       {"Invalid user admin from 203.0.113.9 port 40005",
        "Failed password for invalid user admin from 203.0.113.9 port 40005 ssh2",
        "Failed password for invalid user admin from 203.0.113.9 port 40005 ssh2",
        "error: PAM: Authentication failure for alice from 203.0.113.9",
        "Failed password for alice from 203.0.113.9 port 40006 ssh2",
        "Connection closed by invalid user admin 203.0.113.9 port 40005 [preauth]"},
       3},
      {"a reused pid from another address is another connection",
       {s + pam, s + "Invalid user x from 198.51.100.1 port 1"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginSettings settings;
    // In ddos mode a closed connection can count as well, which makes this the harder setting: the
    // closing lines must be recognised as belonging to failures already counted.
    settings.mode = DetectionMode::kDdos;
    settings.tracker.max_retry = 3;
    SshdLogins logins(settings);
    Feed(logins, c.lines);
    EXPECT_EQ(logins.counters().counted, c.counted);
    // With max_retry at 3, counting any line of an attempt twice would turn two typos into an
    // attack. Only the row that counts three may report one.
    EXPECT_EQ(logins.counters().attacks, c.counted >= 3 ? 1u : 0u);
  }
}

// Addresses that name no remote peer keep their login records and never
// make an attack; a link-local peer keeps its zone in the login records, the
// attack names the address alone; IPv6 rotating inside a /64 is one source
// and the attack names the address seen last.
TEST(SshdLoginsTest, AddressesOfTheAttack) {
  struct Case {
    const char* name;
    // In the rows below, {5, "x"} builds five copies of the string, since 5 cannot become a string
    // and the compiler falls back to the count constructor. Two quoted strings in the braces would
    // be a list instead.
    std::vector<std::string> addresses;  // one failure each, own port
    std::string login_ip;                // of the first failure's record
    std::string attack_ip;               // empty: no attack
  };
  const Case cases[] = {
      {"mapped loopback written out", {5, "0:0:0:0:0:ffff:7f00:1"}, "127.0.0.1", ""},
      {"mapped loopback", {5, "::ffff:127.0.0.1"}, "127.0.0.1", ""},
      {"unspecified", {5, "0.0.0.0"}, "0.0.0.0", ""},
      {"unspecified IPv6", {5, "::"}, "::", ""},
      {"loopback IPv6", {5, "0:0:0:0:0:0:0:1"}, "::1", ""},
      {"mapped IPv4 as IPv4", {5, "::ffff:198.51.100.4"}, "198.51.100.4", "198.51.100.4"},
      {"a zone",
       {5, "fe80::4879:c0ff:fe77:95f4%eth0"},
       "fe80::4879:c0ff:fe77:95f4%eth0",
       "fe80::4879:c0ff:fe77:95f4"},
      {"rotating in a /64",
       {"2001:db8:5:6::1", "2001:db8:5:6::2", "2001:db8:5:6:1::3", "2001:db8:5:6:ab::4",
        "2001:db8:5:6:ffff::5"},
       "2001:db8:5:6::1",
       "2001:db8:5:6:ffff::5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SshdLogins logins(LoginSettings{});
    std::vector<std::string> lines;
    // Every failure gets a port of its own and so is a separate connection; none of them can be
    // dismissed as a repeat of another.
    int port = 1000;
    for (const std::string& address : c.addresses)
      lines.push_back("Failed password for root from " + address + " port " +
                      std::to_string(port++) + " ssh2");
    Records records = Feed(logins, lines);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0], Login(c.login_ip, "root", 2, "密码错误"));
    // The five login records are written in either case, and the attack, if there is one, is the
    // sixth and last.
    EXPECT_EQ(records.size(), c.attack_ip.empty() ? 5u : 6u);
    if (!c.attack_ip.empty()) {
      EXPECT_EQ(records.back(), Attack(c.attack_ip, 0, false));
    }
  }
  // With a prefix of 128 each IPv6 address is its own source. The five neighbours below then have
  // one failure each and none reaches the threshold, whereas the default grouping would report
  // them, as in the rotating row above.
  LoginSettings per_address;
  per_address.tracker.ipv6_prefix = 128;
  SshdLogins logins(per_address);
  Feed(logins, {"Failed password for root from 2001:db8:5:6::1 port 1 ssh2",
                "Failed password for root from 2001:db8:5:6::2 port 1 ssh2",
                "Failed password for root from 2001:db8:5:6::3 port 1 ssh2",
                "Failed password for root from 2001:db8:5:6::4 port 1 ssh2",
                "Failed password for root from 2001:db8:5:6::5 port 1 ssh2"});
  EXPECT_EQ(logins.counters().attacks, 0u);
}

// After a report, the burst's own connections are its repeats; new
// connections (the block was lifted, or failures got through) are counted
// and reported again at max_retry, not after a quiet hour.
TEST(SshdLoginsTest, AnAddressIsReportedAgainWhenItFailsAgain) {
  LoginSettings settings;
  settings.tracker.max_retry = 3;
  SshdLogins logins(settings);
  // Sends one failure for each of count consecutive ports and returns the total number of attacks
  // so far, not those of this call. All lines are fed at the same kNow, so a second report cannot
  // come from time having passed.
  auto failures = [&](int first_port, int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i)
      lines.push_back("Failed password for root from 203.0.113.9 port " +
                      std::to_string(first_port + i) + " ssh2");
    Feed(logins, lines);
    return logins.counters().attacks;
  };
  EXPECT_EQ(failures(100, 3), 1u);
  EXPECT_EQ(failures(100, 3), 1u);  // the burst's connections: repeats
  // Ports 200 and 201 are new connections but only two failures. The one on 202 is the third and
  // completes the next report.
  EXPECT_EQ(failures(200, 2), 1u);
  EXPECT_EQ(failures(202, 1), 2u);  // three new connections: reported again
}

// The slower rules and known good sources, each line at its own time (in
// seconds after kNow) on its own connection: which lines completed an attack.
TEST(SshdLoginsTest, SlowBruteForceEnumerationAndKnownGoodSources) {
  struct Case {
    const char* name;
    TrackerSettingsEdit edit;
    std::vector<std::pair<int64_t, std::string>> lines;
    // Indexes into lines of those that completed an attack. An accepted login at the front takes
    // index 0, so the fifth failure after it is index 5.
    std::vector<size_t> attacks;
    const char* rule;
  };
  // Shared by both lambdas and raised for every line, so no two failures look like one connection.
  // The accepted login uses port 2, which the counter, starting above 1000, never gives.
  int port = 1000;
  auto failed = [&](const std::string& user) {
    return "Failed password for " + user + " from 203.0.113.9 port " + std::to_string(++port) +
           " ssh2";
  };
  auto invalid = [&](const std::string& user) {
    return "Invalid user " + user + " from 203.0.113.9 port " + std::to_string(++port);
  };
  const std::string good = "Accepted password for alice from 203.0.113.9 port 2 ssh2";
  std::vector<std::pair<int64_t, std::string>> slow, names, same_name, after_good;
  // Failures 700 seconds apart never have two inside the 600-second find_time, so the fast rule
  // stays quiet. The sixth comes at 3500 seconds, still within the slow window of 3600.
  for (int i = 0; i < 6; ++i) slow.push_back({i * 700, failed("root")});
  for (int i = 0; i < 4; ++i) names.push_back({i * 700, invalid("u" + std::to_string(i))});
  for (int i = 0; i < 4; ++i) same_name.push_back({i * 700, invalid("admin")});
  after_good.push_back({0, good});
  for (int i = 1; i <= 9; ++i) after_good.push_back({i, failed("alice")});
  auto late_good = after_good;
  late_good[0].first = -8 * 86400;  // the good login is older than a week
  // With slow_retry 3, the failures at indexes 0 to 2 complete one attack and counting starts
  // again, so 3 to 5 complete a second. For a known good source the threshold is max_retry times
  // the factor: 5 times 3 is 15, so neither five nor nine failures are enough. With factor 1 it
  // remains 5, reached at index 5, and the four failures left do not make another attack.
  const Case cases[] = {
      {"slow guessing is no fast burst", {0, 0, 0}, slow, {}, ""},
      {"slow guessing, 6 within an hour", {6, 0, 0}, slow, {5}, "slow brute force"},
      {"slow guessing beyond the slow window", {3, 0, 0}, slow, {2, 5}, "slow brute force"},
      {"four invalid names", {0, 4, 0}, names, {3}, "user enumeration"},
      {"one invalid name four times", {0, 4, 0}, same_name, {}, ""},
      {"known good: five are not enough",
       {0, 0, 3},
       {after_good.begin(), after_good.begin() + 6},
       {},
       ""},
      {"known good: three times max_retry",
       {0, 0, 3},
       {after_good.begin(), after_good.end()},
       {},
       ""},
      {"known good long ago", {0, 0, 3}, late_good, {5}, "brute force"},
      {"known good, factor 1", {0, 0, 1}, after_good, {5}, "brute force"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginSettings settings;
    // The thresholds and windows that the rows are calculated from are set here explicitly, so a
    // change of the defaults does not shift the expected indexes.
    settings.tracker.max_retry = 5;
    settings.tracker.find_time = 600;
    settings.tracker.slow_retry = c.edit.slow_retry;
    settings.tracker.slow_find_time = 3600;
    settings.tracker.enumeration_users = c.edit.enumeration_users;
    settings.tracker.known_good_factor = c.edit.known_good_factor;
    SshdLogins logins(settings);
    std::vector<size_t> attacks;
    Records records;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      // The message is passed without a syslog prefix and with its own time, which lets a row
      // place its lines hours or days apart.
      if (logins.AddMessage(c.lines[i].second, kNow + c.lines[i].first, 0, &records).attack)
        attacks.push_back(i);
    }
    EXPECT_EQ(attacks, c.attacks);
    // When no attack is expected there is no rule to compare. With several attacks, this checks
    // the rule of the last one.
    if (!attacks.empty()) {
      EXPECT_STREQ(logins.last_attack().rule, c.rule);
    }
  }
}

// The module reads the records as its own login records: the sentences the
// administrator reads come out right.
TEST(SshdLoginsTest, TheModuleReadsTheRecordsIntoItsSentences) {
  // The expected time text is local time, so the zone is fixed to UTC, where kNow reads 12:21:02.
  testing_support::ScopedTz tz("UTC");
  testing_support::FakeLogOut log_out;
  testing_support::FakeWarningWindow warning;
  testing_support::FakeGlobalConfig config;
  testing_support::FakeEventContext context;
  context.log_out = &log_out;
  context.warning = &warning;
  context.config = &config;
  struct Case {
    std::string record;
    std::string sentence_utf8;
    std::string user, result_utf8;
  };
  // The records come from the feed's own builders, so this checks both sides of the format
  // together. In AttackRecord the third argument selects monitor mode and the fourth the case
  // without user names; each changes the sentence from blocked to not blocked. Attack events carry
  // neither a user nor a result text.
  const Case cases[] = {
      {login_feed::SuccessRecord("192.0.2.7", "alice", kNow),
       "远程登录，用户名：alice， IP：192.0.2.7()， 登录结果：成功", "alice", "成功"},
      {login_feed::FailureRecord("203.0.113.9", "admin", kNow,
                                 login_feed::FailureReason::kUnknownUser),
       "远程登录，用户名：admin， IP：203.0.113.9()， 登录结果：用户名不存在", "admin",
       "用户名不存在"},
      {login_feed::AttackRecord("203.0.113.9", kNow, false, false),
       "检测到远程桌面暴力破解，IP：203.0.113.9()，已拦截。", "", ""},
      {login_feed::AttackRecord("203.0.113.9", kNow, true, false),
       "检测到远程桌面暴力破解，IP：203.0.113.9()，未拦截[监控模式]。", "", ""},
      {login_feed::AttackRecord("203.0.113.9", kNow, false, true),
       "检测到疑似远程桌面暴力破解行为，IP：203.0.113.9()，未拦截[因未能获取到用户名]。", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // The fake log is shared by all rows and keeps growing, so each row checks that exactly one
    // event was added and then looks at the last one. The size check is an assertion because
    // back() on an empty list would be undefined.
    size_t before = log_out.login_events().size();
    ProcessLoginRecord(context, nullptr, c.record.data(), c.record.size());
    auto events = log_out.login_events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().message, Gbk(c.sentence_utf8));
    EXPECT_EQ(events.back().loginUser, c.user);
    EXPECT_EQ(events.back().resultText, Gbk(c.result_utf8));
    EXPECT_EQ(events.back().timeText, "2026-12-23 12:21:02");
  }
}

}  // namespace
