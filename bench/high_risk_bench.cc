// Cost of the high-risk check per parameter (normalisation, twenty string
// searches, libinjection's verdict) against a bare libinjection_sqli on the
// same values.
//
// Values: a mix of plain, percent-encoded, base64 and UTF-8 values, as the
// filters send them. BM_CheckHighRisk/BM_BareLibinjection run on the whole
// mix; the /kind variants on one kind at a time; BM_Ratio times both over the
// mix in the same loop and reports ns per parameter of each and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "collection/high_risk.h"
#include "collection/libinjection.h"

namespace {

enum Kind { kPlain = 0, kPercent = 1, kBase64 = 2, kUtf8 = 3, kKinds = 4 };

const char* const kKindNames[kKinds] = {"plain", "percent", "base64", "utf8"};

std::vector<std::string> ValuesOf(Kind kind) {
  switch (kind) {
    case kPlain:
      return {"12345",
              "hello",
              "john.doe@example.com",
              "search terms here",
              "page-2",
              "1' union select 1,2,3 --"};
    case kPercent:
      return {"%2527%20or%201%3D1",  "hello%20world%21",     "a%2Fb%2Fc%3Fd%3De",
              "%252Fetc%252Fpasswd", "name%3Dvalue%26x%3Dy", "%3Cscript%3E"};
    case kBase64:
      return {"L2V0Yy9wYXNzd2Q%3D",           "dW5pb24gc2VsZWN0", "aGVsbG8gd29ybGQh",
              "eyJ1c2VyIjoiYWRtaW4ifQ%3D%3D", "AAECAwQFBgc%3D",   "Y29uZmlnLnhtbA%3D%3D"};
    case kUtf8:
      // 你好世界 / 测试一下 / 中文搜索 percent-encoded, and raw UTF-8.
      return {"%E4%BD%A0%E5%A5%BD%E4%B8%96%E7%95%8C",
              "%E6%B5%8B%E8%AF%95%E4%B8%80%E4%B8%8B",
              "\xe4\xb8\xad\xe6\x96\x87\xe6\x90\x9c\xe7\xb4\xa2",
              "\xe4\xbd\xa0\xe5\xa5\xbd abc",
              "caf\xc3\xa9 cr\xc3\xa8me",
              "%E4%B8%AD%E6%96%87+%E6%90%9C%E7%B4%A2"};
    default:
      return {};
  }
}

CollectionRequest RequestOf(const std::vector<std::string>& values) {
  CollectionRequest request;
  for (size_t i = 0; i < values.size(); ++i) {
    request.params.push_back({"urlquery", "k" + std::to_string(i), values[i]});
  }
  return request;
}

std::vector<std::string> Mix() {
  std::vector<std::string> all;
  for (int k = 0; k < kKinds; ++k) {
    for (std::string& v : ValuesOf(static_cast<Kind>(k))) all.push_back(std::move(v));
  }
  return all;
}

std::vector<std::string> ValuesFor(int64_t arg) {
  return arg < 0 ? Mix() : ValuesOf(static_cast<Kind>(arg));
}

void SetLabel(benchmark::State& state, int64_t arg) {
  state.SetLabel(arg < 0 ? "mix" : kKindNames[arg]);
}

void BM_CheckHighRisk(benchmark::State& state) {
  const std::vector<std::string> values = ValuesFor(state.range(0));
  const CollectionRequest request = RequestOf(values);
  std::string findings;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CheckHighRisk(request, findings));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
  SetLabel(state, state.range(0));
}

void BM_BareLibinjection(benchmark::State& state) {
  const std::vector<std::string> values = ValuesFor(state.range(0));
  char fingerprint[kLibinjectionFingerprintSize * 2];
  for (auto _ : state) {
    for (const std::string& v : values) {
      benchmark::DoNotOptimize(libinjection_sqli(v.data(), v.size(), fingerprint));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
  SetLabel(state, state.range(0));
}

// Both over the mix in one loop, so that the ratio compares like with like.
void BM_Ratio(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::vector<std::string> values = Mix();
  const CollectionRequest request = RequestOf(values);
  std::string findings;
  char fingerprint[kLibinjectionFingerprintSize * 2];
  Clock::duration check{};
  Clock::duration bare{};
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(CheckHighRisk(request, findings));
    const Clock::time_point t1 = Clock::now();
    for (const std::string& v : values) {
      benchmark::DoNotOptimize(libinjection_sqli(v.data(), v.size(), fingerprint));
    }
    const Clock::time_point t2 = Clock::now();
    check += t1 - t0;
    bare += t2 - t1;
  }
  const double params = static_cast<double>(state.iterations()) * values.size();
  const double check_ns = std::chrono::duration<double, std::nano>(check).count() / params;
  const double bare_ns = std::chrono::duration<double, std::nano>(bare).count() / params;
  state.counters["check_ns_per_param"] = check_ns;
  state.counters["bare_ns_per_param"] = bare_ns;
  state.counters["ratio"] = bare_ns > 0 ? check_ns / bare_ns : 0;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
  state.SetLabel(std::string("libinjection ") + libinjection_version());
}

BENCHMARK(BM_CheckHighRisk)->Arg(-1)->DenseRange(0, kKinds - 1);
BENCHMARK(BM_BareLibinjection)->Arg(-1)->DenseRange(0, kKinds - 1);
BENCHMARK(BM_Ratio);

}  // namespace
