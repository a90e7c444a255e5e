// The collection receiver's work on one sampled request (ten parameters:
// plain words and numbers, percent-encoded path, base64 token, UTF-8 text
// percent-encoded and raw, an e-mail address, a cookie, one SQL injection)
// and its references, paired by scripts/bench_report.py from the same run:
//   - the limit: BM_BareLibinjection, a bare libinjection_sqli over the same normalised values that
//     CheckHighRisk checks (goal: BM_CheckHighRisk at most 3 times it);
//   - the peer: BM_ModSecurityInspect, ModSecurity v3 (Debian's libmodsecurity, in-process through
//     its C++ API) inspecting the same request with the one rule
//       SecRule ARGS|REQUEST_COOKIES "@detectSQLi" "id:1,phase:2,pass,log,
//         t:none,t:urlDecodeUni,t:base64Decode,multiMatch"
//     ModSecurity's body and query parsers already percent-decode every
//     argument once; urlDecodeUni takes off a second level (and %uXXXX
//     forms), base64Decode the base64 layer, and multiMatch runs the operator
//     on the value after each transformation that changes it, so a plain value
//     is still checked as it is and a base64 one also decoded, as the module's
//     normalisation does. REQUEST_COOKIES is added because the module checks
//     cookie parameters too. Goal: BM_CollectionProcessRecord at least 3
//     times ModSecurity's throughput.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <json/json.h>
#include <modsecurity/modsecurity.h>
#include <modsecurity/rules_set.h>
#include <modsecurity/transaction.h>

#include "bench/bench_support.h"
#include "collection/collection_analyzer.h"
#include "collection/collection_request.h"
#include "collection/high_risk.h"
#include "collection/libinjection.h"
#include "collection/normalise.h"

namespace {

namespace fs = boost::filesystem;

// An installation directory of its own with the folders the store needs.
class InstallDir {
 public:
  InstallDir() {
    path_ = (fs::temp_directory_path() / fs::unique_path("collection-bench-%%%%-%%%%")).string();
    fs::create_directories(path_ + "/data/collection2");
    fs::create_directories(path_ + "/config/other");
    fs::create_directories(path_ + "/runlog");
  }
  ~InstallDir() {
    boost::system::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

CollectionRequest SampledRequest() {
  CollectionRequest request;
  if (!ParseRecord(bench::CollectionRecord(), request)) std::abort();
  return request;
}

// The values CheckHighRisk hands to libinjection.
std::vector<std::string> NormalisedValues(const CollectionRequest& request) {
  std::vector<std::string> values;
  for (const RequestParam& p : request.params) {
    std::string v = p.value;
    NormaliseValue(v);
    values.push_back(v);
  }
  return values;
}

int BareLibinjection(const std::vector<std::string>& values) {
  char fingerprint[kLibinjectionFingerprintSize * 2];
  int hits = 0;
  for (const std::string& v : values) {
    if (!v.empty()) hits += libinjection_sqli(v.data(), v.size(), fingerprint) != 0;
  }
  return hits;
}

// The whole per-record flow: parse, checks, report, collection event.
void BM_CollectionProcessRecord(benchmark::State& state) {
  InstallDir dir;
  bench::NullCloud cloud;
  CCollectionAnalyzer analysis;
  analysis.InitAnalyzer(dir.path(), &cloud, nullptr);
  const std::string record = bench::CollectionRecord();
  for (auto _ : state) {
    QuestionableItemList items;
    benchmark::DoNotOptimize(analysis.ProcessRecord(record, items));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["params"] = static_cast<double>(SampledRequest().params.size());
}
BENCHMARK(BM_CollectionProcessRecord);

// Goal: at most 3 times BM_BareLibinjection.
void BM_CheckHighRisk(benchmark::State& state) {
  const CollectionRequest request = SampledRequest();
  std::string findings;
  for (auto _ : state) benchmark::DoNotOptimize(CheckHighRisk(request, findings));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckHighRisk);

void BM_BareLibinjection(benchmark::State& state) {
  const std::vector<std::string> values = NormalisedValues(SampledRequest());
  for (auto _ : state) benchmark::DoNotOptimize(BareLibinjection(values));
  state.counters["sqli_values"] = BareLibinjection(values);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string("libinjection ") + libinjection_version());
}
BENCHMARK(BM_BareLibinjection);

// ModSecurity with the one rule, and the sampled request as a web server
// hands it over.
class ModSecurityPeer {
 public:
  ModSecurityPeer() {
    modsec_.setConnectorInformation("filter_log bench");
    // A web server's connector hands the messages to its error log; here
    // they go nowhere (the matches are counted from the transaction).
    modsec_.setServerLogCb([](void*, const void*) {});
    const char* kRules =
        "SecRuleEngine On\n"
        "SecRequestBodyAccess On\n"
        "SecRule ARGS|REQUEST_COOKIES \"@detectSQLi\" "
        "\"id:1,phase:2,pass,log,t:none,t:urlDecodeUni,t:base64Decode,multiMatch\"\n";
    if (rules_.load(kRules) < 0) {
      std::fprintf(stderr, "ModSecurity rules: %s\n", rules_.getParserError().c_str());
      std::abort();
    }
    const CollectionRequest request = SampledRequest();
    uri_ = request.url + "?" + QueryOf(bench::CollectionRecord(), "query");
    body_ = QueryOf(bench::CollectionRecord(), "postdata");
    cookie_ = QueryOf(bench::CollectionRecord(), "cookie");
    host_ = request.hostname;
    user_agent_ = request.useragent;
  }

  // Inspects one request; returns the number of rule matches.
  size_t Inspect() {
    modsecurity::Transaction t(&modsec_, &rules_, nullptr);
    t.processConnection("203.0.113.9", 52000, "10.0.0.5", 80);
    t.processURI(uri_.c_str(), "POST", "1.1");
    t.addRequestHeader("Host", host_);
    t.addRequestHeader("User-Agent", user_agent_);
    t.addRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    t.addRequestHeader("Content-Length", std::to_string(body_.size()));
    t.addRequestHeader("Cookie", cookie_);
    t.processRequestHeaders();
    t.appendRequestBody(reinterpret_cast<const unsigned char*>(body_.data()), body_.size());
    t.processRequestBody();
    const size_t matches = t.m_rulesMessages.size();
    t.processLogging();
    return matches;
  }

 private:
  // A text member of the record, as it arrives (not decoded).
  static std::string QueryOf(const std::string& record, const char* name) {
    Json::Value root;
    Json::Reader reader;
    reader.parse(record, root, false);
    return root[name].asString();
  }

  modsecurity::ModSecurity modsec_;
  modsecurity::RulesSet rules_;
  std::string uri_, body_, cookie_, host_, user_agent_;
};

void BM_ModSecurityInspect(benchmark::State& state) {
  ModSecurityPeer peer;
  size_t matches = 0;
  for (auto _ : state) matches = peer.Inspect();
  state.counters["matches"] = static_cast<double>(matches);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::string("ModSecurity ") + MODSECURITY_VERSION);
}
BENCHMARK(BM_ModSecurityInspect);

}  // namespace
