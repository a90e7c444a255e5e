#include "host/decisions/event_source.h"

#include <json/json.h>

#include <cstring>
#include <exception>
#include <memory>

namespace host {
namespace decisions {

namespace {

std::string Cut(const std::string& text) { return text.substr(0, kMaxEventText); }

// The family a finding stands for: an SQL fingerprint is an SQL injection
// (type 8, as the event of the same request), a high-risk string an
// application flaw (6).
constexpr int kSqlType = 8;
constexpr int kApplicationType = 6;

bool Parse(const std::string& text, Json::Value* root) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 32;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), root, &errors) && root->isObject();
  } catch (const std::exception&) {
    // jsoncpp throws past its nesting limit: a hostile text is no finding.
    return false;
  }
}

std::string TextOf(const Json::Value& object, const char* key) {
  const Json::Value* member = object.isObject() ? object.find(key, key + strlen(key)) : nullptr;
  return member != nullptr && member->isString() ? Cut(member->asString()) : std::string();
}

}  // namespace

DecisionEvent WebEventOf(int64_t seq, int64_t time_ms, const WebColumns& c) {
  DecisionEvent event;
  event.source = DecisionEvent::kWeb;
  event.seq = seq;
  event.time_ms = time_ms;
  event.type = c.type >= -1 && c.type < 1000 ? static_cast<int>(c.type) : -1;
  event.result = c.result == 0 ? 0 : 1;
  event.ip = Cut(c.ip);
  event.proxy_ip = Cut(c.proxy_ip);
  event.user_agent = Cut(c.user_agent);
  event.url = Cut(c.url);
  event.query = Cut(c.query);
  event.matched = Cut(c.matched);
  event.rule = Cut(c.rule);
  return event;
}

bool FindingEventOf(int64_t seq, int64_t time_ms, const std::string& text, DecisionEvent* event) {
  // Every collection event names its report here; other cloud events are
  // skipped before parsing.
  if (text.find("\"operationExtra\"") == std::string::npos ||
      text.find("QuestionableValue") == std::string::npos)
    return false;
  Json::Value root, report;
  if (!Parse(text, &root) || TextOf(root, "operation") != "data_collection") return false;
  if (!Parse(TextOf(root, "operationExtra"), &report)) return false;
  const Json::Value& items = report["Array"];
  if (!report.isMember("QuestionableValue") || !items.isArray() || items.empty()) return false;
  const Json::Value& http = root["http"];
  DecisionEvent out;
  out.source = DecisionEvent::kFinding;
  out.seq = seq;
  out.time_ms = time_ms;
  out.ip = TextOf(root, "ip");
  out.proxy_ip = TextOf(http, "proxy_ip");
  out.url = TextOf(http, "url");
  out.query = TextOf(http, "queryString");
  out.user_agent = TextOf(http, "userAgent");
  out.type = kApplicationType;
  std::string why;
  for (const Json::Value& item : items) {
    const std::string kind = TextOf(item, "type");
    if (kind == "sql_fingerprint") out.type = kSqlType;
    if (why.size() < kMaxEventText) why += TextOf(item, "why") + " ";
    if (out.rule.empty()) out.rule = kind;
  }
  out.matched = Cut(why);
  *event = out;
  return true;
}

}  // namespace decisions
}  // namespace host
