// `agent-host events --json`: every row of the database comes out as one JSON
// line from which its exact bytes can be had back, through the real host fed
// by the real queues, and row by row for the texts that are hard to carry.
#include "host/format/event_json.h"

#include <json/json.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/format/text_decoding.h"
#include "platform/code_page.h"
#include "tests/support/host_sandbox.h"

namespace {

using namespace host_test;

Json::Value Parse(const std::string& line) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &root, &errors))
      << errors << ": " << line;
  return root;
}

std::string FromBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << text;
  out.resize(n < 0 ? 0 : n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
  return out;
}

bool Listed(const Json::Value& list, const std::string& name) {
  for (const Json::Value& v : list)
    if (v.asString() == name) return true;
  return false;
}

// The stored bytes of text column `name` as a consumer of the line gets them
// back: raw when given, else the UTF-8 text, converted back when it was read
// as GBK.
std::string BytesOf(const Json::Value& line, const std::string& name) {
  if (line.isMember("raw") && line["raw"].isMember(name))
    return FromBase64(line["raw"][name].asString());
  const std::string text = line["columns"][name].asString();
  if (!Listed(line["gbk"], name)) return text;
  std::string gbk;
  EXPECT_TRUE(platform::Utf8ToGbk(text, &gbk)) << name;
  return gbk;
}

TEST(EventJsonLine, TextsComeBackExactlyAndAreUtf8) {
  struct Case {
    std::string bytes;
    std::string utf8;  // the column's string in the line
    bool gbk, raw;
  } cases[] = {
      {"plain ascii", "plain ascii", false, false},
      {"\xe4\xb8\xad\xe6\x96\x87", "中文", false, false},  // UTF-8 as it is
      {Gbk("防SQL注入"), "防SQL注入", true, false},
      {"\xb7\xc0\xff"
       "A",
       "防\xEF\xBF\xBD"
       "A",
       true, true},  // a byte that starts no GBK character
      {std::string("nul\0in\x01", 7), std::string("nul\0in\x01", 7), false, false},
      {"quote\" back\\ \n", "quote\" back\\ \n", false, false},
      {"", "", false, false},
      {"\x80", "\xEF\xBF\xBD", true, true},
  };
  for (const Case& c : cases) {
    host::RecordedRow row;
    row.table = host::Table::kWarnings;
    row.seq = 42;
    row.recorded_ms = 1798058467123;
    row.values = {host::Value::Text(c.bytes), host::Value::Text("t"), host::Value::Null()};
    const std::string text = host::EventJsonLine(row, "host-a");
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    const Json::Value line = Parse(text);
    EXPECT_EQ(line["seq"].asInt64(), 42);
    EXPECT_EQ(line["table"].asString(), "warnings");
    EXPECT_EQ(line["time"].asString(), "2026-12-23T20:41:07.123Z");
    EXPECT_EQ(line["host_id"].asString(), "host-a");
    EXPECT_EQ(line["columns"]["timeText"].asString(), c.utf8) << text;
    EXPECT_EQ(Listed(line["gbk"], "timeText"), c.gbk) << text;
    EXPECT_EQ(line.isMember("raw"), c.raw) << text;
    EXPECT_EQ(BytesOf(line, "timeText"), c.bytes) << text;
    EXPECT_TRUE(line["columns"]["message"].isNull()) << text;
  }
  host::RecordedRow numbers;
  numbers.table = host::Table::kRunLog;
  numbers.values = {host::Value::Integer(INT64_MIN), host::Value::Text("m"), host::Value::Null()};
  const Json::Value line = Parse(host::EventJsonLine(numbers));
  EXPECT_EQ(line["columns"]["level"].asInt64(), INT64_MIN);
  EXPECT_TRUE(line["time"].isNull());  // a row of an older host
  EXPECT_FALSE(line.isMember("host_id"));
}

// The line as jsoncpp's StreamWriter (no indentation, emitUTF8) gives it,
// from a tree of Json::Values: the layout's reference, which EventJsonLine
// writes without jsoncpp.
std::string JsoncppLine(const host::RecordedRow& row, const std::string& host_id) {
  const host::TableSchema& schema = host::SchemaOf(row.table);
  Json::Value line(Json::objectValue);
  line["seq"] = Json::Int64(row.seq);
  line["table"] = schema.name;
  line["time"] = row.recorded_ms ? Json::Value(host::Rfc3339Utc(*row.recorded_ms)) : Json::Value();
  if (!host_id.empty()) line["host_id"] = host_id;
  Json::Value& columns = line["columns"] = Json::Value(Json::objectValue);
  for (size_t i = 0; i < schema.columns.size(); ++i) {
    const char* name = schema.columns[i];
    if (i >= row.values.size() || row.values[i].kind == host::Value::kNull) {
      columns[name] = Json::Value();
    } else if (row.values[i].kind == host::Value::kInteger) {
      columns[name] = Json::Int64(row.values[i].integer);
    } else {
      const std::string& text = row.values[i].text;
      bool as_gbk = false, lossless = true;
      const std::string utf8 = host::TextToUtf8(text, &as_gbk, &lossless);
      columns[name] = Json::Value(utf8.data(), utf8.data() + utf8.size());
      if (as_gbk) line["gbk"].append(name);
      if (!lossless) {
        std::string base64(4 * ((text.size() + 2) / 3) + 1, '\0');
        base64.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&base64[0]),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size())));
        line["raw"][name] = base64;
      }
    }
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, line);
}

// Byte for byte the line jsoncpp writes, for rows of every table whose
// columns take each kind of value in turn: every byte value, control
// characters and escapes, GBK with and without bytes that start no
// character, UTF-8 of every length, the integers' extremes, nulls, and rows
// with fewer values than columns.
TEST(EventJsonLine, SameBytesAsJsoncpp) {
  std::string every_byte, ascii;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  for (int b = 0; b < 128; ++b) ascii.push_back(static_cast<char>(b));
  const std::vector<host::Value> kinds = {
      host::Value::Text(every_byte),
      host::Value::Text(ascii),
      host::Value::Text(Gbk("防SQL注入 \"引号\" \\ 中文")),
      host::Value::Text("\xb7\xc0\xff"
                        "A\x81"),
      host::Value::Text("\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9 \xf0\x9f\x98\x80 \x7f"),
      host::Value::Text(std::string("nul\0in\x01\x1f", 8)),
      host::Value::Text(""),
      host::Value::Text("/news/list.php?page=2&id=1%27"),
      host::Value::Integer(0),
      host::Value::Integer(-1),
      host::Value::Integer(INT64_MIN),
      host::Value::Integer(INT64_MAX),
      host::Value::Null(),
  };
  const std::string host_ids[] = {"", "host-a", "h\"\\\x01\xe4\xb8\xad"};
  int lines = 0;
  for (host::Table table : host::AllTables()) {
    const size_t columns = host::SchemaOf(table).columns.size();
    for (size_t shift = 0; shift < kinds.size(); ++shift) {
      host::RecordedRow row;
      row.table = table;
      row.seq = static_cast<int64_t>(shift) * 977 + 1;
      if (shift % 3 != 0) row.recorded_ms = 1798058467123 + static_cast<int64_t>(shift);
      // Every third row stops a column short (or has no values at all).
      const size_t values = shift % 3 == 2 && columns > 0 ? columns - 1 : columns;
      for (size_t c = 0; c < values; ++c) row.values.push_back(kinds[(c + shift) % kinds.size()]);
      for (const std::string& host_id : host_ids) {
        EXPECT_EQ(host::EventJsonLine(row, host_id), JsoncppLine(row, host_id))
            << host::SchemaOf(table).name << " shift " << shift;
        ++lines;
      }
    }
  }
  EXPECT_GT(lines, 100);
  // Each byte next to those that are escaped, at every place in a word.
  for (size_t at = 0; at <= 17; ++at) {
    for (char c : {'"', '\\', '\n', '\x01', '\x1f', ' ', '!', '#', '[', ']', '\x7f'}) {
      host::RecordedRow row;
      row.table = host::Table::kWarnings;
      row.values = {host::Value::Text(std::string(at, 'x') + c + std::string(at, 'y')),
                    host::Value::Text(std::string(at, '\xe4') + c), host::Value::Null()};
      EXPECT_EQ(host::EventJsonLine(row), JsoncppLine(row, "")) << at << " " << int(c);
    }
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Each line against the row of the database it stands for.
void ExpectSameRows(const std::vector<std::string>& lines, const std::vector<DbRow>& rows) {
  ASSERT_EQ(lines.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const DbRow& row = rows[i];
    const Json::Value line = Parse(lines[i]);
    EXPECT_EQ(line["seq"].asInt64(), row.seq);
    EXPECT_EQ(line["table"].asString(), row.table);
    ASSERT_TRUE(row.number.count("recorded_at")) << row.table;
    EXPECT_EQ(line["time"].asString(), host::Rfc3339Utc(row.number.at("recorded_at")));
    const Json::Value& columns = line["columns"];
    // Every column but seq and recorded_at, and nothing more.
    EXPECT_EQ(columns.size() + 2, row.text.size() + row.number.size() + row.null.size())
        << lines[i];
    for (const auto& [name, bytes] : row.text) EXPECT_EQ(BytesOf(line, name), bytes) << lines[i];
    for (const auto& [name, number] : row.number) {
      if (name == "seq" || name == "recorded_at") continue;
      EXPECT_EQ(columns[name].asInt64(), number) << name << ": " << lines[i];
    }
    for (const auto& entry : row.null) EXPECT_TRUE(columns[entry.first].isNull()) << lines[i];
  }
}

// A run of the host on records of all three queues, then odd texts stored
// straight into the database: every line parses and gives back its row.
TEST(EventsJson, EveryRowRoundTrips) {
  Sandbox box;
  RemoveQueues();
  ASSERT_TRUE(BuildLocationTables(box));
  std::vector<std::string> web, login, collection;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    web.push_back("{\"localTimestamp\":17664000" + n + ",\"result\":" + std::to_string(i % 2) +
                  ",\"ip\":\"203.0.113." + n +
                  "\",\"http\":{\"host\":\"shop.example.com\","
                  "\"url\":\"/item" +
                  n + ".php\",\"queryString\":\"id=" + n +
                  "\",\"type\":8,"
                  "\"ruleDesc\":\"" +
                  Gbk("SQL注入") +
                  "\",\"regexMatch\":\"union\xff\","
                  "\"method\":\"GET\",\"userAgent\":\"ua\\u0001" +
                  n + "\"}}");
    login.push_back("{\"eventId\":0,\"ip\":\"192.0.2." + n + "\",\"localTimestamp\":17664001" + n +
                    ",\"login\":{\"loginUser\":\"" + Gbk("张三") + n + "\"},\"result\":1}");
    collection.push_back("{\"hostname\":\"shop.example.com\",\"port\":\"80\",\"url\":\"/p" + n +
                         ".php\",\"method\":\"GET\",\"query\":\"a=" + n +
                         "\",\"ip\":\"192.0.2.50\"}");
  }
  ASSERT_TRUE(WriteQueues(box, web, login, collection));
  Outcome host = RunChild(HostArgs(box, {"--exit-when-idle", "1500", "--warning-mask", "0x300200"}),
                          box.env(), box.root);
  RemoveQueues();
  ASSERT_EQ(host.status, 0) << host.out << host.err;

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(box.db.c_str(), &db), SQLITE_OK);
  int64_t seq = 1000000;  // after every row of the run
  for (const std::string& title : {Gbk("防SQL注入"),
                                   std::string("\xb7\xc0\xff"
                                               "A"),
                                   std::string("nul\0x", 5), std::string("\xe4\xb8\xad")}) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db,
                           "INSERT INTO warnings (seq, timeText, title, message, recorded_at) "
                           "VALUES (?, X'74', ?, NULL, 1798058467123)",
                           -1, &stmt, nullptr),
        SQLITE_OK);
    sqlite3_bind_int64(stmt, 1, ++seq);
    sqlite3_bind_blob(stmt, 2, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);

  const std::vector<DbRow> rows = ReadDatabase(box.db);
  ASSERT_GE(RowsOf(rows, "web_events").size(), 20u);
  ASSERT_GE(RowsOf(rows, "login_events").size(), 20u);
  ASSERT_FALSE(RowsOf(rows, "config_queries").empty());
  Outcome all = RunChild({kAgentHost, "events", "--json", "--db", box.db}, {}, box.root);
  ASSERT_EQ(all.status, 0) << all.err;
  ExpectSameRows(Lines(all.out), rows);

  // --since: exactly the rows after the given seq.
  const size_t half = rows.size() / 2;
  Outcome rest = RunChild({kAgentHost, "events", "--json", "--since",
                           std::to_string(rows[half - 1].seq), "--db", box.db},
                          {}, box.root);
  ASSERT_EQ(rest.status, 0) << rest.err;
  ExpectSameRows(Lines(rest.out), std::vector<DbRow>(rows.begin() + half, rows.end()));
}

}  // namespace
