/*
 * Writes and reads the JSON messages by which hosts share blocks and unblocks, together with their
 * subjects and ids, and measures how wide an address range is. The writer cuts the free texts to
 * the length the reader accepts, so a long reason does not get a message refused. The reader
 * checks the kind and the type of each field before it converts any of them. The host named in the
 * subject is extracted separately from the one named in the body, which lets a receiver compare
 * the two.
 */
#include "host/forwarding/fleet_block_message.h"

#include <json/json.h>

#include "frame/json_writer.h"
#include "host/forwarding/event_message.h"
#include "host/forwarding/forward_settings.h"

namespace host {
namespace forwarding {

namespace {

constexpr char kFleetBlocksTable[] = "fleet_blocks";
// In bytes, not characters; applied when a body is written and again when one is read.
constexpr size_t kMaxText = 512;

std::string RangeText(const enforcement::IpRange& range) {
  return range.Single() ? range.begin.ToText() : range.begin.ToText() + "-" + range.end.ToText();
}

}  // namespace

std::string FleetBlocksSubject(const std::string& host_id) {
  return std::string(kSubjectPrefix) + "." + host_id + "." + kFleetBlocksTable;
}

// In NATS "*" stands for exactly one dot-separated token, here the host id.
std::string AllFleetBlocksSubject() {
  return std::string(kSubjectPrefix) + ".*." + kFleetBlocksTable;
}

std::string HostOfFleetBlocksSubject(const std::string& subject) {
  const std::string prefix = std::string(kSubjectPrefix) + ".";
  const std::string suffix = std::string(".") + kFleetBlocksTable;
  // The size test refuses an empty host and keeps prefix and suffix from overlapping:
  // "halvex.fleet_blocks" has 19 bytes, fewer than the 7 of "halvex." and the 13 of
  // ".fleet_blocks" together.
  if (subject.size() <= prefix.size() + suffix.size() || subject.rfind(prefix, 0) != 0 ||
      subject.compare(subject.size() - suffix.size(), suffix.size(), suffix) != 0)
    return "";
  const std::string host =
      subject.substr(prefix.size(), subject.size() - prefix.size() - suffix.size());
  return HostIdProblem(host).empty() ? host : "";
}

std::string FleetBlockBody(const FleetBlockMessage& m) {
  std::string out = "{\"kind\":";
  AppendJsonString(std::string(m.unblock ? "unblock" : "block"), &out);
  out += ",\"range\":";
  AppendJsonString(RangeText(m.range), &out);
  out += ",\"until\":" + std::to_string(m.until) + ",\"reason\":";
  AppendJsonString(m.reason.substr(0, kMaxText), &out);
  out += ",\"origin_host\":";
  AppendJsonString(m.origin_host, &out);
  out += ",\"origin_event\":";
  AppendJsonString(m.origin_event.substr(0, kMaxText), &out);
  out += ",\"sent\":" + std::to_string(m.sent) + "}";
  return out;
}

// Built from the event alone, without the time sent, so publishing the same event again gives the
// same id, such as "web1:fleet:block 42".
std::string FleetBlockMessageId(const FleetBlockMessage& m) {
  return m.origin_host + ":fleet:" + m.origin_event;
}

bool ParseFleetBlockBody(const std::string& body, FleetBlockMessage* m, std::string* error) {
  Json::Value root;
  if (!ParseJsonObject(body, &root)) {
    *error = "not a JSON object";
    return false;
  }
  const Json::Value& kind = root["kind"];
  if (!kind.isString() || (kind.asString() != "block" && kind.asString() != "unblock")) {
    *error = "no kind \"block\" or \"unblock\"";
    return false;
  }
  // "range" is held to the same length as the other texts, before the range parser sees it.
  for (const char* field : {"range", "reason", "origin_host", "origin_event"}) {
    if (!root[field].isString() || root[field].asString().size() > kMaxText) {
      *error = std::string("no text \"") + field + "\" (of at most 512 bytes)";
      return false;
    }
  }
  for (const char* field : {"until", "sent"}) {
    if (!root[field].isInt64()) {
      *error = std::string("no number \"") + field + "\"";
      return false;
    }
  }
  m->unblock = kind.asString() == "unblock";
  std::string why;
  // `m` already has its kind by now, so a false return can leave it partly filled.
  if (!enforcement::ParseRange(root["range"].asString(), &m->range, &why)) {
    *error = "range: " + why;
    return false;
  }
  m->until = root["until"].asInt64();
  m->sent = root["sent"].asInt64();
  m->reason = root["reason"].asString();
  m->origin_host = root["origin_host"].asString();
  m->origin_event = root["origin_event"].asString();
  return true;
}

int CoveringPrefix(const enforcement::IpRange& range) {
  const int bytes = range.begin.family == 4 ? 4 : 16;
  // Family 4 addresses keep their bytes at the front of the array.
  int prefix = 0;
  for (int i = 0; i < bytes; ++i) {
    const uint8_t a = range.begin.bytes[static_cast<size_t>(i)];
    const uint8_t b = range.end.bytes[static_cast<size_t>(i)];
    if (a == b) {
      prefix += 8;
      continue;
    }
    // The bytes differ, so this stops at the first unequal bit; later bytes no longer count.
    for (int bit = 7; bit >= 0 && ((a >> bit) & 1) == ((b >> bit) & 1); --bit) ++prefix;
    break;
  }
  return prefix;
}

}  // namespace forwarding
}  // namespace host
