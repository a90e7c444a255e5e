// Baseline tracking per request, on a real LevelDB store in a temporary
// installation directory:
//   - BM_BaselineSeenUrl: a URL seen before, its records served from the two
//     caches (no database access);
//   - BM_BaselineNewUrl: a new URL on every request, its start time and key
//     list written to LevelDB;
//   - BM_BuildBaselineKeys: the 12 + 6 per parameter MD5 record keys that
//     both of the above build first (included in their figures);
//   - BM_BaselineCacheMemory: the heap that the caches hold per distinct URL
//     after 100,000 URLs (measured with mallinfo2 around releasing them).
#include <malloc.h>

#include <string>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "collection/baseline_keys.h"
#include "collection/baseline_tracking.h"
#include "collection/collection_db.h"
#include "collection/collection_request.h"

namespace {

namespace fs = boost::filesystem;

class Store {
 public:
  Store() {
    path_ = (fs::temp_directory_path() / fs::unique_path("baseline-bench-%%%%-%%%%")).string();
    fs::create_directories(path_ + "/data/collection2");
    db_.SetPaths(path_);
    if (!db_.Open()) std::abort();
  }
  ~Store() {
    db_.ReleaseCaches();
    boost::system::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  CCollectionDB& db() { return db_; }

 private:
  std::string path_;
  CCollectionDB db_;  // closed before the directory goes
};

// A harmless request of six parameters, as most sampled requests are.
CollectionRequest Request(const std::string& url) {
  CollectionRequest request;
  const std::string record =
      "{\"hostname\":\"www.example.com\",\"port\":\"80\",\"method\":\"GET\",\"url\":\"" + url +
      "\",\"ip\":\"203.0.113.9\",\"query\":\"page=2&sort=price&lang=en\","
      "\"postdata\":\"qty=3&color=red\",\"cookie\":\"PHPSESSID=abcdef0123456789\"}";
  if (!ParseRecord(record, request)) std::abort();
  return request;
}

bool Track(CCollectionDB& db, const CollectionRequest& request) {
  BaselineKeys keys;
  BuildBaselineKeys(request, keys);
  QuestionableItemList items;
  const bool added = TrackNewKeys(db, keys);
  UpdateStudyState(db, keys, items);
  return added;
}

void BM_BuildBaselineKeys(benchmark::State& state) {
  const CollectionRequest request = Request("/shop/list.php");
  for (auto _ : state) {
    BaselineKeys keys;
    BuildBaselineKeys(request, keys);
    benchmark::DoNotOptimize(keys.url_keys[0].data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildBaselineKeys);

void BM_BaselineSeenUrl(benchmark::State& state) {
  Store store;
  const CollectionRequest request = Request("/shop/list.php");
  Track(store.db(), request);  // first sight: writes, fills the caches
  for (auto _ : state) benchmark::DoNotOptimize(Track(store.db(), request));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineSeenUrl);

void BM_BaselineNewUrl(benchmark::State& state) {
  Store store;
  CollectionRequest request = Request("/shop/item/0.php");
  uint64_t n = 0;
  for (auto _ : state) {
    request.url = "/shop/item/" + std::to_string(++n) + ".php";
    benchmark::DoNotOptimize(Track(store.db(), request));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineNewUrl);

void BM_BaselineCacheMemory(benchmark::State& state) {
  constexpr int kUrls = 100000;
  for (auto _ : state) {
    Store store;
    CollectionRequest request = Request("/shop/item/0.php");
    for (int i = 0; i < kUrls; ++i) {
      request.url = "/shop/item/" + std::to_string(i) + ".php";
      Track(store.db(), request);
    }
    const size_t values = store.db().value_cache().size();
    const size_t keysets = store.db().keyset_cache().size();
    const size_t held = mallinfo2().uordblks;
    store.db().ReleaseCaches();
    const size_t released = mallinfo2().uordblks;
    state.counters["cache_bytes_per_url"] = static_cast<double>(held - released) / kUrls;
    state.counters["value_nodes_per_url"] = static_cast<double>(values) / kUrls;
    state.counters["keyset_nodes_per_url"] = static_cast<double>(keysets) / kUrls;
  }
}
BENCHMARK(BM_BaselineCacheMemory)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace
