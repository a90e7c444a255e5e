// The collection analysis against the size of the learnt store: records of
// ten parameters, each on a URL of its own, fill the baseline store to 1,000,
// 10,000, 100,000 and 1,000,000 URLs; at each size the rate of records on
// new URLs (every one a URL the store has not seen) and on seen URLs (a URL
// drawn at random from those stored, the same parameter names with new
// values), and the process's resident set (anonymous and file-backed).
//
// The store's memory budget is the module's default (64 MiB) unless
// HALVEX_BASELINE_CACHE_MB says otherwise; STORE_SWEEP_MAX caps the largest
// size (default 1,000,000); STORE_SWEEP_DAT names a file that receives one
// line per size (urls, new/s, seen/s, RSS, anonymous, file-backed MiB) for
// the plot of scripts/bench_report.py. Run once; -DFILTER_LOG_BENCH=ON.
//
// Counters per size N: new_per_s_N, seen_per_s_N (records per second by the
// clock, LevelDB's compactions included), new_cpu_us_N and seen_cpu_us_N
// (this thread's CPU per record), rss_MiB_N, rss_anon_MiB_N, rss_file_MiB_N;
// new_ratio and seen_ratio, the rate at the largest size over the rate at
// 1,000 URLs (goal: 0.8 or more).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "bench/proc_status.h"
#include "collection/collection_analyzer.h"
#include "frame/config_values.h"

namespace {

namespace fs = boost::filesystem;
using bench::StatusMiB;

double Seconds(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A harmless request on URL number `url` with ten parameters whose values
// carry `serial`, so that no value repeats.
std::string Record(size_t url, size_t serial) {
  static const char* const kNames[] = {"id",   "page", "sort", "lang", "q",
                                       "from", "to",   "ref",  "utm",  "session"};
  std::string query;
  const std::string s = std::to_string(serial);
  for (size_t p = 0; p < 10; ++p) {
    if (p > 0) query += "&";
    query += kNames[p];
    query += "=";
    query += p % 2 == 0 ? s : "word" + s;
  }
  const std::string n = std::to_string(url);
  return "{\"ip\":\"1.2.3.4\",\"peerip\":\"10.0.0.9\",\"hostname\":\"www.example.com\","
         "\"port\":\"80\",\"method\":\"GET\",\"url\":\"/catalogue/item" +
         n + ".php\",\"urlfilepath\":\"/nonexistent/www/catalogue/item" + n +
         ".php\",\"query\":\"" + query + "\"}";
}

struct Phase {
  double per_s = 0;
  double cpu_us = 0;
};

template <class Next>
Phase Measure(CCollectionAnalyzer& analysis, size_t count, Next next) {
  std::vector<std::string> records;
  records.reserve(count);
  for (size_t i = 0; i < count; ++i) records.push_back(next());
  const double wall = Seconds(CLOCK_MONOTONIC);
  const double cpu = Seconds(CLOCK_THREAD_CPUTIME_ID);
  for (const std::string& record : records) {
    QuestionableItemList items;
    analysis.ProcessRecord(record, items);
  }
  Phase phase;
  phase.per_s = static_cast<double>(count) / (Seconds(CLOCK_MONOTONIC) - wall);
  phase.cpu_us = (Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu) * 1e6 / static_cast<double>(count);
  return phase;
}

void BM_StoreSizeSweep(benchmark::State& state) {
  size_t largest = 1000000;
  if (const char* max = std::getenv("STORE_SWEEP_MAX")) largest = std::strtoull(max, nullptr, 10);
  const char* dat_path = std::getenv("STORE_SWEEP_DAT");
  const fs::path root = fs::temp_directory_path() / fs::unique_path("store-sweep-%%%%-%%%%");
  fs::create_directories(root / "data" / "collection2");
  fs::create_directories(root / "config" / "other");
  const size_t kMeasured = 5000;
  for (auto _ : state) {
    CRunLogFile log;
    auto* analysis = new CCollectionAnalyzer;
    analysis->InitAnalyzer(root.string(), nullptr, &log);
    FILE* dat = dat_path != nullptr ? std::fopen(dat_path, "w") : nullptr;
    if (dat != nullptr)
      std::fprintf(dat, "# urls new_per_s seen_per_s rss_MiB anon_MiB file_MiB\n");
    std::mt19937_64 random(7);
    size_t urls = 0;  // URLs in the store: 0 .. urls - 1
    size_t serial = 0;
    Phase first_new, first_seen, last_new, last_seen;
    for (size_t size = 1000; size <= largest; size *= 10) {
      while (urls < size) {
        QuestionableItemList items;
        analysis->ProcessRecord(Record(urls++, serial++), items);
      }
      const Phase fresh = Measure(*analysis, kMeasured, [&] { return Record(urls++, serial++); });
      const Phase seen = Measure(*analysis, kMeasured, [&] {
        return Record(std::uniform_int_distribution<size_t>(0, urls - 1)(random), serial++);
      });
      const std::string n = std::to_string(size);
      state.counters["new_per_s_" + n] = fresh.per_s;
      state.counters["seen_per_s_" + n] = seen.per_s;
      state.counters["new_cpu_us_" + n] = fresh.cpu_us;
      state.counters["seen_cpu_us_" + n] = seen.cpu_us;
      const double rss = StatusMiB("VmRSS");
      const double anon = StatusMiB("RssAnon");
      const double file = StatusMiB("RssFile");
      state.counters["rss_MiB_" + n] = rss;
      state.counters["rss_anon_MiB_" + n] = anon;
      state.counters["rss_file_MiB_" + n] = file;
      size_t tables = 0;
      uintmax_t table_bytes = 0;
      for (const auto& entry : fs::directory_iterator(root / "data" / "collection2" / "dccdb")) {
        if (entry.path().extension() == ".ldb") {
          ++tables;
          table_bytes += fs::file_size(entry.path());
        }
      }
      state.counters["tables_" + n] = static_cast<double>(tables);
      state.counters["store_MiB_" + n] = static_cast<double>(table_bytes) / 1048576.0;
      if (dat != nullptr) {
        std::fprintf(dat, "%zu %.0f %.0f %.1f %.1f %.1f\n", size, fresh.per_s, seen.per_s, rss,
                     anon, file);
      }
      if (size == 1000) {
        first_new = fresh;
        first_seen = seen;
      }
      last_new = fresh;
      last_seen = seen;
    }
    state.counters["new_ratio"] = last_new.per_s / first_new.per_s;
    state.counters["seen_ratio"] = last_seen.per_s / first_seen.per_s;
    state.counters["value_cache_MiB"] =
        static_cast<double>(analysis->db().value_cache().bytes()) / 1048576.0;
    state.counters["keyset_cache_MiB"] =
        static_cast<double>(analysis->db().keyset_cache().bytes()) / 1048576.0;
    if (dat != nullptr) std::fclose(dat);
    delete analysis;
  }
  boost::system::error_code ignored;
  fs::remove_all(root, ignored);
}

BENCHMARK(BM_StoreSizeSweep)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
