/*
 * Checks the English lines CEnglishRenderer makes of recorded rows, and which locale settings
 * count as Chinese. Make lays a row out by its table's schema, and BlockRequest and BruteForce use
 * it for two kinds of row that the first test reads together. There a renderer carries the outcome
 * of a block request over to a later attack line for the same address, so the order of the Line
 * calls matters and each case starts with a new renderer. The locale test changes the environment
 * of the whole process.
 */
#include "host/format/event_english.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/gbk.h"

namespace host {
namespace {

// A row of `table` whose named columns hold the given values, the others
// NULL.
RecordedRow Make(Table table, int64_t seq, const std::vector<std::pair<const char*, Value>>& set) {
  RecordedRow row;
  row.table = table;
  row.seq = seq;
  const TableSchema& schema = SchemaOf(table);
  // One value per schema column, so the index found by name below fits both vectors and a column
  // not in `set` stays NULL.
  row.values.assign(schema.columns.size(), Value::Null());
  // Columns are matched by name, not by position. A name the schema lacks matches nothing and is
  // dropped without an error, so a misspelt column shows up only as a NULL in the row.
  for (const auto& [name, value] : set)
    for (size_t i = 0; i < schema.columns.size(); ++i)
      if (std::string(schema.columns[i]) == name) row.values[i] = value;
  return row;
}

// A request to block one address, given as a range whose two ends are equal. The 600 of TimeOut is
// where the expected "600 s" comes from; `applied` and `reason` hold what the host did with the
// request.
RecordedRow BlockRequest(int64_t seq, const std::string& ip, Value applied, Value reason) {
  return Make(Table::kIpControls, seq,
              {{"address", Value::Text("\xff"
                                       "rpc:/\x01/local:284429b9/")},
               {"method", Value::Text("add_ip_control")},
               {"request", Value::Text("{\"list\":[{\"AddrBegin\":\"" + ip + "\",\"AddrEnd\":\"" +
                                       ip + "\",\"Remark\":\"\",\"TimeOut\":600}],\"type\":0}")},
               {"call_flag", Value::Integer(1)},
               {"applied", applied},
               {"reason", reason}});
}

// `message` is written here as UTF-8 and stored as GBK, so the renderer has to decode it before it
// can take anything from it.
RecordedRow BruteForce(int64_t seq, const std::string& ip, int64_t id, const std::string& message) {
  return Make(Table::kLoginEvents, seq,
              {{"timeText", Value::Text("2027-01-03 10:00:00")},
               {"ip", Value::Text(ip)},
               {"eventId", Value::Integer(id)},
               {"message", Value::Text(Gbk(message))}});
}

// The module says "blocked" whenever it asked for a block; the English line
// says what the host did with that request.
TEST(EnglishEvents, AnAttackCarriesTheHostsOutcomeOfItsBlockRequest) {
  struct Case {
    // 1 reads as blocked, 0 as not blocked with the reason after it, and NULL as recorded only.
    Value applied, reason;
    const char* block_line;  // the outcome on both lines
  } cases[] = {
      {Value::Integer(1), Value::Null(), "blocked for 600 s"},
      {Value::Integer(0), Value::Text("allowlisted by 198.51.100.0/24"),
       "not blocked: allowlisted by 198.51.100.0/24"},
      {Value::Null(), Value::Null(), "recorded only (enforcement off)"},
  };
  for (const Case& c : cases) {
    CEnglishRenderer renderer;
    const std::string block = renderer.Line(BlockRequest(7, "198.51.100.77", c.applied, c.reason));
    EXPECT_NE(block.find("block request for 198.51.100.77, 600 s: " + std::string(c.block_line)),
              std::string::npos)
        << block;
    EXPECT_EQ(block.find("rpc:"), std::string::npos) << "internals only when verbose: " << block;
    // This row has no outcome of its own, and its message claims a block in all three cases. The
    // expected ending can only come from the request rendered just before it, by the same
    // renderer.
    const std::string attack =
        renderer.Line(BruteForce(8, "198.51.100.77", 0x100006,
                                 "检测到远程桌面暴力破解，IP：198.51.100.77(日本东京)，已拦截。"));
    EXPECT_NE(
        attack.find("SSH brute force from 198.51.100.77 (日本东京): " + std::string(c.block_line)),
        std::string::npos)
        << attack;
  }
  // With true the line also names the request's address column, its bytes 0xff and 0x01 spelled
  // out as the visible texts \xff and \x01.
  CEnglishRenderer verbose(true);
  EXPECT_NE(verbose.Line(BlockRequest(7, "198.51.100.77", Value::Integer(1), Value::Null()))
                .find("to \\xffrpc:/\\x01/local:284429b9/"),
            std::string::npos);
}

TEST(EnglishEvents, EachKindOfEventReadsAsASentence) {
  struct Case {
    // The wording follows the columns: 0x100006 reads as SSH though the message speaks of remote
    // desktop, a login without an ip is local, and web result 0 is blocked while 1 is not. The
    // place in brackets comes from the message, and empty brackets are left out.
    RecordedRow row;
    const char* expected;  // "" : not shown
  } cases[] = {
      {BruteForce(1, "203.0.113.99", 0x100005,
                  "检测到远程桌面暴力破解，IP：203.0.113.99(美国)，已拦截。"),
       "remote desktop brute force from 203.0.113.99 (美国): block requested"},
      {BruteForce(2, "198.51.100.77", 0x100006,
                  "检测到远程桌面暴力破解，IP：198.51.100.77()，未拦截[监控模式]。"),
       "SSH brute force from 198.51.100.77: not blocked (monitor mode)"},
      {BruteForce(3, "192.0.2.1", 0x100006,
                  "检测到疑似远程桌面暴力破解行为，IP：192.0.2.1()，未拦截[因未能获取到用户名]。"),
       "suspected SSH brute force from 192.0.2.1: not blocked (no user name)"},
      {Make(Table::kLoginEvents, 4,
            {{"loginUser", Value::Text("root")},
             {"ip", Value::Text("192.0.2.10")},
             {"eventId", Value::Integer(0)},
             {"resultText", Value::Text(Gbk("成功"))},
             {"message",
              Value::Text(Gbk("远程登录，用户名：root， IP：192.0.2.10(北京)， 登录结果：成功"))}}),
       "remote login by root from 192.0.2.10 (北京): succeeded"},
      {Make(Table::kLoginEvents, 5,
            {{"loginUser", Value::Text("alice")},
             {"eventId", Value::Integer(0)},
             {"resultText", Value::Text(Gbk("用户名或密码错误"))}}),
       "local login by alice: wrong user name or password"},
      {Make(Table::kWebEvents, 6,
            {{"type", Value::Integer(8)},
             {"result", Value::Integer(0)},
             {"ip", Value::Text("203.0.113.7")},
             {"method", Value::Text("GET")},
             {"host", Value::Text("shop.example.com")},
             {"url", Value::Text("/item.php")},
             {"queryString", Value::Text("id=1 union select 1")},
             {"ruleDesc", Value::Text("SQL")},
             {"message", Value::Text("203.0.113.7(LA) ...")}}),
       "SQL injection from 203.0.113.7 (LA): GET shop.example.com/item.php?id=1 union select 1, "
       "rule \"SQL\"; blocked"},
      {Make(Table::kWebEvents, 7,
            {{"type", Value::Integer(0)},
             {"result", Value::Integer(1)},
             {"ip", Value::Text("203.0.113.8")},
             {"host", Value::Text("h")},
             {"url", Value::Text("/")}}),
       "CC attack (request flood) from 203.0.113.8: h/; not blocked"},
      // Attacker text reaches the terminal as text, never as a control sequence.
      {Make(Table::kWebEvents, 8,
            {{"type", Value::Integer(9)},
             {"result", Value::Integer(0)},
             {"ip", Value::Text("203.0.113.9")},
             {"host", Value::Text("h")},
             {"url", Value::Text("/<script>\x1b[31m")}}),
       "Cross-site scripting from 203.0.113.9: h/<script>\\x1b[31m; blocked"},
      {Make(Table::kConfigQueries, 9, {{"operation", Value::Text("GetWarningMask")}}), ""},
      {Make(Table::kCloudEvents, 10, {{"text", Value::Text("{}\n")}}), ""},
  };
  for (const Case& c : cases) {
    // No block request comes before the row, which is why the first one reads "block requested"
    // and not an outcome.
    CEnglishRenderer renderer;
    const std::string line = renderer.Line(c.row);
    // An empty text is found in every string, so a row that must not be shown needs an exact
    // comparison.
    if (*c.expected == '\0') {
      EXPECT_EQ(line, "") << "seq " << c.row.seq;
    } else {
      // Only a part of the line is compared, so whatever else it holds around the sentence is not
      // checked here.
      EXPECT_NE(line.find(c.expected), std::string::npos) << line;
    }
  }
}

TEST(EnglishEvents, TheLocaleChoosesTheDefaultLanguage) {
  struct Case {
    // A null pointer means the variable is unset, which is not the same as set to an empty text.
    // LC_ALL wins over LANG: C.UTF-8 with zh_CN.UTF-8 gives false.
    const char *lc_all, *lang;
    bool chinese;
  } cases[] = {
      {nullptr, "zh_CN.UTF-8", true},    {nullptr, "en_US.UTF-8", false},
      {"C.UTF-8", "zh_CN.UTF-8", false}, {"zh_TW.UTF-8", "en_US.UTF-8", true},
      {nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    // No case sets LC_MESSAGES, so a value inherited from the shell that runs the tests must not
    // take part.
    unsetenv("LC_MESSAGES");
    c.lc_all ? setenv("LC_ALL", c.lc_all, 1) : unsetenv("LC_ALL");
    c.lang ? setenv("LANG", c.lang, 1) : unsetenv("LANG");
    EXPECT_EQ(LocaleIsChinese(), c.chinese)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lang ? c.lang : "-");
  }
  // Leaves both unset for later tests in this process, whichever case comes last in the table.
  unsetenv("LC_ALL");
  unsetenv("LANG");
}

}  // namespace
}  // namespace host
