#include "host/enforcement/ip_control_request.h"

#include <json/json.h>

#include <exception>
#include <memory>

namespace host {
namespace enforcement {

namespace {

// A text member, or "" when missing; false when present but not a text.
bool TextMember(const Json::Value& object, const char* name, std::string* out) {
  const Json::Value& v = object[name];
  if (v.isNull()) {
    out->clear();
    return true;
  }
  if (!v.isString()) return false;
  *out = v.asString();
  return true;
}

RequestEntry ParseEntry(const Json::Value& item) {
  RequestEntry entry;
  if (!item.isObject()) {
    entry.error = "list entry is not an object";
    return entry;
  }
  std::string begin, end;
  if (!TextMember(item, "AddrBegin", &begin) || !TextMember(item, "AddrEnd", &end)) {
    entry.error = "AddrBegin or AddrEnd is not a text";
    return entry;
  }
  entry.given = end.empty() || end == begin ? begin : begin + "-" + end;
  if (begin.empty()) {
    entry.error = "no AddrBegin";
    return entry;
  }
  if (!TextMember(item, "Remark", &entry.remark)) entry.remark.clear();
  const Json::Value& timeout = item["TimeOut"];
  if (!timeout.isNull()) {
    if (!timeout.isIntegral() || (timeout.isInt64() && timeout.asInt64() < 0)) {
      entry.error = "TimeOut is not a non-negative integer";
      return entry;
    }
    entry.timeout_s = timeout.asUInt64();
  }
  // Each end exactly as given: no trimming, no "A-B" inside one member.
  std::string why;
  if (!MakeRange(begin, end.empty() ? begin : end, &entry.range, &why)) entry.error = why;
  return entry;
}

}  // namespace

bool ParseIpControlRequest(const std::string& text, std::vector<RequestEntry>* entries,
                           std::string* error) {
  entries->clear();
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 64;
  builder["rejectDupKeys"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string why;
  // jsoncpp throws when a text nests deeper than the stack limit; nothing
  // of a request may throw past the RPC server.
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &why)) {
      *error = "request is not JSON";
      return false;
    }
    if (!root.isObject() || !root["list"].isArray()) {
      *error = "request has no \"list\" array";
      return false;
    }
    for (const Json::Value& item : root["list"]) entries->push_back(ParseEntry(item));
  } catch (const std::exception&) {
    entries->clear();
    *error = "request is not JSON (nested too deeply)";
    return false;
  }
  return true;
}

}  // namespace enforcement
}  // namespace host
