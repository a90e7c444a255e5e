#include "feeds/web/audit_record.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <json/json.h>

#include "feeds/web/record_text.h"
#include "feeds/web/rule_types.h"
#include "frame/json_writer.h"
#include "platform/local_time.h"

namespace webfeed {
namespace {

constexpr int kErrorSeverity = 3;
constexpr int kNoSeverity = 8;  // a match without a readable severity

const Json::Value& Member(const Json::Value& object, const char* name) {
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  const Json::Value* found = object.find(name, name + std::strlen(name));
  return found != nullptr ? *found : kNull;
}

std::string Text(const Json::Value& value) {
  return value.isString() ? value.asString() : std::string();
}

// A number that ModSecurity writes as text ("942100") or as a number; false
// when it is neither or not a whole number.
bool Number(const Json::Value& value, long* out) {
  if (value.isInt64()) {
    *out = static_cast<long>(value.asInt64());
    return true;
  }
  if (!value.isString()) return false;
  const std::string text = value.asString();
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *out = number;
  return true;
}

// A request header by name, in any case.
std::string Header(const Json::Value& headers, const char* name) {
  if (!headers.isObject()) return std::string();
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (strcasecmp(it.name().c_str(), name) == 0) return Text(*it);
  }
  return std::string();
}

// "Wed Dec 23 20:41:25 2026": ModSecurity's local time of the transaction.
bool ParseTimeStamp(const std::string& text, int64_t* seconds) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char weekday[4], month[4];
  struct tm local {};
  char tail = 0;
  if (std::sscanf(text.c_str(), "%3s %3s %d %d:%d:%d %d%c", weekday, month, &local.tm_mday,
                  &local.tm_hour, &local.tm_min, &local.tm_sec, &local.tm_year, &tail) != 7) {
    return false;
  }
  const char* found = std::strstr(kMonths, month);
  if (found == nullptr || std::strlen(month) != 3 || (found - kMonths) % 3 != 0) return false;
  local.tm_mon = static_cast<int>((found - kMonths) / 3);
  local.tm_year -= 1900;
  local.tm_isdst = -1;  // as the zone had it on that day
  return platform::LocalTimeToSeconds(&local, seconds);
}

struct Match {
  long rule_id = 0;
  int severity = kNoSeverity;
  int type = -1;
  std::string message, data, operator_text;
};

std::vector<Match> MatchesOf(const Json::Value& messages) {
  std::vector<Match> matches;
  if (!messages.isArray()) return matches;
  for (const Json::Value& entry : messages) {
    const Json::Value& details = Member(entry, "details");
    Match match;
    long severity = kNoSeverity;
    Number(Member(details, "ruleId"), &match.rule_id);
    if (Number(Member(details, "severity"), &severity) && severity >= 0 && severity < kNoSeverity) {
      match.severity = static_cast<int>(severity);
    }
    std::vector<std::string> tags;
    const Json::Value& tag_list = Member(details, "tags");
    if (tag_list.isArray()) {
      for (const Json::Value& tag : tag_list) tags.push_back(Text(tag));
    }
    match.type = WebTypeOfRule(match.rule_id, tags);
    match.message = Text(Member(entry, "message"));
    match.data = Text(Member(details, "data"));
    match.operator_text = Text(Member(details, "match"));
    matches.push_back(std::move(match));
  }
  return matches;
}

std::string HostWithPort(const Json::Value& transaction, const Json::Value& headers) {
  std::string host = Header(headers, "Host");
  if (host.empty()) host = Text(Member(transaction, "host_ip"));
  const size_t bracket = host.rfind(']');
  const size_t colon = host.rfind(':');
  const bool has_port =
      colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  long port = 0;
  if (!host.empty() && !has_port && Number(Member(transaction, "host_port"), &port) && port > 0) {
    host += ":" + std::to_string(port);
  }
  return host;
}

}  // namespace

AuditOutcome ConvertAuditDocument(const std::string& document, int max_severity,
                                  std::string* record) {
  Json::Value root;
  if (!ParseJsonLenient(document.data(), document.data() + document.size(), &root)) {
    return AuditOutcome::kBad;
  }
  const Json::Value& transaction = Member(root, "transaction");
  if (!transaction.isObject()) return AuditOutcome::kBad;

  const std::vector<Match> matches = MatchesOf(Member(transaction, "messages"));
  bool threshold = false;
  int worst = kNoSeverity;
  const Match* deciding = nullptr;
  for (const Match& match : matches) {
    if (match.rule_id == kInboundAnomalyRule || match.rule_id == kOutboundAnomalyRule) {
      threshold = true;
    }
    worst = std::min(worst, match.severity);
    if (match.type >= 0 && (deciding == nullptr || match.severity < deciding->severity)) {
      deciding = &match;
    }
  }
  const Json::Value& producer = Member(transaction, "producer");
  const Json::Value& response = Member(transaction, "response");
  long status = 0;
  Number(Member(response, "http_code"), &status);
  const bool intercepted = Text(Member(producer, "secrules_engine")) == "Enabled" &&
                           status >= 400 && status <= 599 && worst <= kErrorSeverity;
  const bool attack = deciding != nullptr && deciding->severity <= max_severity;
  if (!intercepted && !threshold && !attack) return AuditOutcome::kBelowLevel;

  const Json::Value& request = Member(transaction, "request");
  const Json::Value& headers = Member(request, "headers");
  int64_t when = 0;
  if (!ParseTimeStamp(Text(Member(transaction, "time_stamp")), &when)) {
    when = platform::NowSeconds();
  }
  when = std::max<int64_t>(0, std::min<int64_t>(when, UINT32_MAX));
  const std::string forwarded = Header(headers, "X-Forwarded-For");
  const ClientAddresses addresses = AddressesOf(Text(Member(transaction, "client_ip")), forwarded);
  const std::string target = Text(Member(request, "uri"));
  const size_t question = target.find('?');

  Json::Value out(Json::objectValue);
  out["localTimestamp"] = Json::UInt(when);
  out["result"] = intercepted ? 0 : 1;
  out["ip"] = ToGbk(addresses.client, kMaxTextBytes);
  Json::Value& http = out["http"];
  http["host"] = ToGbk(HostWithPort(transaction, headers), kMaxTextBytes);
  http["url"] = ToGbk(target.substr(0, question), kMaxTextBytes);
  http["queryString"] = ToGbk(
      question == std::string::npos ? std::string() : target.substr(question + 1), kMaxTextBytes);
  http["referer"] = ToGbk(Header(headers, "Referer"), kMaxTextBytes);
  http["userAgent"] = ToGbk(Header(headers, "User-Agent"), kMaxTextBytes);
  http["method"] = ToGbk(Text(Member(request, "method")), kMaxTextBytes);
  http["cookie"] = ToGbk(Header(headers, "Cookie"), kMaxTextBytes);
  http["x_forwarded"] = ToGbk(forwarded, kMaxTextBytes);
  http["proxy_ip"] = ToGbk(addresses.proxy, kMaxTextBytes);
  // Without an attack match (only a threshold rule, or a rule outside every
  // family), the first match describes the transaction.
  const Match* shown = deciding != nullptr ? deciding : (matches.empty() ? nullptr : &matches[0]);
  int type = deciding != nullptr ? deciding->type : kHttpKeyType;
  // The module's sentences for scanners and CC attacks always say "blocked";
  // a transaction that went through is shown as a plain HTTP request finding,
  // whose sentence says it was not blocked.
  if (!intercepted && (type == kScannerType || type == kCcAttackType)) type = kHttpKeyType;
  http["type"] = type;
  if (shown != nullptr) {
    http["regexMatch"] =
        ToGbk(shown->data.empty() ? shown->operator_text : shown->data, kMaxMatchBytes);
    http["ruleDesc"] = ToGbk(shown->message, kMaxTextBytes);
  } else {
    http["regexMatch"] = "";
    http["ruleDesc"] = "";
  }
  *record = RecordLine(out);
  return AuditOutcome::kRecord;
}

}  // namespace webfeed
