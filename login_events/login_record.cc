#include "login_events/login_record.h"

#include <json/json.h>

#include <cstdint>
#include <string>

#include "frame/json_reader.h"
#include "login_events/brute_force.h"
#include "login_events/login_message.h"
#include "platform/local_time.h"

namespace {

// 成功
constexpr char kSucceeded[] = "\xb3\xc9\xb9\xa6";

// Members are read without anything that can throw or insert: a member of
// the wrong JSON type reads as 0 or as the empty text, a root or "login" that
// is not an object has no members.
const Json::Value* FindMember(const Json::Value& object, const char* name) {
  if (!object.isObject()) return nullptr;
  return object.find(name, name + std::char_traits<char>::length(name));
}

int32_t ReadInt(const Json::Value& object, const char* name) {
  const Json::Value* v = FindMember(object, name);
  if (v == nullptr || !v->isNumeric() || !v->isConvertibleTo(Json::intValue)) return 0;
  return v->asInt();
}

uint32_t ReadUInt(const Json::Value& object, const char* name) {
  const Json::Value* v = FindMember(object, name);
  if (v == nullptr || !v->isNumeric() || !v->isConvertibleTo(Json::uintValue)) return 0;
  return v->asUInt();
}

std::string ReadText(const Json::Value& object, const char* name) {
  const Json::Value* v = FindMember(object, name);
  if (v == nullptr || !v->isString()) return std::string();
  return v->asString();
}

// The handlers, and which one a record goes to.
using Handler = ResultCode (*)(rpc::IEventContext&, LoginEvent&);

bool IsBruteForce(int32_t event_id) {
  return event_id == kRdpCrackEventId || event_id == kSshCrackEventId;
}

// Fills the members the chosen handler reads and returns it, by the table in
// login_record.h (null: the record is only forwarded).
Handler ChooseHandler(const Json::Value& root, LoginEvent* event) {
  if (event->eventId == kLoginEventId) {
    const Json::Value* login = FindMember(root, "login");
    if (login != nullptr) event->loginUser = ReadText(*login, "loginUser");
    const int32_t result = ReadInt(root, "result");
    event->resultText =
        (result == 1 || result == 3) ? std::string(kSucceeded) : ReadText(root, "operationExtra");
    return &ReportLogin;
  }
  if (IsBruteForce(event->eventId)) {
    // Presence alone decides, whatever the value (false, 0 and null too).
    if (root.isObject() && root.isMember("special_crack")) return &ReportSuspectedBruteForce;
    return ReadInt(root, "result") == 1 ? &ReportMonitoredBruteForce : &BlockBruteForce;
  }
  return nullptr;
}

}  // namespace

void ProcessLoginRecord(rpc::IEventContext& context, fwbase::ICloudCenter* cloud, const char* bytes,
                        size_t length) {
  std::string text;
  Json::Value root;
  try {
    if (bytes != nullptr) text.assign(bytes, length);
    if (!ParseJsonLenient(text.data(), text.data() + text.size(), &root)) return;
  } catch (...) {
    return;  // no memory for the copy or the document: the record is dropped
  }

  // Whatever the handler does (an exception included), a record that parsed
  // is forwarded.
  try {
    LoginEvent event;
    event.eventId = ReadInt(root, "eventId");
    event.ip = ReadText(root, "ip");
    event.timeText =
        platform::FormatLocalTime(static_cast<int64_t>(ReadUInt(root, "localTimestamp")));
    if (Handler handler = ChooseHandler(root, &event)) handler(context, event);
  } catch (...) {
  }

  if (cloud == nullptr) return;
  try {
    cloud->SendEventText(text);
  } catch (...) {
  }
}
