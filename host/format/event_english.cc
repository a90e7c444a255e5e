/*
 * Turns a recorded row into one line of English. Line decides whether the row is shown and writes
 * seq, tag and time; Sentence picks the wording by table. Columns are looked up by name and read
 * as display text, so the Chinese phrases searched for are compared in UTF-8. Rows should pass
 * through one renderer in seq order: a block request leaves its outcome under its address, and a
 * later brute-force login event from that address reads it.
 */
#include "host/format/event_english.h"

#include <json/json.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/format/row_text.h"
#include "host/format/terminal_text.h"

namespace host {

namespace {

// Finds a value by column name. A name the table lacks, or a row with fewer values than the
// schema, gives a null value rather than an error, so a misspelt name just looks like an absent
// column.
const Value& Column(const RecordedRow& row, const char* name) {
  static const Value null;
  const TableSchema& schema = SchemaOf(row.table);
  for (size_t i = 0; i < schema.columns.size(); ++i)
    if (std::string(schema.columns[i]) == name) return i < row.values.size() ? row.values[i] : null;
  return null;
}

// A text column for display (UTF-8, control characters escaped); "" when
// absent.
std::string Text(const RecordedRow& row, const char* name) {
  const Value& v = Column(row, name);
  if (v.kind == Value::kText) return DisplayText(v.text);
  if (v.kind == Value::kInteger) return std::to_string(v.integer);
  return "";
}

// A text is not parsed: a column holding the text "0" still gives `otherwise`.
int64_t Integer(const RecordedRow& row, const char* name, int64_t otherwise) {
  const Value& v = Column(row, name);
  return v.kind == Value::kInteger ? v.integer : otherwise;
}

bool Contains(const std::string& text, const char* piece) {
  return text.find(piece) != std::string::npos;
}

// "from 203.0.113.7 (Los Angeles)" or "from 203.0.113.7".
std::string From(const std::string& ip, const std::string& location) {
  std::string out = "from " + (ip.empty() ? std::string("an unknown address") : ip);
  if (!location.empty()) out += " (" + location + ")";
  return out;
}

// The login results the module writes, in English; any other text as it is.
std::string LoginResult(const std::string& text) {
  static const std::pair<const char*, const char*> kResults[] = {
      {"成功", "succeeded"},
      {"失败", "failed"},
      {"用户名或密码错误", "wrong user name or password"},
      {"用户名不存在", "no such user"},
      {"密码错误", "wrong password"},
  };
  for (const auto& [chinese, english] : kResults)
    if (text == chinese) return english;
  return text.empty() ? "result unknown" : text;
}

}  // namespace

std::string LocationIn(const std::string& message, const std::string& ip) {
  if (ip.empty()) return "";
  const size_t at = message.find(ip + "(");
  if (at == std::string::npos) return "";
  const size_t start = at + ip.size() + 1;
  const size_t end = message.find(')', start);
  return end == std::string::npos ? "" : message.substr(start, end - start);
}

std::string WebKindName(int64_t type) {
  switch (type) {
    case 0:
    case 1:
    case 17:
    case 18:
      return "CC attack (request flood)";
    case 2:
      return "malformed file";
    case 3:
      return "file parsing exploit";
    case 4:
      return "hotlinking";
    case 5:
      return "multi-threaded download";
    case 6:
      return "application exploit";
    case 7:
      return "overflow attempt";
    case 8:
      return "SQL injection";
    case 9:
      return "cross-site scripting";
    case 10:
      return "file download";
    case 11:
      return "forbidden request method";
    case 12:
      return "sensitive word";
    case 13:
      return "admin area access";
    case 19:
      return "page tampering";
    case 20:
      return "HTTP request attack";
    case 25:
      return "suspicious access";
    case 26:
      return "scanner";
    default:
      return "web event type " + std::to_string(type);
  }
}

std::string CEnglishRenderer::LoginSentence(const RecordedRow& row) {
  const std::string ip = Text(row, "ip");
  const std::string message = Text(row, "message");
  const std::string location = LocationIn(message, ip);
  // -1 stands for an absent id, since 0 means a plain login here.
  const int64_t id = Integer(row, "eventId", -1);
  if (id == 0) {
    const std::string user = Text(row, "loginUser");
    const std::string result = LoginResult(Text(row, "resultText"));
    if (ip.empty()) return "local login by " + user + ": " + result;
    return "remote login by " + user + " " + From(ip, location) + ": " + result;
  }
  const char* kind = id == 0x100006   ? "SSH brute force"
                     : id == 0x100005 ? "remote desktop brute force"
                                      : nullptr;
  if (kind == nullptr) return "login event " + std::to_string(id) + " " + From(ip, location);
  std::string outcome;
  // Either phrase in the message means that nothing was blocked, so both are tested before the
  // remembered outcome, which could belong to an earlier request for the same address.
  if (Contains(message, "监控模式")) {
    outcome = "not blocked (monitor mode)";
  } else if (Contains(message, "未能获取到用户名")) {
    return std::string("suspected ") + kind + " " + From(ip, location) +
           ": not blocked (no user name)";
  } else {
    // The module asked for a block; what the host did is the block
    // request's outcome, recorded just before.
    const auto it = outcomes_.find(ip);
    // Nothing is remembered when printing began after the block request, when the request named
    // several addresses, or when the map was cleared in between.
    outcome = it != outcomes_.end() ? it->second : "block requested";
  }
  return std::string(kind) + " " + From(ip, location) + ": " + outcome;
}

// Words the request and, through `outcomes_`, hands its result to LoginSentence. A request that
// isn't readable JSON still gets a line, with "(unreadable request)" in place of the addresses.
std::string CEnglishRenderer::BlockRequest(const RecordedRow& row) {
  std::string addresses;
  int64_t seconds = -1;
  const Value& request = Column(row, "request");
  if (request.kind == Value::kText) {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 16;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    const char* begin = request.text.data();
    if (reader->parse(begin, begin + request.text.size(), &root, nullptr) && root.isObject() &&
        root["list"].isArray()) {
      for (const Json::Value& entry : root["list"]) {
        if (!entry.isObject()) continue;
        const std::string from = entry["AddrBegin"].isString() ? entry["AddrBegin"].asString() : "";
        const std::string to = entry["AddrEnd"].isString() ? entry["AddrEnd"].asString() : "";
        if (!addresses.empty()) addresses += ", ";
        // Equal ends, or no end, give a single address; else the two are joined as "begin-end".
        addresses += DisplayText(from == to || to.empty() ? from : from + "-" + to);
        // With several entries the last TimeOut is the one shown. It stays -1 when none has one,
        // and a value of 0 or less is left out of the text.
        if (entry["TimeOut"].isIntegral()) seconds = entry["TimeOut"].asInt64();
      }
    }
  }
  const Value& applied = Column(row, "applied");
  std::string outcome;
  if (applied.kind != Value::kInteger) {
    outcome = "recorded only (enforcement off)";
  } else if (applied.integer != 0) {
    outcome = seconds > 0 ? "blocked for " + std::to_string(seconds) + " s" : "blocked";
  } else {
    const std::string reason = Text(row, "reason");
    outcome = "not blocked: " + (reason.empty() ? std::string("refused") : reason);
  }
  // A list holds ", " and is not remembered, as the lookup is by one address. The key is display
  // text, like the ip LoginSentence looks up.
  if (!addresses.empty() && addresses.find(", ") == std::string::npos) {
    // Dropping everything costs only detail: later events whose entry is gone say "block
    // requested".
    if (outcomes_.size() > 4096) outcomes_.clear();
    outcomes_[addresses] = outcome;
  }
  // With a TimeOut of 3600 and applied 1 the line ends ", 3600 s: blocked for 3600 s".
  std::string line =
      "block request for " + (addresses.empty() ? std::string("(unreadable request)") : addresses);
  if (seconds > 0) line += ", " + std::to_string(seconds) + " s";
  line += ": " + outcome;
  if (verbose_) {
    const Value& address = Column(row, "address");
    line += " (" + Text(row, "method") + " call_flag=" + Text(row, "call_flag") + " to " +
            (address.kind == Value::kText ? EscapedBytes(address.text) : std::string("?")) + ")";
  }
  return line;
}

std::string CEnglishRenderer::Sentence(const RecordedRow& row) {
  switch (row.table) {
    case Table::kWebEvents: {
      const int64_t type = Integer(row, "type", -1);
      const std::string ip = Text(row, "ip");
      const std::string proxy = Text(row, "proxy_ip");
      const std::string message = Text(row, "message");
      const std::string rule = Text(row, "ruleDesc");
      const std::string matched = Text(row, "regexMatch");
      // A missing result counts as not blocked.
      const bool blocked = Integer(row, "result", 1) == 0;
      std::string target = Text(row, "method");
      if (!target.empty()) target += " ";
      target += Text(row, "host") + Text(row, "url");
      const std::string query = Text(row, "queryString");
      if (!query.empty()) target += "?" + query;
      std::string out = WebKindName(type);
      // WebKindName never returns an empty text, so there is a first character; toupper needs it
      // as an unsigned value.
      out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
      out += " " + From(ip, LocationIn(message, ip));
      if (!proxy.empty()) out += " via proxy " + proxy;
      // Here the message tells of a login through the custom admin address, so the line gives the
      // matched text and says nothing of blocking.
      if (type == 13 && Contains(message, "已通过您设置的自定义后台地址")) {
        return out + ": admin login through the custom admin address " + matched + ": " + target;
      }
      out += ": " + target;
      if (!rule.empty()) out += ", rule \"" + rule + "\"";
      if (!matched.empty()) out += ", matched \"" + matched + "\"";
      if (type == 26) return out + "; blocked for 60 minutes";
      return out + (blocked ? "; blocked" : "; not blocked");
    }
    case Table::kLoginEvents:
      return LoginSentence(row);
    case Table::kIpControls:
      return BlockRequest(row);
    case Table::kUrlSamples:
      return Text(row, "method") + " " + Text(row, "address") +
             (Text(row, "body").empty() ? "" : " body=" + Text(row, "body"));
    // The internal tables have no sentence, verbose or not; Line formats them itself.
    default:
      return "";
  }
}

std::string CEnglishRenderer::Line(const RecordedRow& row) {
  const bool internal = row.table == Table::kWarnings || row.table == Table::kCloudEvents ||
                        row.table == Table::kConfigQueries || row.table == Table::kRunLog;
  if (internal) {
    if (!verbose_) return "";
    // FormatRow expects seq at index 0, before the data columns.
    std::vector<Value> with_seq(1, Value::Integer(row.seq));
    with_seq.insert(with_seq.end(), row.values.begin(), row.values.end());
    return FormatRow(row.table, with_seq);
  }
  const char* tag = row.table == Table::kWebEvents     ? "web     "
                    : row.table == Table::kLoginEvents ? "login   "
                    : row.table == Table::kIpControls  ? "block   "
                                                       : "sample  ";
  char prefix[48];
  std::snprintf(prefix, sizeof prefix, "%6" PRId64 " ", row.seq);
  std::string line = std::string(prefix) + tag + " ";
  const std::string time = Text(row, "timeText");
  if (!time.empty()) line += time + " ";
  return line + Sentence(row);
}

bool LocaleIsChinese() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // The first variable that is set and not empty decides, even against a later one: LC_ALL=C
    // with LANG=zh_CN.UTF-8 gives false.
    if (value != nullptr && *value != '\0') return std::string(value).rfind("zh", 0) == 0;
  }
  return false;
}

}  // namespace host
