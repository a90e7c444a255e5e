// Memory of the baseline caches under a flood of distinct URLs: the caches
// keep a node for every record key they have seen until the module unloads,
// so an attacker who requests ever new URLs makes them grow. The benchmark
// sends records of distinct URLs through the collection analysis (LevelDB
// store in a temporary directory) and reports the heap growth per URL.
//
// The growth is measured as a slope between two points (after kWarmUrls and
// after the full count), so that LevelDB's bounded memory (write buffer,
// block cache) and first-use allocations fall out. Heap bytes in use come
// from glibc's mallinfo2: allocated chunks, their headers included, and the
// large blocks malloc maps on their own (the caches' bucket arrays).
//
// Counters: bytes_per_url (heap growth per distinct URL), value_nodes_per_url
// and keyset_nodes_per_url (cache entries per URL), and the same with no
// parameters (/params:0), with two (/params:2) and with ten (/params:10);
// rss_MiB_at_end, the process's resident set after the flood, with its
// anonymous and file-backed parts. The split of the heap at the end:
// value_cache_bytes_per_url and keyset_cache_bytes_per_url are what releasing
// each cache gives back, per URL of the flood (entries, their nodes and the
// tables' bucket arrays); the rest (LevelDB's memory, the analysis) is what
// the heap still holds after both. Run once; -DFILTER_LOG_BENCH=ON.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>

#include "bench/proc_status.h"
#include "collection/collection_analyzer.h"
#include "frame/config_values.h"

namespace {

namespace fs = boost::filesystem;
using bench::StatusMiB;

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A collection record of URL number `i` with `params` query parameters and a
// page file that does not exist (so the page mark is looked up but not reset).
std::string Record(size_t i, int params) {
  std::string query;
  for (int p = 0; p < params; ++p) {
    if (p > 0) query += "&";
    query += "key" + std::to_string(p) + "=" + std::to_string(i);
  }
  const std::string n = std::to_string(i);
  return "{\"ip\":\"1.2.3.4\",\"peerip\":\"10.0.0.9\",\"hostname\":\"www.example.com\","
         "\"port\":\"80\",\"method\":\"GET\",\"url\":\"/catalogue/item" +
         n + ".php\",\"urlfilepath\":\"/nonexistent/www/catalogue/item" + n +
         ".php\",\"query\":\"" + query + "\"}";
}

void BM_DistinctUrls(benchmark::State& state) {
  const int params = static_cast<int>(state.range(0));
  const size_t total = static_cast<size_t>(state.range(1));
  const size_t warm = total / 10;
  const fs::path root = fs::temp_directory_path() / fs::unique_path("cache-memory-%%%%-%%%%");
  fs::create_directories(root / "data" / "collection2");
  fs::create_directories(root / "config" / "other");
  for (auto _ : state) {
    CRunLogFile log;  // not opened: the settings report goes nowhere
    auto* analysis = new CCollectionAnalyzer;
    analysis->InitAnalyzer(root.string(), nullptr, &log);
    size_t at_warm = 0;
    for (size_t i = 0; i < total; ++i) {
      if (i == warm) {
        malloc_trim(0);
        at_warm = HeapInUse();
      }
      QuestionableItemList items;
      analysis->ProcessRecord(Record(i, params), items);
    }
    malloc_trim(0);
    const size_t at_end = HeapInUse();
    const double urls = static_cast<double>(total - warm);
    state.counters["bytes_per_url"] =
        (static_cast<double>(at_end) - static_cast<double>(at_warm)) / urls;
    state.counters["value_nodes_per_url"] =
        static_cast<double>(analysis->db().value_cache().size()) / static_cast<double>(total);
    state.counters["keyset_nodes_per_url"] =
        static_cast<double>(analysis->db().keyset_cache().size()) / static_cast<double>(total);
    state.counters["heap_MiB_at_end"] = static_cast<double>(at_end) / 1048576.0;
    state.counters["rss_MiB_at_end"] = StatusMiB("VmRSS");
    // Anonymous pages (the heap) and file pages (LevelDB maps its table
    // files to read them; the kernel can drop those pages at any time).
    state.counters["rss_anon_MiB_at_end"] = StatusMiB("RssAnon");
    state.counters["rss_file_MiB_at_end"] = StatusMiB("RssFile");
    // What each cache holds: the heap given back when it is released.
    analysis->db().value_cache().Release();
    malloc_trim(0);
    const size_t without_values = HeapInUse();
    analysis->db().keyset_cache().Release();
    malloc_trim(0);
    const size_t without_caches = HeapInUse();
    const double all_urls = static_cast<double>(total);
    state.counters["value_cache_bytes_per_url"] =
        (static_cast<double>(at_end) - static_cast<double>(without_values)) / all_urls;
    state.counters["keyset_cache_bytes_per_url"] =
        (static_cast<double>(without_values) - static_cast<double>(without_caches)) / all_urls;
    state.counters["heap_MiB_without_caches"] = static_cast<double>(without_caches) / 1048576.0;
    delete analysis;
  }
  boost::system::error_code ignored;
  fs::remove_all(root, ignored);
}

BENCHMARK(BM_DistinctUrls)
    ->ArgNames({"params", "urls"})
    ->Args({0, 1000000})
    ->Args({2, 1000000})
    ->Args({10, 1000000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
