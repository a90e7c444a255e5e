/*
 * Builds every record in the same three steps: Common creates the JSON object with the members
 * shared by all records, the public function adds its own, and Text serialises the result. User
 * names and failure reasons pass through ToGbk before they enter the object, while the address is
 * stored exactly as given. Success and failure records carry the same event id, so a reader tells
 * them apart by "result".
 */
#include "feeds/login/login_records.h"

#include <json/json.h>

#include "frame/json_writer.h"
#include "platform/code_page.h"

namespace login_feed {

namespace {

// Log texts are nearly always ASCII, which GBK holds unchanged.
std::string ToGbk(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  std::string gbk(text);
  if (!ascii) platform::Utf8ToGbk(std::string(text), &gbk);
  return gbk;
}

// The cast keeps `time` modulo 2^32: 4294967296 is stored as 0, and -1 as 4294967295.
Json::Value Common(int event_id, std::string_view address, int64_t time) {
  Json::Value root(Json::objectValue);
  root["eventId"] = event_id;
  root["ip"] = std::string(address);
  root["localTimestamp"] = static_cast<Json::UInt>(static_cast<uint32_t>(time));
  return root;
}

std::string Text(const Json::Value& root) {
  std::string text = WriteFastJson(root);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

const char* FailureReasonText(FailureReason reason) {
  switch (reason) {
    case FailureReason::kWrongPassword:
      return "密码错误";
    case FailureReason::kUnknownUser:
      return "用户名不存在";
    case FailureReason::kKeyRejected:
      return "密钥验证失败";
    case FailureReason::kAuthFailed:
      return "认证失败";
    case FailureReason::kTooManyAttempts:
      return "尝试次数过多";
  }
  // Reached only by a value outside the enumerators, which gets the same text as kAuthFailed.
  return "认证失败";
}

std::string SuccessRecord(std::string_view address, std::string_view user, int64_t time) {
  Json::Value root = Common(kLoginEventId, address, time);
  root["login"]["loginUser"] = ToGbk(user);
  root["result"] = kLoginSucceeded;
  return Text(root);
}

std::string FailureRecord(std::string_view address, std::string_view user, int64_t time,
                          FailureReason reason) {
  Json::Value root = Common(kLoginEventId, address, time);
  root["login"]["loginUser"] = ToGbk(user);
  root["operationExtra"] = ToGbk(FailureReasonText(reason));
  root["result"] = kLoginFailed;
  return Text(root);
}

std::string AttackRecord(std::string_view address, int64_t time, bool monitor, bool without_user) {
  Json::Value root = Common(kSshBruteForceEventId, address, time);
  root["result"] = monitor ? kAttackMonitor : kAttackBlock;
  // The member is left out, not written as false, when some failure of the burst named a user.
  if (without_user) root["special_crack"] = true;
  return Text(root);
}

}  // namespace login_feed
