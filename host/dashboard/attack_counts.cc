/*
 * Turns recorded rows into attacks and keeps rolling 24 hour counts of them. ClassifyRow reads the
 * columns of a web, login or cloud row by name and fills an Attack; Add then books it in a ring of
 * minute slots, an hourly table of web classes and a list of hours per address. Window and
 * TopSources read these back for a moment the caller names and filter by minute or hour, so stale
 * entries need no cleaning before a read. Add measures age against the newest time it has counted,
 * not against a clock, so rows may arrive out of order.
 */
#include "host/dashboard/attack_counts.h"

#include <json/json.h>

#include <algorithm>
#include <memory>

#include "host/format/event_english.h"
#include "host/format/terminal_text.h"

namespace host {
namespace dashboard {

namespace {

constexpr int64_t kMinuteMs = 60 * 1000;
constexpr int64_t kHourMs = 60 * kMinuteMs;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr int64_t kSshBruteForceId = 0x100006;
// What marks a collection event among the cloud centre's rows.
constexpr char kCollectionOperation[] = "\"operation\":\"data_collection\"";

// Finds the value by the column's name in the table's schema. A row with fewer values than the
// schema has columns yields null for the missing ones. The result points into `row` and is valid
// only as long as it.
const Value* Column(const RecordedRow& row, const char* name) {
  const TableSchema& schema = SchemaOf(row.table);
  for (size_t i = 0; i < schema.columns.size() && i < row.values.size(); ++i)
    if (std::string(schema.columns[i]) == name) return &row.values[i];
  return nullptr;
}

std::string Text(const RecordedRow& row, const char* name) {
  const Value* v = Column(row, name);
  return v != nullptr && v->kind == Value::kText ? DisplayText(v->text) : std::string();
}

// -1 stands for an absent or non-integer value, so a web row without a type ends up in the plain
// web attack branch of ClassifyRow.
int64_t Integer(const RecordedRow& row, const char* name) {
  const Value* v = Column(row, name);
  return v != nullptr && v->kind == Value::kInteger ? v->integer : -1;
}

// The JSON object `text` holds; null when it is none.
Json::Value ParseObject(const std::string& text) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = 16;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr) || !root.isObject())
    return Json::Value();
  return root;
}

// A string member for display; "" when absent or not a string.
std::string Member(const Json::Value& object, const char* name) {
  // JsonCpp treats a lookup by name in a string, number or array as an error, hence this test
  // first; the null that ParseObject returns also ends here as "".
  if (!object.isObject()) return "";
  const Json::Value& v = object[name];
  return v.isString() ? DisplayText(v.asString()) : "";
}

// Rounds down where plain division rounds towards zero, so that times before the epoch do not
// share slot 0: -1 ms over 60000 gives -((1 + 59999) / 60000) = -1.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

const char* AttackKindKey(AttackKind kind) {
  // Indexed by the enum's value, so this list and the one in AttackKindName must keep the order of
  // AttackKind.
  static const char* const kKeys[] = {"ssh_brute_force", "web_attack", "cc", "scanner",
                                      "collection"};
  return kKeys[static_cast<size_t>(kind)];
}

const char* AttackKindName(AttackKind kind) {
  static const char* const kNames[] = {"SSH brute force", "Web attacks", "CC (request floods)",
                                       "Scanners", "Collection findings"};
  return kNames[static_cast<size_t>(kind)];
}

bool ClassifyRow(const RecordedRow& row, Attack* attack) {
  *attack = Attack();
  switch (row.table) {
    case Table::kWebEvents: {
      const int64_t type = Integer(row, "type");
      if (type == 0 || type == 1 || type == 17 || type == 18) {
        attack->kind = AttackKind::kCc;
      } else if (type == 26) {
        attack->kind = AttackKind::kScanner;
      } else {
        attack->kind = AttackKind::kWebAttack;
        attack->web_class = WebKindName(type);
      }
      break;
    }
    case Table::kLoginEvents:
      if (Integer(row, "eventId") != kSshBruteForceId) return false;
      attack->kind = AttackKind::kSshBruteForce;
      break;
    case Table::kCloudEvents: {
      // The centre's copies of web and login records are not findings.
      const Value* text = Column(row, "text");
      // The text search comes before the parse, so other cloud rows cost no JSON work; it matches
      // only the spelling without spaces around the colon. A row that matches but does not parse
      // still counts as a finding, with an empty address.
      if (text == nullptr || text->kind != Value::kText ||
          text->text.find(kCollectionOperation) == std::string::npos)
        return false;
      attack->kind = AttackKind::kCollection;
      const Json::Value root = ParseObject(text->text);
      attack->address = Member(root, "ip");
      return true;
    }
    default:
      return false;
  }
  // Reached by web and login rows only; a collection finding has returned above and keeps an empty
  // location.
  attack->address = Text(row, "ip");
  attack->location = LocationIn(Text(row, "message"), attack->address);
  return true;
}

std::string CollectionSentence(const RecordedRow& row) {
  const Value* text = Column(row, "text");
  if (text == nullptr || text->kind != Value::kText) return "";
  const Json::Value root = ParseObject(text->text);
  // `root` is const, so looking up a missing member gives a null value and adds nothing, and
  // Member turns that null into "".
  const Json::Value& http = root.isObject() ? root["http"] : Json::Value::null;
  std::string target = Member(http, "method");
  if (!target.empty()) target += " ";
  target += Member(http, "host") + Member(http, "url");
  const std::string query = Member(http, "queryString");
  if (!query.empty()) target += "?" + query;
  const std::string ip = Member(root, "ip");
  std::string out =
      "Collection finding from " + (ip.empty() ? std::string("an unknown address") : ip);
  if (!target.empty()) out += ": suspicious values in " + target;
  return out;
}

void CAttackCounts::Add(const Attack& attack, int64_t recorded_ms) {
  // Drops a row a full day or more behind the newest one before any counter changes.
  if (recorded_ms + kDayMs <= newest_ms_) return;
  if (recorded_ms > newest_ms_) newest_ms_ = recorded_ms;
  const size_t kind = static_cast<size_t>(attack.kind);
  const int64_t minute = FloorDiv(recorded_ms, kMinuteMs);
  // Minute m lives in slot m mod 1440; the added kMinutes keeps the index from going negative.
  // Minute 1441 finds minute 1 in slot 1, resets the slot and counts from zero. A late row whose
  // slot already holds a newer minute is left out of the minute counts, since it would be booked a
  // day too late.
  Minute& slot = minutes_[static_cast<size_t>(((minute % kMinutes) + kMinutes) % kMinutes)];
  if (slot.minute < minute) slot = Minute{minute, {}};
  if (slot.minute == minute) ++slot.counts[kind];

  const int64_t hour = FloorDiv(recorded_ms, kHourMs);
  if (!attack.web_class.empty()) {
    ++classes_[hour][attack.web_class];
    while (classes_.size() > 25) classes_.erase(classes_.begin());
  }
  if (attack.address.empty()) return;
  auto it = sources_.find(attack.address);
  if (it == sources_.end()) {
    // The sweep walks all sources, so it runs only when a new address meets a full table. If
    // nothing has expired, the attack stays in the minute and class counts above and raises
    // `unlisted_`, once per attack and not once per address.
    if (sources_.size() >= kMaxSources) Sweep(newest_ms_);
    if (sources_.size() >= kMaxSources) {
      ++unlisted_;
      return;
    }
    it = sources_.emplace(attack.address, Source()).first;
  }
  Source& source = it->second;
  if (!attack.location.empty()) source.location = attack.location;
  source.last_ms = std::max(source.last_ms, recorded_ms);
  // Finds the row's hour or the place to insert it, which keeps the list sorted for late rows too;
  // the trimming below relies on the oldest hour being first.
  auto at = std::find_if(source.hours.begin(), source.hours.end(),
                         [hour](const auto& h) { return h.first >= hour; });
  if (at == source.hours.end() || at->first != hour) at = source.hours.insert(at, {hour, {}});
  ++at->second[kind];
  // With the newest row at 10:30, hours from 10:00 the day before are kept, which makes 25 entries
  // at most.
  const int64_t oldest = FloorDiv(newest_ms_ - kDayMs, kHourMs);
  while (!source.hours.empty() && source.hours.front().first < oldest)
    source.hours.erase(source.hours.begin());
}

void CAttackCounts::Sweep(int64_t now_ms) {
  for (auto it = sources_.begin(); it != sources_.end();)
    it = it->second.last_ms + kDayMs <= now_ms ? sources_.erase(it) : std::next(it);
}

AttackWindow CAttackCounts::Window(int64_t now_ms) const {
  AttackWindow window;
  const int64_t last = FloorDiv(now_ms, kMinuteMs);
  const int64_t first = last - kMinutes + 1;
  window.first_minute_ms = first * kMinuteMs;
  window.minutes.resize(kMinutes);
  for (const Minute& slot : minutes_) {
    // A slot not written for a day still holds its old minute, and one may lie after `now_ms`;
    // both are skipped here.
    if (slot.minute < first || slot.minute > last) continue;
    window.minutes[static_cast<size_t>(slot.minute - first)] = slot.counts;
    for (size_t k = 0; k < kAttackKinds; ++k) window.totals[k] += slot.counts[k];
  }
  // Classes are known by the hour only, so the whole hour that holds the first minute is counted.
  // The class counts can therefore add up to more than the web attack total.
  const int64_t first_hour = FloorDiv(window.first_minute_ms, kHourMs);
  for (const auto& [hour, classes] : classes_) {
    if (hour < first_hour || hour * kHourMs > now_ms) continue;
    for (const auto& [name, count] : classes) window.classes[name] += count;
  }
  return window;
}

std::vector<SourceCounts> CAttackCounts::TopSources(int64_t now_ms, size_t limit) const {
  // The + 1 leaves out the partly covered oldest hour: at 10:30 the count starts at 11:00 the day
  // before. A source's total thus spans 23 to 24 hours and can be below what Window shows.
  const int64_t first_hour = FloorDiv(now_ms - kDayMs, kHourMs) + 1;
  std::vector<SourceCounts> all;
  for (const auto& [address, source] : sources_) {
    SourceCounts counts;
    for (const auto& [hour, kinds] : source.hours) {
      if (hour < first_hour || hour * kHourMs > now_ms) continue;
      for (size_t k = 0; k < kAttackKinds; ++k) counts.counts[k] += kinds[k];
    }
    for (uint64_t n : counts.counts) counts.total += n;
    if (counts.total == 0) continue;
    counts.address = address;
    counts.location = source.location;
    counts.last_ms = source.last_ms;
    all.push_back(std::move(counts));
  }
  auto more = [](const SourceCounts& a, const SourceCounts& b) {
    return a.total != b.total ? a.total > b.total : a.address < b.address;
  };
  // Only the first n need sorting. The address breaks ties because the hash map's own order is
  // arbitrary, so equal totals keep their places from call to call.
  const size_t n = std::min(limit, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), more);
  all.resize(n);
  return all;
}

std::string CAttackCounts::LocationOf(const std::string& address) const {
  const auto it = sources_.find(address);
  return it == sources_.end() ? std::string() : it->second.location;
}

}  // namespace dashboard
}  // namespace host
