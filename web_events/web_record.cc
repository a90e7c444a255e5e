// Web interception records: JSON (GBK texts) -> WebEvent -> sentence and event
// log output, and the record forwarded to the cloud centre.
#include "web_events/web_record.h"

#include <array>
#include <cstring>
#include <exception>
#include <string>

#include <json/json.h>

#include "frame/json_reader.h"
#include "frame/json_writer.h"
#include "platform/local_time.h"
#include "text/text_helpers.h"
#include "web_events/web_message.h"

namespace {

// Member reading never throws: a text member takes a string, or true/false as
// the words "true"/"false"; a number member takes a number in range, or
// true/false as 1/0. Anything else (missing, null, a number where text is
// expected, text where a number is expected, an array or object, a number out
// of range) reads as empty text or 0.
std::string ReadText(const Json::Value& value) {
  if (value.isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    if (value.getString(&begin, &end)) return std::string(begin, end);
    return std::string();
  }
  if (value.isBool()) return value.asBool() ? "true" : "false";
  return std::string();
}

int32_t ReadInt(const Json::Value& value) {
  if ((value.isNumeric() || value.isBool()) && value.isConvertibleTo(Json::intValue)) {
    return value.asInt();
  }
  return 0;
}

uint32_t ReadUInt(const Json::Value& value) {
  if ((value.isNumeric() || value.isBool()) && value.isConvertibleTo(Json::uintValue)) {
    return value.asUInt();
  }
  return 0;
}

// The members of "http" that the event takes, and their places in
// HttpMembers::found.
constexpr const char* kHttpNames[] = {
    "host",       "url",      "queryString",         "referer", "userAgent",
    "method",     "cookie",   "x_forwarded",         "type",    "proxy_ip",
    "regexMatch", "ruleDesc", "webPagePhysicalPath", "reserve1"};
enum HttpField {
  kHost,
  kUrl,
  kQueryString,
  kReferer,
  kUserAgent,
  kMethod,
  kCookie,
  kXForwarded,
  kType,
  kProxyIp,
  kRegexMatch,
  kRuleDesc,
  kWebPagePhysicalPath,
  kReserve1,
  kHttpFieldCount
};
static_assert(sizeof(kHttpNames) / sizeof(kHttpNames[0]) == kHttpFieldCount, "one name per field");

// The members of "http" found in one pass over its members, without
// inserting anything: fourteen look-ups by name were a fourteenth of a
// record. A member that is missing, or every one when "http" is not an
// object, is the null value, as a look-up would give it.
struct HttpMembers {
  const Json::Value* found[kHttpFieldCount];

  explicit HttpMembers(const Json::Value& http) {
    static const Json::Value kNull;
    for (const Json::Value*& member : found) member = &kNull;
    if (!http.isObject()) return;
    static const auto kLengths = [] {
      std::array<size_t, kHttpFieldCount> lengths{};
      for (size_t k = 0; k < kHttpFieldCount; ++k) lengths[k] = std::strlen(kHttpNames[k]);
      return lengths;
    }();
    for (auto it = http.begin(); it != http.end(); ++it) {
      const char* end = nullptr;
      const char* name = it.memberName(&end);
      const size_t length = static_cast<size_t>(end - name);
      for (size_t k = 0; k < kHttpFieldCount; ++k) {
        if (kLengths[k] == length && std::memcmp(name, kHttpNames[k], length) == 0) {
          found[k] = &*it;  // keys are unique within an object
          break;
        }
      }
    }
  }
  const Json::Value& operator[](HttpField field) const { return *found[field]; }
};

// Reads the record into `event`. The three root members are read through the
// root's operator[], which adds each missing one as null, as the forwarded
// rewrite shows; "http" is only looked into.
void ReadRecord(Json::Value& root, WebEvent* event) {
  if (!root.isObject()) return;  // every member empty or 0
  event->localTimestamp = ReadUInt(root["localTimestamp"]);
  event->result = ReadInt(root["result"]);
  event->ip = ReadText(root["ip"]);

  static const Json::Value kNull;
  static constexpr char kHttp[] = "http";
  const Json::Value* found = root.find(kHttp, kHttp + sizeof kHttp - 1);
  const HttpMembers http(found != nullptr ? *found : kNull);
  event->host = ReadText(http[kHost]);
  event->url = ReadText(http[kUrl]);
  event->queryString = ReadText(http[kQueryString]);
  event->referer = ReadText(http[kReferer]);
  event->userAgent = ReadText(http[kUserAgent]);
  event->method = ReadText(http[kMethod]);
  event->cookie = ReadText(http[kCookie]);
  event->x_forwarded = ReadText(http[kXForwarded]);
  event->type = ReadInt(http[kType]);
  event->proxy_ip = ReadText(http[kProxyIp]);
  event->regexMatch = ReadText(http[kRegexMatch]);
  event->ruleDesc = ReadText(http[kRuleDesc]);
  event->webPagePhysicalPath = ReadText(http[kWebPagePhysicalPath]);
  event->reserve1 = ReadText(http[kReserve1]);
}

// Type 19 ("active_defense") events of the cloud scan are logged only.
bool IsCloudScan(const WebEvent& event) {
  return event.type == 19 && event.ruleDesc.find("CLOUD-SCAN") != std::string::npos;
}

void Process(rpc::IEventContext& context, fwbase::ICloudCenter* cloud, const char* bytes,
             size_t length) {
  const std::string record(bytes, length);
  Json::Value root;
  if (!ParseJsonLenient(record.data(), record.data() + record.size(), &root)) return;

  WebEvent event;
  ReadRecord(root, &event);
  event.timeText = platform::FormatLocalTime(static_cast<int64_t>(event.localTimestamp));

  // Changes that the composer makes to the event (host, query) stay out of
  // the forwarded text.
  ComposeWebEvent(context, event);

  if (IsCloudScan(event)) return;
  if (cloud == nullptr) return;

  // The descriptive members go to the cloud centre in UTF-8. A non-empty one
  // was read from an "http" object, so root is an object holding one.
  int reencoded = 0;
  const std::pair<const char*, const std::string*> members[] = {
      {"regexMatch", &event.regexMatch},
      {"ruleDesc", &event.ruleDesc},
      {"reserve1", &event.reserve1},
  };
  for (const auto& member : members) {
    if (member.second->empty()) continue;
    root["http"][member.first] = LocalToUtf8(*member.second);
    ++reencoded;
  }

  cloud->SendEventText(reencoded > 0 ? WriteFastJson(root) : record);
}

}  // namespace

void ProcessWebRecord(rpc::IEventContext& context, fwbase::ICloudCenter* cloud, const char* bytes,
                      size_t length) {
  if (bytes == nullptr && length != 0) return;
  try {
    Process(context, cloud, bytes != nullptr ? bytes : "", length);
  } catch (const std::exception&) {
    // Out of memory, or a framework object that threw: this record is lost,
    // the receiver goes on with the next one.
  } catch (...) {
  }
}
