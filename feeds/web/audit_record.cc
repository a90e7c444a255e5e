/*
 * Parses a ModSecurity audit document, collapses its rule matches into one verdict and writes the
 * web record for that verdict. ConvertAuditDocument first has MatchesOf flatten the "messages"
 * array, then scans the matches once for a threshold rule, the worst severity and the match that
 * decides the type. Only a transaction that passes this test has its time, addresses and host
 * worked out and written through RecordWriter. The matches hold views into the parsed document, so
 * the record has to be finished while that document is still alive.
 */
#include "feeds/web/audit_record.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <vector>

#include "feeds/web/client_address.h"
#include "feeds/web/json_document.h"
#include "feeds/web/record_text.h"
#include "feeds/web/rule_types.h"
#include "platform/local_time.h"

namespace webfeed {
namespace {

constexpr int kErrorSeverity = 3;
// One above the highest severity MatchesOf accepts (7), so the minimum and the less-than tests
// below rank such a match behind every match with a readable severity.
constexpr int kNoSeverity = 8;  // a match without a readable severity

// Reads a decimal number of 1 to `max_digits` digits at `*pos`.
bool ReadDigits(std::string_view text, size_t* pos, size_t max_digits, int* value) {
  // Works on a copy of the position, so on failure both `*pos` and `*value` keep their old
  // contents.
  size_t end = *pos;
  int number = 0;
  while (end < text.size() && end - *pos < max_digits && text[end] >= '0' && text[end] <= '9') {
    number = number * 10 + (text[end++] - '0');
  }
  if (end == *pos) return false;
  *pos = end;
  *value = number;
  return true;
}

bool Expect(std::string_view text, size_t* pos, char c) {
  if (*pos >= text.size() || text[*pos] != c) return false;
  ++*pos;
  return true;
}

// "Wed Dec 23 20:41:25 2026": ModSecurity's local time of the transaction
// (the day of the month may be padded with a space).
bool ParseTimeStamp(std::string_view text, int64_t* seconds) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // The length test must come first: it makes the fixed indexes used here and the month's substr
  // valid. 24 is the length of the full form with a two-character day.
  if (text.size() < 24 || text[3] != ' ' || text[7] != ' ') return false;
  const std::string_view month = text.substr(4, 3);
  const char* found = nullptr;
  for (int m = 0; m < 12 && found == nullptr; ++m) {
    if (month == std::string_view(kMonths + 3 * m, 3)) found = kMonths + 3 * m;
  }
  if (found == nullptr) return false;
  struct tm local {};
  // The offset into kMonths divided by three is the zero-based month that struct tm wants: "Dec"
  // is found at offset 33, giving 11.
  local.tm_mon = static_cast<int>((found - kMonths) / 3);
  size_t pos = 8;
  if (text[pos] == ' ') ++pos;
  // The fields are read strictly left to right, each call moving `pos` past what it took, so their
  // order must follow the text. The final test on `pos` rejects anything left after the year.
  if (!ReadDigits(text, &pos, 2, &local.tm_mday) || !Expect(text, &pos, ' ') ||
      !ReadDigits(text, &pos, 2, &local.tm_hour) || !Expect(text, &pos, ':') ||
      !ReadDigits(text, &pos, 2, &local.tm_min) || !Expect(text, &pos, ':') ||
      !ReadDigits(text, &pos, 2, &local.tm_sec) || !Expect(text, &pos, ' ') ||
      !ReadDigits(text, &pos, 4, &local.tm_year) || pos != text.size()) {
    return false;
  }
  // struct tm counts years from 1900, so 2026 is stored as 126.
  local.tm_year -= 1900;
  return platform::LocalTimeToSeconds(&local, seconds);
}

// The views borrow from the parsed JSON and own nothing; a Match must not be kept longer than the
// document it was read from. A type below 0 marks a rule outside every attack family.
struct Match {
  long rule_id = 0;
  int severity = kNoSeverity;
  int type = -1;
  std::string_view message, data, operator_text;
};

// Keeps the document's order, which the caller relies on for ties and for its fallback to the
// first match. Without a "messages" array the result is empty, and such a transaction ends as
// kBelowLevel.
std::vector<Match> MatchesOf(JsonValue messages) {
  std::vector<Match> matches;
  simdjson::dom::array list;
  if (messages.get_array().get(list) != simdjson::SUCCESS) return matches;
  std::vector<std::string_view> tags;
  for (simdjson::dom::element entry : list) {
    const JsonValue self{simdjson::dom::element(entry)};
    const JsonValue details = self.at_key("details");
    Match match;
    long severity = kNoSeverity;
    NumberValue(details.at_key("ruleId"), &match.rule_id);
    // A missing, unreadable or out-of-range severity leaves kNoSeverity in place, so a value such
    // as 9 or -1 cannot make a match look severe.
    if (NumberValue(details.at_key("severity"), &severity) && severity >= 0 &&
        severity < kNoSeverity) {
      match.severity = static_cast<int>(severity);
    }
    // The vector is reused between entries; without the clear, a rule would also be classified by
    // the tags of the rules before it.
    tags.clear();
    simdjson::dom::array tag_list;
    if (details.at_key("tags").get_array().get(tag_list) == simdjson::SUCCESS) {
      for (simdjson::dom::element tag : tag_list) {
        std::string_view text;
        if (tag.get_string().get(text) == simdjson::SUCCESS) tags.push_back(text);
      }
    }
    match.type = WebTypeOfRule(match.rule_id, tags);
    match.message = StringMember(self, "message");
    match.data = StringMember(details, "data");
    match.operator_text = StringMember(details, "match");
    matches.push_back(match);
  }
  return matches;
}

std::string HostWithPort(JsonValue transaction, JsonValue headers) {
  std::string host(StringMemberAnyCase(headers, "Host"));
  if (host.empty()) host = std::string(StringMember(transaction, "host_ip"));
  const size_t bracket = host.rfind(']');
  const size_t colon = host.rfind(':');
  // In a bracketed IPv6 host the colons inside the brackets are not a port separator: "[::1]" has
  // its last colon before the bracket and so no port, while "[::1]:80" has one.
  const bool has_port =
      colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  long port = 0;
  // A host that is still empty stays empty instead of becoming a bare ":port".
  if (!host.empty() && !has_port && NumberValue(transaction.at_key("host_port"), &port) &&
      port > 0) {
    host += ":" + std::to_string(port);
  }
  return host;
}

}  // namespace

AuditOutcome ConvertAuditDocument(const std::string& document, int max_severity,
                                  std::string* record, const AddressPrefixes& trusted) {
  simdjson::dom::element root;
  if (!ParseJsonDocument(document, &root)) return AuditOutcome::kBad;
  const JsonValue transaction = root.at_key("transaction");
  if (!transaction.is_object()) return AuditOutcome::kBad;

  const std::vector<Match> matches = MatchesOf(transaction.at_key("messages"));
  bool threshold = false;
  int worst = kNoSeverity;
  const Match* deciding = nullptr;
  for (const Match& match : matches) {
    if (match.rule_id == kInboundAnomalyRule || match.rule_id == kOutboundAnomalyRule) {
      threshold = true;
    }
    // Taken over every match, typed or not, because the interception test below asks about any
    // rule, while `deciding` considers only matches with a web type.
    worst = std::min(worst, match.severity);
    // The strict comparison keeps the earlier match on a tie: with severities 3, 2, 2 the second
    // match decides.
    if (match.type >= 0 && (deciding == nullptr || match.severity < deciding->severity)) {
      deciding = &match;
    }
  }
  long status = 0;
  NumberValue(transaction.at_key("response").at_key("http_code"), &status);
  // The status alone proves nothing, since a backend can answer 404 by itself; the engine mode and
  // a match of error severity or worse must agree with it.
  const bool intercepted =
      StringMember(transaction.at_key("producer"), "secrules_engine") == "Enabled" &&
      status >= 400 && status <= 599 && worst <= kErrorSeverity;
  const bool attack = deciding != nullptr && deciding->severity <= max_severity;
  if (!intercepted && !threshold && !attack) return AuditOutcome::kBelowLevel;

  const JsonValue request = transaction.at_key("request");
  const JsonValue headers = request.at_key("headers");
  int64_t when = 0;
  // An unreadable time stamp does not cost the record; the time of conversion is used instead.
  if (!ParseTimeStamp(StringMember(transaction, "time_stamp"), &when)) {
    when = platform::NowSeconds();
  }
  // Keeps the time within an unsigned 32-bit range: times before 1970 become 0, later ones stop at
  // UINT32_MAX.
  when = std::max<int64_t>(0, std::min<int64_t>(when, UINT32_MAX));
  const std::string_view forwarded = StringMemberAnyCase(headers, "X-Forwarded-For");
  const ClientAddresses addresses =
      AddressesOf(StringMember(transaction, "client_ip"), forwarded, trusted);
  const std::string_view target = StringMember(request, "uri");
  const size_t question = target.find('?');

  RecordWriter out;
  out.Number("localTimestamp", when);
  out.Number("result", intercepted ? 0 : 1);
  out.Text("ip", addresses.client, kMaxTextBytes);
  out.Open("http");
  out.Text("host", HostWithPort(transaction, headers), kMaxTextBytes);
  out.Text("url", target.substr(0, question), kMaxTextBytes);
  out.Text("queryString",
           question == std::string_view::npos ? std::string_view() : target.substr(question + 1),
           kMaxTextBytes);
  out.Text("referer", StringMemberAnyCase(headers, "Referer"), kMaxTextBytes);
  out.Text("userAgent", StringMemberAnyCase(headers, "User-Agent"), kMaxTextBytes);
  out.Text("method", StringMember(request, "method"), kMaxTextBytes);
  out.Text("cookie", StringMemberAnyCase(headers, "Cookie"), kMaxTextBytes);
  out.Text("x_forwarded", forwarded, kMaxTextBytes);
  out.Text("proxy_ip", addresses.proxy, kMaxTextBytes);
  // Interception or a threshold rule can carry a transaction this far with no typed match, hence
  // the default type.
  int type = deciding != nullptr ? deciding->type : kHttpKeyType;
  // The module's sentences for scanners and CC attacks always say "blocked";
  // a transaction that went through is shown as a plain HTTP request finding,
  // whose sentence says it was not blocked.
  if (!intercepted && (type == kScannerType || type == kCcAttackType)) type = kHttpKeyType;
  out.Number("type", type);
  // Without an attack match (only a threshold rule, or a rule outside every
  // family), the first match describes the transaction.
  const Match* shown = deciding != nullptr ? deciding : (matches.empty() ? nullptr : &matches[0]);
  // The match data is preferred, the operator text fills in when it is empty, and both stay empty
  // when there was no match.
  out.Text("regexMatch",
           shown == nullptr ? std::string_view()
                            : (shown->data.empty() ? shown->operator_text : shown->data),
           kMaxMatchBytes);
  out.Text("ruleDesc", shown == nullptr ? std::string_view() : shown->message, kMaxTextBytes);
  *record = out.Finish();
  return AuditOutcome::kRecord;
}

}  // namespace webfeed
