// Web interception records: JSON (GBK texts) -> WebEvent -> sentence and event
// log output, and the record forwarded to the cloud centre.
#include "web_events/web_record.h"

#include <exception>
#include <string>

#include <json/json.h>

#include "collection/text_helpers.h"
#include "frame/json_writer.h"
#include "platform/local_time.h"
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

// A member of "http" without inserting anything: null when "http" is not an
// object or lacks the member.
const Json::Value& HttpMember(const Json::Value& http, const char* name) {
  static const Json::Value kNull;
  if (!http.isObject()) return kNull;
  const Json::Value* member = http.find(name, name + std::char_traits<char>::length(name));
  return member != nullptr ? *member : kNull;
}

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
  const Json::Value& http = found != nullptr ? *found : kNull;
  event->host = ReadText(HttpMember(http, "host"));
  event->url = ReadText(HttpMember(http, "url"));
  event->queryString = ReadText(HttpMember(http, "queryString"));
  event->referer = ReadText(HttpMember(http, "referer"));
  event->userAgent = ReadText(HttpMember(http, "userAgent"));
  event->method = ReadText(HttpMember(http, "method"));
  event->cookie = ReadText(HttpMember(http, "cookie"));
  event->x_forwarded = ReadText(HttpMember(http, "x_forwarded"));
  event->type = ReadInt(HttpMember(http, "type"));
  event->proxy_ip = ReadText(HttpMember(http, "proxy_ip"));
  event->regexMatch = ReadText(HttpMember(http, "regexMatch"));
  event->ruleDesc = ReadText(HttpMember(http, "ruleDesc"));
  event->webPagePhysicalPath = ReadText(HttpMember(http, "webPagePhysicalPath"));
  event->reserve1 = ReadText(HttpMember(http, "reserve1"));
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
