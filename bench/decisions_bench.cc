// The host's decisions over recorded events: the rules alone over a day of
// generated web events and collection findings (decisions per second, and
// events per second, the rules' whole per-event cost), the dry run's replay
// of the same events from a recorded database (SQLite read, event making and
// rules), and the rules' memory per tracked address.
//
// The traffic: a million events from 20,000 addresses over a day, in
// sessions (bursts a quarter of a second apart). Most addresses are users
// whose form CRS refuses one to four times in a row (the same family at the
// same URL again), one in seven sends protocol-rule refusals at many pages;
// one in fifty is a prober (12 payloads over four families and 30 URLs), one
// in two hundred a scanner or a CC flood (3 events); a tenth of the events
// are collection findings. The replayed database is recorded in seconds, so
// its recording times (which the replay goes by) put far more events in one
// window than the day does: its decisions differ, its cost per event is the
// figure.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/decisions/decision_rules.h"
#include "host/decisions/event_source.h"
#include "host/decisions/replay.h"
#include "host/recorder/event_recorder.h"

namespace {

using host::decisions::CDecisionEngine;
using host::decisions::DecisionEvent;
using host::decisions::RuleSettings;
using host::decisions::WebColumns;

constexpr size_t kEvents = 1000000;
constexpr int kAddresses = 20000;
constexpr int64_t kStartMs = 1798012800000;  // 2026-12-23 00:00:00 UTC

std::string Address(int n) {
  return "10." + std::to_string((n >> 16) & 255) + "." + std::to_string((n >> 8) & 255) + "." +
         std::to_string(n & 255);
}

std::string Finding(const std::string& ip, const std::string& url) {
  return "{\"http\":{\"host\":\"shop.example.com\",\"method\":\"GET\",\"proxy_ip\":\"\","
         "\"queryString\":\"id=1' or '1'='1\",\"url\":\"" +
         url + "\",\"userAgent\":\"Mozilla/5.0\"},\"ip\":\"" + ip +
         "\",\"localTimestamp\":1798012800,\"operation\":\"data_collection\","
         "\"operationExtra\":\"{\\n \\\"Array\\\" : [{\\n   \\\"from\\\" : \\\"query\\\",\\n   "
         "\\\"key\\\" : \\\"id\\\",\\n   \\\"type\\\" : \\\"sql_fingerprint\\\",\\n   "
         "\\\"why\\\" : \\\"s&sos\\\"\\n}\\n],\\n\\\"ArrayCount\\\" : 1,\\n"
         "\\\"QuestionableValue\\\" : 100\\n}\","
         "\"result\":1,\"subject\":{\"process\":\"nginx\",\"type\":\"web\",\"user\":\"\","
         "\"webPagePhysicalPath\":\"\"}}\n";
}

struct Traffic {
  std::vector<DecisionEvent> events;  // in time order
  std::vector<std::string> findings;  // the text of each finding event, by index
};

const Traffic& Day() {
  static const Traffic traffic = [] {
    std::mt19937 random(26);
    struct Timed {
      int64_t at;
      int who, type;
      std::string url, agent;
      bool finding;
    };
    std::vector<Timed> timed;
    timed.reserve(kEvents + 64);
    const int families[] = {8, 9, 10, 6};
    // Sessions over the day: each a burst of events from one address.
    while (timed.size() < kEvents) {
      const int who = static_cast<int>(random() % kAddresses);
      const int64_t start = kStartMs + static_cast<int64_t>(random() % 86400000);
      int count = 1 + static_cast<int>(random() % 4);
      std::string agent = "Mozilla/5.0 (X11; Linux x86_64)";
      if (who % 200 == 0) count = 3, agent = "Nikto/2.1.6";
      if (who % 50 == 0) count = 12;
      for (int k = 0; k < count; ++k) {
        Timed t;
        t.at = start + k * 250;
        t.who = who;
        t.type = 8;
        t.url = "/form" + std::to_string(who % 50) + ".php";
        t.agent = agent;
        t.finding = random() % 10 == 0;
        if (who % 200 == 0) {
          t.type = who % 400 == 0 ? 26 : 0;
        } else if (who % 50 == 0) {
          t.type = families[random() % 4];
          t.url = "/page" + std::to_string(random() % 30) + ".php";
        } else if (who % 7 == 0) {
          t.type = 11;
          t.url = "/item" + std::to_string(random() % 500) + ".html";
        }
        // A finding comes from the same request as an SQL injection event.
        t.finding = t.finding && t.type == 8;
        timed.push_back(std::move(t));
      }
    }
    std::stable_sort(timed.begin(), timed.end(),
                     [](const Timed& a, const Timed& b) { return a.at < b.at; });
    Traffic t;
    t.events.reserve(timed.size());
    for (size_t i = 0; i < timed.size(); ++i) {
      const Timed& e = timed[i];
      const std::string ip = Address(e.who);
      DecisionEvent event;
      if (e.finding) {
        const std::string text = Finding(ip, e.url);
        host::decisions::FindingEventOf(static_cast<int64_t>(i + 1), e.at, text, &event);
        t.findings.push_back(text);
      } else {
        WebColumns c;
        c.type = e.type;
        c.ip = ip;
        c.url = e.url;
        c.user_agent = e.agent;
        c.query = "q=some+text+" + std::to_string(i % 97);
        c.matched = "Matched Data: found within ARGS:q";
        c.rule = "SQL Injection Attack Detected via libinjection";
        event = host::decisions::WebEventOf(static_cast<int64_t>(i + 1), e.at, c);
        t.findings.emplace_back();
      }
      t.events.push_back(std::move(event));
    }
    return t;
  }();
  return traffic;
}

// The generator's number of an address (Address's inverse).
int Who(const std::string& address) {
  int parts[4] = {0, 0, 0, 0};
  std::sscanf(address.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]);
  return (parts[1] << 16) | (parts[2] << 8) | parts[3];
}

void BM_DecisionRules(benchmark::State& state) {
  const Traffic& day = Day();
  uint64_t decisions = 0;
  std::set<int> attackers, users;
  for (auto _ : state) {
    CDecisionEngine engine(RuleSettings(), nullptr);
    for (const DecisionEvent& event : day.events) {
      const std::optional<host::decisions::Decision> d = engine.Observe(event);
      if (!d) continue;
      ++decisions;
      const int who = Who(d->address);
      (who % 50 == 0 ? attackers : users).insert(who);
    }
    benchmark::DoNotOptimize(decisions);
  }
  state.counters["attackers_blocked"] = static_cast<double>(attackers.size());
  state.counters["users_blocked"] = static_cast<double>(users.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * day.events.size()));
  state.counters["decisions"] =
      benchmark::Counter(static_cast<double>(decisions) / static_cast<double>(state.iterations()));
  state.counters["decisions_per_s"] =
      benchmark::Counter(static_cast<double>(decisions), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecisionRules)->Unit(benchmark::kMillisecond)->UseRealTime();

// The recorded database of the day (web_events and cloud_events rows), made
// once with the host's recorder.
const std::string& RecordedDay() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / "decisions_bench.db").string();
    std::filesystem::remove(p);
    host::CEventRecorder recorder;
    std::string error;
    host::RecorderOptions options;
    options.retention.keep_days = 0;
    if (!recorder.Open(p, options, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      std::abort();
    }
    const Traffic& day = Day();
    using host::Value;
    for (size_t i = 0; i < day.events.size(); ++i) {
      const DecisionEvent& e = day.events[i];
      if (e.source == DecisionEvent::kFinding) {
        recorder.Record(host::Table::kCloudEvents, {Value::Text(day.findings[i])});
        continue;
      }
      std::vector<Value> row(host::SchemaOf(host::Table::kWebEvents).columns.size(),
                             Value::Text(""));
      const std::vector<const char*>& columns = host::SchemaOf(host::Table::kWebEvents).columns;
      for (size_t c = 0; c < columns.size(); ++c) {
        const std::string name = columns[c];
        if (name == "type") row[c] = Value::Integer(e.type);
        if (name == "result" || name == "reservedValue" || name == "localTimestamp")
          row[c] = Value::Integer(0);
        if (name == "ip") row[c] = Value::Text(e.ip);
        if (name == "url") row[c] = Value::Text(e.url);
        if (name == "userAgent") row[c] = Value::Text(e.user_agent);
        if (name == "queryString") row[c] = Value::Text(e.query);
        if (name == "regexMatch") row[c] = Value::Text(e.matched);
        if (name == "ruleDesc") row[c] = Value::Text(e.rule);
      }
      recorder.Record(host::Table::kWebEvents, std::move(row));
    }
    recorder.Close();
    return p;
  }();
  // Removed when the program ends.
  static const struct Remover {
    ~Remover() {
      std::error_code ignored;
      for (const char* suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(path + suffix, ignored);
    }
  } remover;
  return path;
}

void BM_DryRunReplay(benchmark::State& state) {
  const std::string& db = RecordedDay();
  uint64_t decisions = 0, events = 0;
  for (auto _ : state) {
    CDecisionEngine engine(RuleSettings(), nullptr);
    host::decisions::ReplayCounts counts;
    std::string error;
    host::decisions::ReplayRecordedEvents(
        db,
        [&](const DecisionEvent& event) {
          if (engine.Observe(event)) ++decisions;
        },
        &counts, &error);
    events += counts.web_events + counts.findings;
  }
  state.SetItemsProcessed(static_cast<int64_t>(events));
  state.counters["decisions"] =
      benchmark::Counter(static_cast<double>(decisions) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_DryRunReplay)->Unit(benchmark::kMillisecond)->UseRealTime();

// Heap per tracked address: 100,000 addresses, each with three distinct
// kinds in its window (one short of a ban, the most an entry gets without
// one under the defaults).
void BM_MemoryPerAddress(benchmark::State& state) {
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    auto engine = std::make_unique<CDecisionEngine>(RuleSettings(), nullptr);
    const int kinds[] = {8, 9, 10};
    for (int a = 0; a < 100000; ++a) {
      for (int k = 0; k < 3; ++k) {
        WebColumns c;
        c.type = kinds[k];
        c.ip = Address(a);
        c.url = "/search.php";
        engine->Observe(host::decisions::WebEventOf(a * 3 + k, kStartMs + a, c));
      }
    }
    const size_t after = mallinfo2().uordblks;
    state.counters["tracked"] = static_cast<double>(engine->stats().tracked);
    state.counters["bytes_per_address"] =
        static_cast<double>(after - before) / static_cast<double>(engine->stats().tracked);
  }
}
BENCHMARK(BM_MemoryPerAddress)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
