// Web event sentences, the warning decision and the hand-over to the event
// log output, over recording fakes of the framework objects.
#include "web_events/web_message.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event_catalogue/event_type_name.h"
#include "tests/support/fake_framework.h"
#include "tests/support/gbk.h"

namespace {

using testing_support::FakeEventContext;
using testing_support::FakeGlobalConfig;
using testing_support::FakeLogOut;
using testing_support::FakeWarningWindow;

// 192.0.2.7 is in 北京, 198.51.100.9 in 上海; every other address unknown.
class WebMessageTest : public ::testing::Test {
 protected:
  WebMessageTest() {
    context_.locations = {{"192.0.2.7", Gbk("北京")}, {"198.51.100.9", Gbk("上海")}};
  }

  // Composes `event` and returns what the event log output received.
  WebEvent Compose(WebEvent event) {
    // The event is a copy, so the caller's object stays as it was. The check below expects exactly
    // one logged event in the whole test, so tests that compose in a loop call ComposeWebEvent
    // directly.
    ComposeWebEvent(context_, event);
    const std::vector<WebEvent> logged = log_out_.web_events();
    EXPECT_EQ(logged.size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty log must not reach back().
    return logged.empty() ? WebEvent() : logged.back();
  }

  FakeLogOut log_out_;
  FakeWarningWindow warning_;
  FakeGlobalConfig config_;
  // Declared after the fakes whose addresses it holds, so it is destroyed before them. Tests may
  // null or replace these pointers.
  FakeEventContext context_{&log_out_, &warning_, &config_};
};

// The event fields a sentence reads; texts in UTF-8 for readability,
// converted to GBK before composing.
struct Fields {
  // Type 8 uses the generic sentence, which names the rule and the match and respects the result.
  int32_t type = 8;
  // 0 reads as blocked; the rows use 1 and -5 for let through. Some types report a block whatever
  // the value.
  int32_t result = 0;
  const char* ip = "192.0.2.7";
  // An empty proxy leaves the proxy clause out of the sentence.
  const char* proxy = "";
  // Carries a port so that the tests can tell the full host in the sentence from the cut host in
  // the log.
  const char* host = "h:8080";
  const char* url = "/a.php";
  const char* query = "id=1";
  const char* referer = "";
  const char* regex = "M";
  const char* rule = "R";
  // Appended after the finished sentence, with no separator.
  const char* reserve1 = "";
};

// Leaves message empty, which is what makes ComposeWebEvent build a sentence; a preset message
// would be kept instead.
WebEvent MakeEvent(const Fields& f) {
  WebEvent event;
  event.timeText = "2020-03-12 11:57:10";
  event.type = f.type;
  event.result = f.result;
  event.ip = Gbk(f.ip);
  event.proxy_ip = Gbk(f.proxy);
  event.host = Gbk(f.host);
  event.url = Gbk(f.url);
  event.queryString = Gbk(f.query);
  event.referer = Gbk(f.referer);
  event.regexMatch = Gbk(f.regex);
  event.ruleDesc = Gbk(f.rule);
  event.reserve1 = Gbk(f.reserve1);
  return event;
}

// One row: the fields that go in and the complete sentence that must come out. The name becomes
// part of the test name, so it must be unique and hold only ASCII letters, digits and underscores.
struct SentenceCase {
  const char* name;
  Fields fields;
  const char* sentence;  // UTF-8
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SentenceCase& c, std::ostream* out) { *out << c.name; }

// Starts from the defaults, so a row states only what differs. The parameter is a plain function
// pointer, so the lambdas passed here cannot capture anything.
Fields With(void (*edit)(Fields&)) {
  Fields f;
  edit(f);
  return f;
}

const SentenceCase kSentences[] = {
    {"sql_blocked", Fields{},
     "192.0.2.7(北京) 访问 h:8080/a.php?id=1, 触发规则：R, 可疑行为：M，已被拦截。"},
    {"sql_let_through", With([](Fields& f) { f.result = 1; }),
     "192.0.2.7(北京) 访问 h:8080/a.php?id=1, 触发规则：R, 可疑行为：M，未拦截。"},
    {"sql_negative_result_let_through", With([](Fields& f) { f.result = -5; }),
     "192.0.2.7(北京) 访问 h:8080/a.php?id=1, 触发规则：R, 可疑行为：M，未拦截。"},
    {"through_proxy", With([](Fields& f) { f.proxy = "198.51.100.9"; }),
     "192.0.2.7(北京) 使用代理 198.51.100.9(上海) 访问 h:8080/a.php?id=1, 触发规则：R, "
     "可疑行为：M，"
     "已被拦截。"},
    {"loopback_proxy_not_shown", With([](Fields& f) { f.proxy = "127.0.0.1"; }),
     "192.0.2.7(北京) 访问 h:8080/a.php?id=1, 触发规则：R, 可疑行为：M，已被拦截。"},
    {"loopback_prefix_is_a_proxy", With([](Fields& f) { f.proxy = "127.0.0.10"; }),
     "192.0.2.7(北京) 使用代理 127.0.0.10() 访问 h:8080/a.php?id=1, 触发规则：R, 可疑行为：M，"
     "已被拦截。"},
    {"cdn_proxy_not_shown", With([](Fields& f) { f.proxy = "edge-cdn-7"; }),
     "192.0.2.7(北京) 访问 h:8080/a.php?id=1, 触发规则：R, 可疑行为：M，已被拦截。"},
    {"cdn_match_is_case_sensitive", With([](Fields& f) { f.proxy = "CDN"; }),
     "192.0.2.7(北京) 使用代理 CDN() 访问 h:8080/a.php?id=1, 触发规则：R, 可疑行为：M，已被拦截。"},
    {"empty_query_no_question_mark", With([](Fields& f) { f.query = ""; }),
     "192.0.2.7(北京) 访问 h:8080/a.php, 触发规则：R, 可疑行为：M，已被拦截。"},
    {"unknown_location_empty_parentheses", With([](Fields& f) { f.ip = "203.0.113.5"; }),
     "203.0.113.5() 访问 h:8080/a.php?id=1, 触发规则：R, 可疑行为：M，已被拦截。"},
    {"empty_ip", With([](Fields& f) { f.ip = ""; }),
     "() 访问 h:8080/a.php?id=1, 触发规则：R, 可疑行为：M，已被拦截。"},
    {"gbk_texts_copied", With([](Fields& f) {
       // These texts reach the composer already in GBK and must appear in the sentence with the
       // same bytes, not converted a second time.
       f.rule = "防注入规则";
       f.regex = "选择";
       f.url = "/中文.php";
     }),
     "192.0.2.7(北京) 访问 h:8080/中文.php?id=1, 触发规则：防注入规则, 可疑行为：选择，已被拦截。"},
    {"reserve1_appended", With([](Fields& f) { f.reserve1 = "备注X"; }),
     "192.0.2.7(北京) 访问 h:8080/a.php?id=1, 触发规则：R, 可疑行为：M，已被拦截。备注X"},

    // deny_leech
    {"leech_with_referer", With([](Fields& f) {
       // Type 4 leaves out the match and, when there is a referer, adds it in parentheses after
       // the outcome.
       f.type = 4;
       f.host = "h";
       f.url = "/i.png";
       f.query = "";
       f.referer = "F";
     }),
     "192.0.2.7(北京) 访问 h/i.png, 触发规则：R，已被拦截。(F 正在盗链您的资源)"},
    {"leech_empty_referer", With([](Fields& f) {
       // The default referer is empty, so the closing parentheses are absent; the result still
       // decides the outcome here.
       f.type = 4;
       f.result = 1;
     }),
     "192.0.2.7(北京) 访问 h:8080/a.php?id=1, 触发规则：R，未拦截。"},

    // cc_attack: always blocked
    {"cc_type0", With([](Fields& f) {
       // Result 1 would mean let through elsewhere, yet this sentence still reports a block.
       f.type = 0;
       f.result = 1;
     }),
     "192.0.2.7(北京) 的访问已被拦截，拦截原因：R"},
    {"cc_type1_with_query", With([](Fields& f) { f.type = 1; }),
     "192.0.2.7(北京) 的访问已被拦截，拦截原因：R被攻击URL：h:8080/a.php?id=1"},
    {"cc_type1_empty_query", With([](Fields& f) {
       // Type 1 adds the attacked URL straight after the rule text. An empty query drops only the
       // "?", not the URL.
       f.type = 1;
       f.query = "";
     }),
     "192.0.2.7(北京) 的访问已被拦截，拦截原因：R被攻击URL：h:8080/a.php"},
    {"cc_type18_through_proxy", With([](Fields& f) {
       // The proxy clause comes before the outcome, and unlike type 1 no URL follows the rule.
       f.type = 18;
       f.proxy = "198.51.100.9";
     }),
     "192.0.2.7(北京) 使用代理 198.51.100.9(上海) 的访问已被拦截，拦截原因：R"},

    // cc_attack through a proxy: no outcome, the proxy always named
    {"cc_type17", With([](Fields& f) {
       f.type = 17;
       f.proxy = "198.51.100.9";
     }),
     "R代理服务器：198.51.100.9(上海)，可能的源IP：192.0.2.7(北京)"},
    {"cc_type17_let_through_cdn", With([](Fields& f) {
       // A proxy containing "cdn" is hidden in the generic sentence but must be named here, with
       // empty parentheses because its location is unknown.
       f.type = 17;
       f.result = 1;
       f.proxy = "x-cdn";
     }),
     "R代理服务器：x-cdn()，可能的源IP：192.0.2.7(北京)"},

    // deny_overflow keeps the marker
    {"overflow_keeps_marker", With([](Fields& f) {
       // Type 7 shows the query as it came, while the generic types lose this marker from it.
       f.type = 7;
       f.result = 1;
       f.query = "a=HIGH_RISK_OPERATION:0";
     }),
     "192.0.2.7(北京) 访问 h:8080/a.php?a=HIGH_RISK_OPERATION:0, 触发规则：R, "
     "可疑行为：M，未拦截。"},

    // multi_down
    {"multi_down", With([](Fields& f) { f.type = 5; }),
     "192.0.2.7(北京) 访问 h:8080/a.php?id=1, 触发规则：R，已被拦截。"},

    // background
    {"background_login_ok", With([](Fields& f) {
       // This exact rule text selects the success sentence, where the match supplies the custom
       // background address and neither rule nor outcome is shown.
       f.type = 13;
       f.rule = "后台保护登陆成功";
       f.regex = "/admin-x";
       f.host = "h";
       f.url = "/admin-x/login.php";
       f.query = "";
     }),
     "192.0.2.7(北京) 已通过您设置的自定义后台地址：/admin-x 访问 h/admin-x/login.php 成功。"},
    {"background_login_ok_with_query_and_proxy", With([](Fields& f) {
       f.type = 13;
       f.proxy = "198.51.100.9";
       f.rule = "后台保护登陆成功";
       f.regex = "/admin-x";
       f.url = "/admin-x/login.php";
       f.query = "u=1";
     }),
     "192.0.2.7(北京) 使用代理 198.51.100.9(上海) 已通过您设置的自定义后台地址：/admin-x 访问 "
     "h:8080/admin-x/login.php?u=1 成功。"},
    {"background_other_rule_always_blocked", With([](Fields& f) {
       // The rule text is compared exactly: the trailing space selects the generic wording
       // instead, still reported as blocked although the result is 1.
       f.type = 13;
       f.result = 1;
       f.rule = "后台保护登陆成功 ";
     }),
     "192.0.2.7(北京) 访问 h:8080/a.php?id=1, 触发规则：后台保护登陆成功 , "
     "可疑行为：M，已被拦截。"},

    // method_protect, active_defense
    {"method_protect", With([](Fields& f) {
       // The match stands in parentheses behind the rule instead of having a clause of its own.
       f.type = 11;
       f.result = 1;
       f.regex = "PUT";
     }),
     "192.0.2.7(北京) 访问 h:8080/a.php?id=1, 触发规则：R(PUT)，未拦截。"},
    {"active_defense", With([](Fields& f) { f.type = 19; }),
     "192.0.2.7(北京) 访问 h:8080/a.php?id=1, 触发规则：R(M)，已被拦截。"},

    // deny_scanner: always blocked
    {"scanner_let_through", With([](Fields& f) {
       // The result is ignored here, and the sentence has no URL, rule or match.
       f.type = 26;
       f.result = 1;
     }),
     "192.0.2.7(北京) 疑似扫描器行为，已被拦截(60分钟后解封)。"},
    {"scanner_through_proxy_with_reserve1", With([](Fields& f) {
       f.type = 26;
       f.proxy = "198.51.100.9";
       f.reserve1 = "X";
     }),
     "192.0.2.7(北京) 使用代理 198.51.100.9(上海) 疑似扫描器行为，已被拦截(60分钟后解封)。X"},
};

// The fixture is built anew for each row, so the log starts empty as Compose requires.
class SentenceTest : public WebMessageTest, public ::testing::WithParamInterface<SentenceCase> {};

TEST_P(SentenceTest, Sentence) {
  const WebEvent logged = Compose(MakeEvent(GetParam().fields));
  // Compares the whole GBK text, so a changed space or punctuation mark fails the row.
  EXPECT_EQ(logged.message, Gbk(GetParam().sentence));
}

INSTANTIATE_TEST_SUITE_P(Rows, SentenceTest, ::testing::ValuesIn(kSentences),
                         [](const ::testing::TestParamInfo<SentenceCase>& info) {
                           return std::string(info.param.name);
                         });

// Every type without a row of its own gets the generic sentence, with the
// marker removed from the query in the sentence and in the logged event.
TEST_F(WebMessageTest, GenericRowRemovesMarker) {
  // Together with types 0, 1, 4, 5, 7, 11, 13, 17, 18, 19 and 26 this list covers -1 to 27 without
  // a gap. A type that gains its own sentence must leave the list.
  const int32_t generic[] = {2, 3, 6, 8, 9, 10, 12, 14, 15, 16, 20, 21, 22, 23, 24, 25, 27, -1};
  for (int32_t type : generic) {
    SCOPED_TRACE(type);
    Fields f;
    f.type = type;
    // Even types are blocked and odd ones let through. For -1 the remainder is -1, which is not 0
    // and so also counts as let through, in the composer and in the expected text below.
    f.result = type % 2;
    f.query = "id=1HIGH_RISK_OPERATION:0&x=HIGH_RISK_OPERATION:0";
    WebEvent event = MakeEvent(f);
    ComposeWebEvent(context_, event);
    // The composer changes the caller's event in place, so both this object and the logged copy
    // are checked.
    EXPECT_EQ(event.queryString, "id=1&x=");
    EXPECT_EQ(
        event.message,
        Gbk(std::string("192.0.2.7(北京) 访问 h:8080/a.php?id=1&x=, 触发规则：R, 可疑行为：M") +
            (type % 2 ? "，未拦截。" : "，已被拦截。")));
    ASSERT_FALSE(log_out_.web_events().empty());
    EXPECT_EQ(log_out_.web_events().back().queryString, "id=1&x=");
  }
}

// One pass from left to right: a marker formed by a removal stays, and a
// query that is only markers becomes empty (no "?" then).
TEST_F(WebMessageTest, MarkerRemovalIsOnePass) {
  // In the first case the complete marker starts after the first colon. Removing it joins
  // "HIGH_RISK_OPERATION:" and the last "0" into a new marker, which stays because the scan does
  // not go back. The last two cases show that the digit and the letter case must match.
  const struct {
    const char* query;
    const char* remaining;
  } cases[] = {
      {"HIGH_RISK_OPERATION:HIGH_RISK_OPERATION:00", "HIGH_RISK_OPERATION:0"},
      {"HIGH_RISK_OPERATION:0HIGH_RISK_OPERATION:0", ""},
      {"HIGH_RISK_OPERATION:1", "HIGH_RISK_OPERATION:1"},
      {"high_risk_operation:0", "high_risk_operation:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Fields f;
    f.query = c.query;
    WebEvent event = MakeEvent(f);
    ComposeWebEvent(context_, event);
    EXPECT_EQ(event.queryString, c.remaining);
    const std::string target =
        *c.remaining ? std::string("h:8080/a.php?") + c.remaining : std::string("h:8080/a.php");
    // The comma that follows the URL proves that nothing is left behind the query, and that no "?"
    // remains when the query is empty.
    EXPECT_NE(event.message.find(target + ","), std::string::npos) << event.message;
  }
}

// The sentence and the window show the port; the log gets the host cut at
// its first colon.
TEST_F(WebMessageTest, HostCutAfterSentenceAndWindow) {
  // Bit 9 belongs to type 8, the default type, so a window opens for each host below.
  config_.mask = uint64_t{1} << 9;
  // The cut ignores brackets: an IPv6 host ends at the first colon inside them, giving "[2001",
  // and ":80" leaves an empty host.
  const struct {
    const char* host;
    const char* logged;
  } cases[] = {
      {"h:8080", "h"}, {"[2001:db8::1]:80", "[2001"}, {"h", "h"}, {":80", ""}, {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Fields f;
    f.host = c.host;
    WebEvent event = MakeEvent(f);
    ComposeWebEvent(context_, event);
    EXPECT_EQ(event.host, c.logged);
    EXPECT_EQ(log_out_.web_events().back().host, c.logged);
    // The leading space ties the match to the start of the host, which matters for the empty host
    // and for ":80".
    const std::string shown = std::string(" ") + c.host + "/a.php?id=1";
    EXPECT_NE(log_out_.web_events().back().message.find(shown), std::string::npos);
    EXPECT_NE(warning_.warnings().back().message.find(shown), std::string::npos);
  }
}

// A message already set is neither rebuilt nor extended, and the query keeps
// its marker; the host is still cut.
TEST_F(WebMessageTest, PresetMessageKept) {
  Fields f;
  // Type 8 would normally lose this marker, so its survival shows that the removal is part of
  // building the sentence.
  f.query = "HIGH_RISK_OPERATION:0";
  f.reserve1 = "X";
  WebEvent event = MakeEvent(f);
  event.message = "preset";
  const WebEvent logged = Compose(event);
  EXPECT_EQ(logged.message, "preset");
  EXPECT_EQ(logged.queryString, "HIGH_RISK_OPERATION:0");
  EXPECT_EQ(logged.host, "h");
}

// The bit that enables the warning window of each web type; -1: never.
int ExpectedBit(int32_t type) {
  // This mapping is written out apart from the composer's own, so a change to the bits must be
  // made in both places. Types 0, 1, 17 and 18 share bit 0.
  switch (type) {
    case 0:
    case 1:
    case 17:
    case 18:
      return 0;
    case 13:
      return 1;
    case 12:
      return 2;
    case 4:
      return 3;
    case 5:
      return 4;
    case 2:
      return 5;
    case 3:
      return 6;
    case 6:
      return 7;
    case 7:
      return 8;
    case 8:
      return 9;
    case 9:
      return 10;
    case 10:
      return 11;
    case 11:
      return 12;
    case 20:
      return 13;
    case 19:
      return 14;
    case 26:
      return 15;
    // -1 equals no bit in the loop below, so types such as 14, 25 and 27 must stay silent under
    // every bit.
    default:
      return -1;
  }
}

// Every type against every single mask bit: exactly its own bit pops up a
// window, titled with the type's display name; bits 16-63 never do.
TEST_F(WebMessageTest, WarningMaskBits) {
  for (int32_t type = -1; type <= 27; ++type) {
    for (int bit = 0; bit < 64; ++bit) {
      SCOPED_TRACE(testing::Message() << "type " << type << " bit " << bit);
      // The shift is done in 64 bits; shifting a 32-bit 1 by 32 or more would be undefined.
      config_.mask = uint64_t{1} << bit;
      // The fake keeps the warnings of earlier rounds, so only the growth since this point counts.
      const size_t before = warning_.warnings().size();
      WebEvent event = MakeEvent(Fields{});
      event.type = type;
      ComposeWebEvent(context_, event);
      const std::vector<testing_support::Warning> shown = warning_.warnings();
      if (bit == ExpectedBit(type)) {
        // Fatal on failure, because the next line reads the last warning.
        ASSERT_EQ(shown.size(), before + 1);
        EXPECT_EQ(shown.back().title, EventTypeName(kEventClassWeb, type, true));
      } else {
        EXPECT_EQ(shown.size(), before);
      }
    }
  }
}

TEST_F(WebMessageTest, WarningShowsTimeTitleAndFullMessage) {
  config_.mask = uint64_t{1} << 9;
  Fields f;
  // The addition must show up in the window, which proves that the window opens after the message
  // is complete.
  f.reserve1 = "X";
  WebEvent event = MakeEvent(f);
  ComposeWebEvent(context_, event);
  ASSERT_EQ(warning_.warnings().size(), 1u);
  const testing_support::Warning w = warning_.warnings()[0];
  EXPECT_EQ(w.timeText, "2020-03-12 11:57:10");
  EXPECT_EQ(w.title, Gbk("防SQL注入"));
  EXPECT_EQ(w.message,
            Gbk("192.0.2.7(北京) 访问 h:8080/a.php?id=1, 触发规则：R, 可疑行为：M，已被拦截。X"));

  // Bit 9 alone does not warn for xss_inject, and type 25 never warns.
  config_.mask = uint64_t{1} << 9;
  // A fresh event is needed: the previous call left its message set and its host cut, and a set
  // message is not rebuilt.
  event = MakeEvent(f);
  event.type = 9;
  ComposeWebEvent(context_, event);
  // With all 64 bits set, only the type itself can keep the window closed.
  config_.mask = ~uint64_t{0};
  event = MakeEvent(f);
  event.type = 25;
  ComposeWebEvent(context_, event);
  EXPECT_EQ(warning_.warnings().size(), 1u);
}

TEST_F(WebMessageTest, ReturnsWhatTheLogOutputAnswers) {
  // An arbitrary value, so a composer that returned a fixed success code would fail.
  log_out_.answer = 0x12345678u;
  WebEvent event = MakeEvent(Fields{});
  EXPECT_EQ(ComposeWebEvent(context_, event), 0x12345678u);
}

// Missing framework objects: the rest goes on, nothing fails.
TEST_F(WebMessageTest, MissingObjects) {
  // All bits are on, so a missing window below comes from the missing object and not from the
  // mask.
  config_.mask = ~uint64_t{0};
  const std::string sentence =
      Gbk("192.0.2.7(北京) 访问 h:8080/a.php?id=1, 触发规则：R, 可疑行为：M，已被拦截。");

  context_.warning = nullptr;  // no window, still logged
  EXPECT_EQ(Compose(MakeEvent(Fields{})).message, sentence);

  context_.warning = &warning_;
  context_.config = nullptr;  // no mask: no window, still logged
  WebEvent event = MakeEvent(Fields{});
  ComposeWebEvent(context_, event);
  // One event from each of the two calls so far; neither missing object stopped the logging.
  EXPECT_EQ(log_out_.web_events().size(), 2u);
  EXPECT_TRUE(warning_.warnings().empty());

  context_.config = &config_;
  context_.log_out = nullptr;  // nothing to write to: success, window still shown
  event = MakeEvent(Fields{});
  EXPECT_EQ(ComposeWebEvent(context_, event), kModuleOk);
  EXPECT_EQ(event.message, sentence);
  EXPECT_EQ(event.host, "h");
  // The first window of this test, since the earlier calls lacked the window or the mask.
  EXPECT_EQ(warning_.warnings().size(), 1u);
  EXPECT_EQ(log_out_.web_events().size(), 2u);
}

}  // namespace
