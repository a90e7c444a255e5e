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

// Expected texts are written in UTF-8 here, while the records and the module's sentences hold GBK
// bytes, so both sides of a comparison must go through this.
std::string Gbk(const std::string& utf8) {
  std::string out;
  platform::Utf8ToGbk(utf8, &out);
  return out;
}

// This is 2026-12-23 12:21:02 in UTC, the time the last test expects as text.
constexpr int64_t kNow = 1798028462;
// Lines of sshd's own -E file carry no time: they get `now`.
Records Feed(SshdLogins& logins, const std::vector<std::string>& lines, int64_t now = kNow) {
  // All lines of one call get the same time, so failures fed together lie within one counting
  // window however short it is.
  Records records;
  for (const std::string& line : lines) logins.AddLine(line, now, &records);
  return records;
}

// Builds the expected login record byte for byte, including the order of the keys. The user goes
// in as given, so a name with quotes or backslashes must be passed already escaped for JSON.
std::string Login(const std::string& ip, const std::string& user, int result,
                  const std::string& reason_utf8 = "") {
  std::string text = "{\"eventId\":0,\"ip\":\"" + ip +
                     "\",\"localTimestamp\":" + std::to_string(kNow) +
                     ",\"login\":{\"loginUser\":\"" + user + "\"},";
  // A successful login has no reason, and the key is then left out and not written with an empty
  // value.
  if (!reason_utf8.empty()) text += "\"operationExtra\":\"" + Gbk(reason_utf8) + "\",";
  return text + "\"result\":" + std::to_string(result) + "}";
}

// The event id 1048582 is 0x100006. Result is 0 for a blocked address and 1 in monitor mode, and
// special_crack is written when no failure of the burst named a user, never as false.
std::string Attack(const std::string& ip, int result, bool special) {
  return "{\"eventId\":1048582,\"ip\":\"" + ip + "\",\"localTimestamp\":" + std::to_string(kNow) +
         ",\"result\":" + std::to_string(result) + (special ? ",\"special_crack\":true}" : "}");
}

TEST(SshdLoginsTest, EachMessageKindGivesItsRecords) {
  struct Case {
    const char* line;
    Records records;
  };
  // An empty list means the line is understood or ignored but writes nothing. "Failed none" is
  // such a line: a client asks with this method which others are offered, so it is no password
  // guess.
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
  // In POSIX notation CST-8 is eight hours east of UTC, so 20:21:00 in the lines is 12:21:00 UTC,
  // or 1798028460. Syslog lines name no zone, and the result would otherwise depend on the
  // machine.
  testing_support::ScopedTz tz("CST-8");
  SshdLogins logins(LoginSettings{});
  // The sudo line carries sshd's exact wording and must still be put aside by its program name.
  // The disconnect line is from sshd but is no known login message, so it counts as unknown.
  Records records = Feed(logins, {
                                     "Dec 23 20:21:00 web1 CRON[9]: (root) CMD (true)",
                                     "Dec 23 20:21:00 web1 sudo[10]: Failed password for root "
                                     "from 1.2.3.4 port 5 ssh2",
                                     "Dec 23 20:21:00 web1 sshd[11]: Received disconnect from "
                                     "1.2.3.4 port 5:11: Bye Bye [preauth]",
                                     "Dec 23 20:21:00 web1 sshd[11]: Accepted password for a "
                                     "from 1.2.3.4 port 5 ssh2",
                                 });
  ASSERT_EQ(records.size(), 1u);
  // The line's time lies two seconds before kNow, 1798028462, which is enough to tell the two
  // apart.
  EXPECT_NE(records[0].find("\"localTimestamp\":1798028460"), std::string::npos)
      << "the line's own time, not now: " << records[0];
  EXPECT_EQ(logins.counters().lines, 4u);
  EXPECT_EQ(logins.counters().other_programs, 2u);
  EXPECT_EQ(logins.counters().unknown, 1u);
  EXPECT_EQ(logins.counters().accepted, 1u);
}

// The default settings need five failures from one address. One named user among empty names is
// enough for an ordinary attack record. With the limit at three, seven failures still give one
// record: the attack comes at "c", and d, e and f do not make a second.
TEST(SshdLoginsTest, ABurstOfFailuresGivesOneAttackRecord) {
  struct Case {
    const char* name;
    LoginSettings settings;
    std::vector<std::string> users;  // one failure each, same address
    Records attacks;
  };
  LoginSettings monitor;
  monitor.monitor = true;
  LoginSettings three;
  three.tracker.max_retry = 3;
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
    // An empty user leaves two spaces before "from", which is how sshd logs a login without a
    // name.
    for (const std::string& user : c.users)
      lines.push_back("Failed password for invalid user " + user + " from 203.0.113.9 port 6 ssh2");
    Records attacks;
    // Picks the attack records by their event id; the login records of the same feed have event id
    // 0 and are checked elsewhere.
    for (const std::string& record : Feed(logins, lines))
      if (record.find("1048582") != std::string::npos) attacks.push_back(record);
    EXPECT_EQ(attacks, c.attacks);
  }
}

TEST(SshdLoginsTest, TheAttackFollowsTheFailureThatCompletedIt) {
  SshdLogins logins(LoginSettings{});
  std::vector<std::string> lines(5, "Failed password for root from 2001:db8::66 port 6 ssh2");
  Records records = Feed(logins, lines);
  // Five login records and one attack. Index 4 is the fifth failure, which completes the burst,
  // and index 5 the attack, so the failure is written before the event it causes.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[4], Login("2001:db8::66", "root", 2, "密码错误"));
  EXPECT_EQ(records[5], Attack("2001:db8::66", 0, false));
}

// The module reads the records as its own login records: the sentences the
// administrator reads come out right.
TEST(SshdLoginsTest, TheModuleReadsTheRecordsIntoItsSentences) {
  // The module turns the record's time into local text, so the zone is fixed for the comparison
  // with timeText below.
  testing_support::ScopedTz tz("UTC");
  testing_support::FakeLogOut log_out;
  testing_support::FakeWarningWindow warning;
  testing_support::FakeGlobalConfig config;
  testing_support::FakeEventContext context;
  // The context holds plain pointers to the fakes. They are declared before it and so outlive it.
  context.log_out = &log_out;
  context.warning = &warning;
  context.config = &config;
  struct Case {
    std::string record;
    std::string sentence_utf8;
    std::string user, result_utf8;
  };
  // The last two arguments of AttackRecord are monitor mode and missing user names, and each
  // changes the ending of the sentence. Attack events leave the user and the result text empty.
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
    // The fake keeps the events of earlier cases, so each case checks that exactly one was added
    // and looks at the last.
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
