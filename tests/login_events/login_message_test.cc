// The reporting login handlers: sentences byte for byte (GBK), the BUILTIN
// rule, titles, warning bits 20 and 21, and missing framework objects.
#include "login_events/login_message.h"

#include <gtest/gtest.h>

#include <string>

#include "frame/result_code.h"
#include "tests/support/fake_framework.h"

namespace {

using testing_support::FakeEventContext;
using testing_support::FakeGlobalConfig;
using testing_support::FakeLogOut;
using testing_support::FakeWarningWindow;

// 北京市
const char kBeijing[] = "\xb1\xb1\xbe\xa9\xca\xd0";
// 成功
const char kSucceeded[] = "\xb3\xc9\xb9\xa6";
// 系统登录
const char kLoginTitle[] = "\xcf\xb5\xcd\xb3\xb5\xc7\xc2\xbc";
// 远程桌面暴力破解
const char kRdpTitle[] = "\xd4\xb6\xb3\xcc\xd7\xc0\xc3\xe6\xb1\xa9\xc1\xa6\xc6\xc6\xbd\xe2";
// SSH暴力破解
const char kSshTitle[] = "SSH\xb1\xa9\xc1\xa6\xc6\xc6\xbd\xe2";
// 疑似远程桌面暴力破解
const char kSuspectedTitle[] =
    "\xd2\xc9\xcb\xc6\xd4\xb6\xb3\xcc\xd7\xc0\xc3\xe6\xb1\xa9\xc1\xa6\xc6\xc6\xbd\xe2";

// Each test gets its own fixture, so the records, windows and query counts kept by the fakes start
// afresh with every test. Tests set config_.mask and swap the pointers in context_, then call a
// handler directly and read the outcome from the event they passed in and from the fakes.
class LoginMessageTest : public ::testing::Test {
 protected:
  LoginMessageTest() { context_.locations = {{"1.2.3.4", kBeijing}}; }

  // Builds the input record of a handler. The time is fixed so that a warning's time can be
  // compared literally, and message is left alone because filling it is the handler's work. An
  // empty ip makes ReportLogin choose the local sentence but makes the brute force handlers drop
  // the record.
  static LoginEvent Event(int32_t id, const std::string& user, const std::string& ip,
                          const std::string& result) {
    LoginEvent e;
    e.timeText = "2024-05-06 07:08:09";
    e.eventId = id;
    e.loginUser = user;
    e.ip = ip;
    e.resultText = result;
    return e;
  }

  FakeLogOut log_out_;
  FakeWarningWindow warning_;
  FakeGlobalConfig config_;
  // Holds the addresses of the three fakes above, so it is declared after them: members are built
  // in declaration order and destroyed in reverse, which keeps the pointers valid for the
  // context's whole life.
  FakeEventContext context_{&log_out_, &warning_, &config_};
};

// The title and the sentence are chosen separately. With id 0x100006 the monitored handler changes
// its title to the SSH one while its sentence still names remote desktop; the suspected handler
// changes neither.
TEST_F(LoginMessageTest, SentencesOfEveryHandler) {
  using Handler = ResultCode (*)(rpc::IEventContext&, LoginEvent&);
  struct Case {
    const char* name;
    Handler handler;
    LoginEvent event;
    std::string sentence;
    std::string title;
  } cases[] = {
      {"remote login", &ReportLogin, Event(0, "admin", "1.2.3.4", kSucceeded),
       // 远程登录，用户名：admin， IP：1.2.3.4(北京市)， 登录结果：成功
       "\xd4\xb6\xb3\xcc\xb5\xc7\xc2\xbc\xa3\xac\xd3\xc3\xbb\xa7\xc3\xfb\xa3\xba"
       "admin\xa3\xac IP\xa3\xba"
       "1.2.3.4(\xb1\xb1\xbe\xa9\xca\xd0)\xa3\xac \xb5\xc7\xc2\xbc\xbd\xe1\xb9\xfb\xa3\xba\xb3\xc9"
       "\xb9\xa6",
       kLoginTitle},
      {"remote login from an unknown address", &ReportLogin, Event(0, "bob", "5.6.7.8", ""),
       // 远程登录，用户名：bob， IP：5.6.7.8()， 登录结果：
       "\xd4\xb6\xb3\xcc\xb5\xc7\xc2\xbc\xa3\xac\xd3\xc3\xbb\xa7\xc3\xfb\xa3\xba"
       "bob\xa3\xac IP\xa3\xba"
       "5.6.7.8()\xa3\xac \xb5\xc7\xc2\xbc\xbd\xe1\xb9\xfb\xa3\xba",
       kLoginTitle},
      {"local login", &ReportLogin, Event(0, "admin", "", kSucceeded),
       // 本地登录，用户名：admin， 登录结果：成功
       "\xb1\xbe\xb5\xd8\xb5\xc7\xc2\xbc\xa3\xac\xd3\xc3\xbb\xa7\xc3\xfb\xa3\xba"
       "admin\xa3\xac \xb5\xc7\xc2\xbc\xbd\xe1\xb9\xfb\xa3\xba\xb3\xc9\xb9\xa6",
       kLoginTitle},
      {"suspected rdp", &ReportSuspectedBruteForce, Event(0x100005, "", "1.2.3.4", ""),
       // 检测到疑似远程桌面暴力破解行为，IP：1.2.3.4(北京市)，未拦截[因未能获取到用户名]。
       "\xbc\xec\xb2\xe2\xb5\xbd\xd2\xc9\xcb\xc6\xd4\xb6\xb3\xcc\xd7\xc0\xc3\xe6\xb1\xa9\xc1\xa6"
       "\xc6\xc6\xbd\xe2\xd0\xd0\xce\xaa\xa3\xacIP\xa3\xba"
       "1.2.3.4(\xb1\xb1\xbe\xa9\xca\xd0)\xa3\xac\xce\xb4\xc0\xb9\xbd\xd8[\xd2\xf2\xce\xb4\xc4\xdc"
       "\xbb\xf1\xc8\xa1\xb5\xbd\xd3\xc3\xbb\xa7\xc3\xfb]\xa1\xa3",
       kSuspectedTitle},
      {"suspected ssh keeps the remote-desktop title", &ReportSuspectedBruteForce,
       Event(0x100006, "", "1.2.3.4", ""),
       "\xbc\xec\xb2\xe2\xb5\xbd\xd2\xc9\xcb\xc6\xd4\xb6\xb3\xcc\xd7\xc0\xc3\xe6\xb1\xa9\xc1\xa6"
       "\xc6\xc6\xbd\xe2\xd0\xd0\xce\xaa\xa3\xacIP\xa3\xba"
       "1.2.3.4(\xb1\xb1\xbe\xa9\xca\xd0)\xa3\xac\xce\xb4\xc0\xb9\xbd\xd8[\xd2\xf2\xce\xb4\xc4\xdc"
       "\xbb\xf1\xc8\xa1\xb5\xbd\xd3\xc3\xbb\xa7\xc3\xfb]\xa1\xa3",
       kSuspectedTitle},
      {"monitored rdp", &ReportMonitoredBruteForce, Event(0x100005, "", "1.2.3.4", ""),
       // 检测到远程桌面暴力破解，IP：1.2.3.4(北京市)，未拦截[监控模式]。
       "\xbc\xec\xb2\xe2\xb5\xbd\xd4\xb6\xb3\xcc\xd7\xc0\xc3\xe6\xb1\xa9\xc1\xa6\xc6\xc6\xbd\xe2"
       "\xa3\xacIP\xa3\xba"
       "1.2.3.4(\xb1\xb1\xbe\xa9\xca\xd0)\xa3\xac\xce\xb4\xc0\xb9\xbd\xd8[\xbc\xe0\xbf\xd8\xc4\xa3"
       "\xca\xbd]\xa1\xa3",
       kRdpTitle},
      {"monitored ssh: remote-desktop sentence, SSH title", &ReportMonitoredBruteForce,
       Event(0x100006, "", "1.2.3.4", ""),
       "\xbc\xec\xb2\xe2\xb5\xbd\xd4\xb6\xb3\xcc\xd7\xc0\xc3\xe6\xb1\xa9\xc1\xa6\xc6\xc6\xbd\xe2"
       "\xa3\xacIP\xa3\xba"
       "1.2.3.4(\xb1\xb1\xbe\xa9\xca\xd0)\xa3\xac\xce\xb4\xc0\xb9\xbd\xd8[\xbc\xe0\xbf\xd8\xc4\xa3"
       "\xca\xbd]\xa1\xa3",
       kSshTitle},
  };
  // The cases mix login and brute force handlers, so both bits are needed for each case to raise a
  // window.
  config_.mask = kWarnLoginBit | kWarnBruteForceBit;
  // A value unlike kModuleOk, so that a handler returning its own code instead of the output's
  // would show.
  log_out_.answer = 0x80001234u;
  size_t n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler writes into the event it is given. Working on a copy keeps c.event as the
    // untouched input for the ip and loginUser checks below.
    LoginEvent event = c.event;
    EXPECT_EQ(c.handler(context_, event), 0x80001234u) << "the output's result is returned";
    EXPECT_EQ(event.message, c.sentence);
    ++n;
    // The fakes accumulate over the cases, so after case n there must be exactly n records and n
    // windows. These are ASSERTs because back() on an empty container is undefined.
    ASSERT_EQ(log_out_.login_events().size(), n);
    const LoginEvent written = log_out_.login_events().back();
    EXPECT_EQ(written.message, c.sentence);
    EXPECT_EQ(written.ip, c.event.ip);
    EXPECT_EQ(written.loginUser, c.event.loginUser);
    ASSERT_EQ(warning_.warnings().size(), n);
    const testing_support::Warning w = warning_.warnings().back();
    EXPECT_EQ(w.timeText, "2024-05-06 07:08:09");
    EXPECT_EQ(w.title, c.title);
    EXPECT_EQ(w.message, c.sentence);
  }
}

// The whole name has to match, without regard to case: one letter more, one letter less or a
// leading space is enough for the login to be reported.
TEST_F(LoginMessageTest, BuiltinAccountInAnyCaseIsNotReported) {
  // The last row has the length of BUILTIN, and its final byte 0xCE is N (0x4E) with the high bit
  // set, so a comparison that masked bytes to seven bits would wrongly match.
  struct Case {
    const char* user;
    bool written;
  } cases[] = {
      {"BUILTIN", false},
      {"builtin", false},
      {"BuiltIn", false},
      {"BUILTIN2", true},
      {"BUILTI", true},
      {" BUILTIN", true},
      {"", true},
      // A GBK byte pair that folds to nothing must not match a letter.
      {"BUILTI\xce", true},
  };
  config_.mask = kWarnLoginBit;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // Counts are taken before each call because earlier rows have already added to the fakes.
    const size_t before = log_out_.login_events().size();
    const size_t windows = warning_.warnings().size();
    const int queries = config_.queries();
    LoginEvent event = Event(0, c.user, "1.2.3.4", kSucceeded);
    const ResultCode rc = ReportLogin(context_, event);
    EXPECT_EQ(log_out_.login_events().size(), before + (c.written ? 1 : 0));
    EXPECT_EQ(warning_.warnings().size(), windows + (c.written ? 1 : 0));
    EXPECT_EQ(config_.queries(), queries + 1) << "the mask is asked for before the test";
    if (!c.written) {
      EXPECT_EQ(rc, kModuleOk);
      EXPECT_TRUE(event.message.empty());
    }
  }
}

TEST_F(LoginMessageTest, WarningBitsSelectWhichHandlersRaiseWindows) {
  using Handler = ResultCode (*)(rpc::IEventContext&, LoginEvent&);
  struct Case {
    // The last row sets bits 0 to 19, 22 and 52. Bit 52 is 20 + 32, so a check that folded the
    // upper half of the mask onto the lower would raise a window there.
    uint64_t mask;
    bool login_window;
    bool brute_force_window;
  } cases[] = {
      {0, false, false},
      {kWarnLoginBit, true, false},
      {kWarnBruteForceBit, false, true},
      {kWarnLoginBit | kWarnBruteForceBit, true, true},
      // The web bits and their neighbours do not count.
      {0xFFFFull | (1ull << 19) | (1ull << 22) | (1ull << 52), false, false},
  };
  const Handler brute_force[] = {&ReportSuspectedBruteForce, &ReportMonitoredBruteForce};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    // A new window for each mask starts the count at zero. With both bits set it goes to 1 after
    // the login, then 2 and 3 after the two brute force handlers.
    FakeWarningWindow window;
    context_.warning = &window;
    config_.mask = c.mask;
    LoginEvent login = Event(0, "admin", "1.2.3.4", kSucceeded);
    ReportLogin(context_, login);
    EXPECT_EQ(window.warnings().size(), c.login_window ? 1u : 0u);
    for (Handler h : brute_force) {
      const size_t before = window.warnings().size();
      LoginEvent attack = Event(0x100005, "", "1.2.3.4", "");
      h(context_, attack);
      EXPECT_EQ(window.warnings().size(), before + (c.brute_force_window ? 1 : 0));
    }
  }
  // The last local window is gone once the loop ends, so the context must not keep pointing at it.
  context_.warning = &warning_;
}

TEST_F(LoginMessageTest, BruteForceWithoutAddressIsDropped) {
  // With the bit set, the absence of a window comes from the empty address and not from the mask.
  config_.mask = kWarnBruteForceBit;
  for (auto handler : {&ReportSuspectedBruteForce, &ReportMonitoredBruteForce}) {
    LoginEvent event = Event(0x100005, "", "", "");
    EXPECT_EQ(handler(context_, event), kModuleOk);
    EXPECT_TRUE(event.message.empty());
  }
  EXPECT_TRUE(log_out_.login_events().empty());
  EXPECT_TRUE(warning_.warnings().empty());
}

TEST_F(LoginMessageTest, MissingObjectsDoNotFail) {
  // No configuration: mask 0, so no window even though one exists; no event
  // log output: the write is skipped and the module's code returned.
  context_.config = nullptr;
  context_.log_out = nullptr;
  LoginEvent login = Event(0, "admin", "", kSucceeded);
  EXPECT_EQ(ReportLogin(context_, login), kModuleOk);
  // The sentence is composed even when there is nowhere to write it.
  EXPECT_FALSE(login.message.empty());
  LoginEvent attack = Event(0x100006, "", "1.2.3.4", "");
  EXPECT_EQ(ReportMonitoredBruteForce(context_, attack), kModuleOk);
  EXPECT_TRUE(warning_.warnings().empty());

  // No window object: still written.
  context_.log_out = &log_out_;
  context_.config = &config_;
  context_.warning = nullptr;
  // Every bit is on, so the null window pointer is the one reason that no window is raised.
  config_.mask = ~0ull;
  LoginEvent again = Event(0x100005, "", "1.2.3.4", "");
  ReportSuspectedBruteForce(context_, again);
  // Exactly one record, since the two earlier calls ran while log_out was null.
  EXPECT_EQ(log_out_.login_events().size(), 1u);
}

// User name and result both carry conversion specifiers. Used as a format, %s and %n would make
// the formatter follow arguments that were never passed; here they must come out unchanged.
TEST_F(LoginMessageTest, RecordTextsAreArgumentsNeverTheFormat) {
  LoginEvent event = Event(0, "%s%n%x%p", "", "%n%n%s");
  ReportLogin(context_, event);
  // 本地登录，用户名：%s%n%x%p， 登录结果：%n%n%s
  EXPECT_EQ(event.message,
            "\xb1\xbe\xb5\xd8\xb5\xc7\xc2\xbc\xa3\xac\xd3\xc3\xbb\xa7\xc3\xfb\xa3\xba%s%n%x%p"
            "\xa3\xac \xb5\xc7\xc2\xbc\xbd\xe1\xb9\xfb\xa3\xba%n%n%s");
}

// The head takes 18 bytes (nine GBK characters), which leaves 4095 - 18 = 4077 bytes for the user
// name. The login result after it is lost entirely, and the written record carries the same cut
// text as the event.
TEST_F(LoginMessageTest, LongSentenceIsCutAt4095Bytes) {
  const std::string user(5000, 'u');
  LoginEvent event = Event(0, user, "", kSucceeded);
  ReportLogin(context_, event);
  ASSERT_EQ(event.message.size(), 4095u);
  // 本地登录，用户名：
  const std::string head =
      "\xb1\xbe\xb5\xd8\xb5\xc7\xc2\xbc\xa3\xac\xd3\xc3\xbb\xa7\xc3\xfb\xa3\xba";
  EXPECT_EQ(event.message, head + user.substr(0, 4095 - head.size()));
  ASSERT_EQ(log_out_.login_events().size(), 1u);
  EXPECT_EQ(log_out_.login_events()[0].message.size(), 4095u);
}

}  // namespace
