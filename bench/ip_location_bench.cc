// IP location lookups on a table of 500,000 ranges with gaps between them:
// addresses inside a range and addresses in none. The range search is shown
// both with the plain bounded search (it ends a miss only after count + 1 probes) and
// with the early end on a repeated probe that the lookups use.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "login_events/ip_location.h"
#include "platform/mutex.h"

namespace {

constexpr uint32_t kRanges = bench::kIpRanges;
constexpr uint32_t kStride = bench::kIpStride;  // range k covers [k * 8192, k * 8192 + 4095]
constexpr uint32_t kWidth = bench::kIpWidth;

struct Tables {
  IpLocationDb primary;
  AreaIndexDb secondary;  // the same ranges, for lookups that fall through
  std::vector<std::string> hits, misses;
  std::vector<uint32_t> hit_values, miss_values;
};

using bench::Dotted;

// The shared tables of bench_support.h and 4096 random hits and misses.
const Tables& GetTables() {
  static const Tables* tables = [] {
    auto* t = new Tables;
    t->primary = bench::SharedIpTables().primary;
    t->secondary = bench::SharedIpTables().secondary;
    std::mt19937 rng(42);
    std::uniform_int_distribution<uint32_t> pick(0, kRanges - 1), offset(0, kWidth - 1);
    for (int i = 0; i < 4096; ++i) {
      const uint32_t k = pick(rng);
      const uint32_t hit = k * kStride + offset(rng);
      const uint32_t miss = k * kStride + kWidth + offset(rng);  // in the gap after range k
      t->hit_values.push_back(hit);
      t->miss_values.push_back(miss);
      t->hits.push_back(Dotted(hit));
      t->misses.push_back(Dotted(miss));
    }
    return t;
  }();
  return *tables;
}

void Search(benchmark::State& state, bool hits, RangeSearchEnd end) {
  const Tables& t = GetTables();
  const std::vector<uint32_t>& values = hits ? t.hit_values : t.miss_values;
  size_t i = 0;
  uint64_t probes = 0;
  for (auto _ : state) {
    const RangeSearchResult r = SearchIpRanges(t.primary, values[i++ & 4095], end);
    probes += r.probes;
    benchmark::DoNotOptimize(r);
  }
  state.counters["probes"] =
      benchmark::Counter(static_cast<double>(probes), benchmark::Counter::kAvgIterations);
}

void BM_RangeSearchHit_ProbeLimit(benchmark::State& s) {
  Search(s, true, RangeSearchEnd::kProbeLimit);
}
void BM_RangeSearchHit_EarlyEnd(benchmark::State& s) {
  Search(s, true, RangeSearchEnd::kRepeatedProbe);
}
void BM_RangeSearchMiss_ProbeLimit(benchmark::State& s) {
  Search(s, false, RangeSearchEnd::kProbeLimit);
}
void BM_RangeSearchMiss_EarlyEnd(benchmark::State& s) {
  Search(s, false, RangeSearchEnd::kRepeatedProbe);
}

// The whole lookup: parse, search, fall back, GBK conversion and word join,
// under the lookup lock.
void Lookup(benchmark::State& state, bool hits, bool with_secondary) {
  const Tables& t = GetTables();
  static const AreaIndexDb kNoSecondary;
  const AreaIndexDb& secondary = with_secondary ? t.secondary : kNoSecondary;
  const std::vector<std::string>& addresses = hits ? t.hits : t.misses;
  platform::Mutex lock;
  size_t i = 0;
  for (auto _ : state) {
    std::string text = LookupIpLocation(t.primary, secondary, lock, addresses[i++ & 4095]);
    benchmark::DoNotOptimize(text);
  }
}

void BM_LookupHit(benchmark::State& s) { Lookup(s, true, true); }
void BM_LookupMiss_PrimaryOnly(benchmark::State& s) { Lookup(s, false, false); }
void BM_LookupMiss_SecondaryGap(benchmark::State& s) { Lookup(s, false, true); }

BENCHMARK(BM_RangeSearchHit_ProbeLimit);
BENCHMARK(BM_RangeSearchHit_EarlyEnd);
BENCHMARK(BM_RangeSearchMiss_ProbeLimit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RangeSearchMiss_EarlyEnd);
BENCHMARK(BM_LookupHit);
BENCHMARK(BM_LookupMiss_PrimaryOnly);
BENCHMARK(BM_LookupMiss_SecondaryGap)->Unit(benchmark::kMicrosecond);

}  // namespace
