// IP location lookups on a table of 500,000 ranges with gaps between them:
// addresses inside a range and addresses in none. The range search is shown
// both as first designed (it ends a miss only after count + 1 probes) and
// with the early end on a repeated probe that the lookups use.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "login_events/ip_location.h"
#include "login_events/ip_location_builder.h"

namespace {

constexpr uint32_t kRanges = 500000;
constexpr uint32_t kStride = 8192;  // range k covers [k * 8192, k * 8192 + 4095]
constexpr uint32_t kWidth = 4096;

struct Tables {
  IpLocationDb primary;
  AreaIndexDb secondary;  // the same ranges, for lookups that fall through
  std::vector<std::string> hits, misses;
  std::vector<uint32_t> hit_values, miss_values;
};

std::string Dotted(uint32_t a) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                a & 0xFF);
  return text;
}

const Tables& GetTables() {
  static const Tables* tables = [] {
    auto* t = new Tables;
    std::vector<IpLocationRange> ranges;
    ranges.reserve(kRanges);
    for (uint32_t k = 0; k < kRanges; ++k) {
      // 中国 <province n> <province n> 电信: a repeated word, as real tables have.
      const std::string province = "\xE7\x9C\x81" + std::to_string(k % 34);
      ranges.push_back({k * kStride, k * kStride + kWidth - 1,
                        "\xE4\xB8\xAD\xE5\x9B\xBD " + province + " " + province + " \xE7\x94\xB5\xE4\xBF\xA1", 0});
    }
    std::string primary, secondary, error;
    if (!BuildIpLocationFile(ranges, &primary, &error) ||
        !BuildAreaIndexFile(ranges, &secondary, &error)) {
      std::fprintf(stderr, "building the tables failed: %s\n", error.c_str());
      std::abort();
    }
    t->primary.mutable_block().assign(primary.begin(), primary.end());
    // The secondary table as its loader would hold it.
    const uint32_t n = (static_cast<uint32_t>(static_cast<uint8_t>(secondary[0])) << 24) |
                       (static_cast<uint32_t>(static_cast<uint8_t>(secondary[1])) << 16) |
                       (static_cast<uint32_t>(static_cast<uint8_t>(secondary[2])) << 8) |
                       static_cast<uint32_t>(static_cast<uint8_t>(secondary[3]));
    t->secondary.file.assign(secondary.begin(), secondary.end());
    t->secondary.index.assign(secondary.begin() + 4, secondary.begin() + 4 + n);
    for (int a = 0; a < 256; ++a) {
      const uint8_t* p = t->secondary.index.data() + 4 * a;
      t->secondary.first_octet[a] = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }
    t->secondary.n = n;
    t->secondary.loaded = true;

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
  state.counters["probes"] = benchmark::Counter(static_cast<double>(probes), benchmark::Counter::kAvgIterations);
}

void BM_RangeSearchHit_ProbeLimit(benchmark::State& s) { Search(s, true, RangeSearchEnd::kProbeLimit); }
void BM_RangeSearchHit_EarlyEnd(benchmark::State& s) { Search(s, true, RangeSearchEnd::kRepeatedProbe); }
void BM_RangeSearchMiss_ProbeLimit(benchmark::State& s) { Search(s, false, RangeSearchEnd::kProbeLimit); }
void BM_RangeSearchMiss_EarlyEnd(benchmark::State& s) { Search(s, false, RangeSearchEnd::kRepeatedProbe); }

// The whole lookup: parse, search, fall back, GBK conversion and word join,
// under the lookup lock.
void Lookup(benchmark::State& state, bool hits, bool with_secondary) {
  const Tables& t = GetTables();
  static const AreaIndexDb kNoSecondary;
  const AreaIndexDb& secondary = with_secondary ? t.secondary : kNoSecondary;
  const std::vector<std::string>& addresses = hits ? t.hits : t.misses;
  std::mutex lock;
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
