#include "host/monitor/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <json/json.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace host {

std::string StatusPath(const std::string& run_dir) { return run_dir + "/agent-host.status"; }

bool WriteStatusFile(const std::string& path, const HostFigures& f, int64_t now_ms,
                     std::string* error) {
  Json::Value root(Json::objectValue);
  root["pid"] = Json::Int64(f.pid);
  root["started_ms"] = Json::Int64(f.started_ms);
  root["updated_ms"] = Json::Int64(now_ms);
  root["active_blocks"] = Json::Int64(f.active_blocks);
  root["failed_blocks"] = Json::Int64(f.failed_blocks);
  Json::Value& queues = root["queues"] = Json::Value(Json::arrayValue);
  for (const QueueFigures& q : f.queues) {
    Json::Value v(Json::objectValue);
    v["name"] = q.name;
    v["taken"] = Json::UInt64(q.taken);
    v["failed"] = Json::UInt64(q.failed);
    v["waiting"] = q.waiting;
    v["dropped"] = Json::Value(Json::objectValue);
    for (const auto& [reason, n] : q.dropped) v["dropped"][reason] = Json::UInt64(n);
    queues.append(v);
  }
  Json::Value& r = root["recorder"] = Json::Value(Json::objectValue);
  r["pending"] = Json::UInt64(f.recorder.pending);
  r["waits"] = Json::UInt64(f.recorder.waits);
  r["dropped"] = Json::UInt64(f.recorder.dropped);
  r["removed"] = Json::UInt64(f.recorder.rows_removed);
  r["batches"] = Json::UInt64(f.recorder.batches);
  const RetentionState& k = f.recorder.retention;
  Json::Value& kept = r["retention"] = Json::Value(Json::objectValue);
  kept["used_bytes"] = Json::Int64(k.used_bytes);
  kept["budget_bytes"] = Json::Int64(k.budget_bytes);
  kept["near_budget"] = k.near_budget;
  kept["held"] = Json::Value(Json::arrayValue);
  for (const std::string& table : k.held) kept["held"].append(table);
  if (f.forwarding.on) {
    const ForwardingFigures& w = f.forwarding;
    Json::Value& v = root["forwarding"] = Json::Value(Json::objectValue);
    v["connected"] = w.connected;
    v["last_error"] = w.last_error;
    v["acked_seq"] = Json::Int64(w.acked_seq);
    v["lag_rows"] = Json::Int64(w.lag_rows);
    v["oldest_unacked_ms"] = Json::Int64(w.oldest_unacked_ms);
    v["published"] = Json::UInt64(w.published);
    v["acked"] = Json::UInt64(w.acked);
    v["duplicates"] = Json::UInt64(w.duplicates);
    v["failures"] = Json::UInt64(w.failures);
  }
  if (f.fleet_blocks.on) {
    const FleetBlockFigures& b = f.fleet_blocks;
    Json::Value& v = root["fleet_blocks"] = Json::Value(Json::objectValue);
    v["connected"] = b.connected;
    v["published"] = Json::UInt64(b.published);
    v["received"] = Json::UInt64(b.received);
    v["applied"] = Json::UInt64(b.applied);
    v["lifted"] = Json::UInt64(b.lifted);
    Json::Value& ignored = v["ignored"] = Json::Value(Json::objectValue);
    for (const auto& [reason, n] : b.ignored) ignored[reason] = Json::UInt64(n);
  }
  if (!f.enforcement.backend.empty()) {
    Json::Value& e = root["enforcement"] = Json::Value(Json::objectValue);
    e["backend"] = f.enforcement.backend;
    e["table"] = f.enforcement.table;
  }
  if (f.recent.covered_s >= 0) {
    Json::Value& recent = root["recent_rows"] = Json::Value(Json::objectValue);
    recent["covered_s"] = Json::Int64(f.recent.covered_s);
    Json::Value& tables = recent["tables"] = Json::Value(Json::objectValue);
    for (size_t i = 0; i < f.recent.tables.size(); ++i) {
      Json::Value& pair = tables[f.recent.tables[i]] = Json::Value(Json::arrayValue);
      pair.append(Json::UInt64(i < f.recent.last_minute.size() ? f.recent.last_minute[i] : 0));
      pair.append(Json::UInt64(i < f.recent.last_hour.size() ? f.recent.last_hour[i] : 0));
    }
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  const std::string text = Json::writeString(builder, root) + "\n";

  const std::string temporary = path + ".new";
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0 && close(fd) != 0) ok = false;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
  }
  return ok;
}

namespace {

void ReadFigures(const Json::Value& root, HostFigures* f, int64_t* updated_ms) {
  *f = HostFigures();
  f->pid = root["pid"].asInt64();
  f->started_ms = root["started_ms"].asInt64();
  *updated_ms = root["updated_ms"].asInt64();
  f->active_blocks = root.isMember("active_blocks") ? root["active_blocks"].asInt64() : -1;
  f->failed_blocks = root["failed_blocks"].isInt64() ? root["failed_blocks"].asInt64() : -1;
  for (const Json::Value& v : root["queues"]) {
    QueueFigures q;
    q.name = v["name"].asString();
    q.taken = v["taken"].asUInt64();
    q.failed = v["failed"].asUInt64();
    q.waiting = v["waiting"].asUInt();
    for (const std::string& reason : v["dropped"].getMemberNames())
      q.dropped[reason] = v["dropped"][reason].asUInt64();
    f->queues.push_back(std::move(q));
  }
  const Json::Value& r = root["recorder"];
  f->recorder.pending = r["pending"].asUInt64();
  f->recorder.waits = r["waits"].asUInt64();
  f->recorder.dropped = r["dropped"].asUInt64();
  f->recorder.rows_removed = r["removed"].asUInt64();
  f->recorder.batches = r["batches"].asUInt64();
  const Json::Value& kept = r["retention"];
  RetentionState& k = f->recorder.retention;
  k.used_bytes = kept.isMember("used_bytes") ? kept["used_bytes"].asInt64() : -1;
  k.budget_bytes = kept["budget_bytes"].asInt64();
  k.near_budget = kept["near_budget"].asBool();
  for (const Json::Value& table : kept["held"]) k.held.push_back(table.asString());
  const Json::Value& e = root["enforcement"];
  if (e.isObject()) {
    f->enforcement.backend = e["backend"].asString();
    f->enforcement.table = e["table"].asString();
  }
  const Json::Value& recent = root["recent_rows"];
  if (recent.isObject()) {
    f->recent.covered_s = recent["covered_s"].asInt64();
    const Json::Value& tables = recent["tables"];
    for (const std::string& name : tables.getMemberNames()) {
      const Json::Value& pair = tables[name];
      f->recent.tables.push_back(name);
      f->recent.last_minute.push_back(pair[0].asUInt64());
      f->recent.last_hour.push_back(pair[1].asUInt64());
    }
  }
  const Json::Value& v = root["forwarding"];
  if (v.isObject()) {
    ForwardingFigures& w = f->forwarding;
    w.on = true;
    w.connected = v["connected"].asBool();
    w.last_error = v["last_error"].asString();
    w.acked_seq = v["acked_seq"].asInt64();
    w.lag_rows = v["lag_rows"].asInt64();
    w.oldest_unacked_ms = v["oldest_unacked_ms"].asInt64();
    w.published = v["published"].asUInt64();
    w.acked = v["acked"].asUInt64();
    w.duplicates = v["duplicates"].asUInt64();
    w.failures = v["failures"].asUInt64();
  }
  const Json::Value& b = root["fleet_blocks"];
  if (b.isObject()) {
    FleetBlockFigures& fb = f->fleet_blocks;
    fb.on = true;
    fb.connected = b["connected"].asBool();
    fb.published = b["published"].asUInt64();
    fb.received = b["received"].asUInt64();
    fb.applied = b["applied"].asUInt64();
    fb.lifted = b["lifted"].asUInt64();
    const Json::Value& ignored = b["ignored"];
    if (ignored.isObject())
      for (const std::string& reason : ignored.getMemberNames())
        fb.ignored[reason] = ignored[reason].asUInt64();
  }
}

}  // namespace

bool ReadStatusFile(const std::string& path, HostFigures* f, int64_t* updated_ms,
                    std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "no " + path + ": " + std::strerror(errno);
    return false;
  }
  std::stringstream text;
  text << file.rdbuf();
  const std::string s = text.str();
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string why;
  if (!reader->parse(s.data(), s.data() + s.size(), &root, &why) || !root.isObject() ||
      !root["pid"].isIntegral() || !root["queues"].isArray()) {
    *error = path + " is not a host status file";
    return false;
  }
  // A value of the wrong type (a file not written by this host) throws.
  try {
    ReadFigures(root, f, updated_ms);
  } catch (const Json::Exception&) {
    *f = HostFigures();
    *error = path + " is not a host status file";
    return false;
  }
  return true;
}

}  // namespace host
