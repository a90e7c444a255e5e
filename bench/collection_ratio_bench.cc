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
//   - the same pair over three kinds of request whose ten values never repeat
//     (a counter is part of each), so that no cache of earlier values decides
//     the figure: BM_CollectionProcess_<kind> against BM_ModSecurity_<kind>,
//     kind SeenUrl (harmless, one URL throughout), NewUrl (harmless, a URL of
//     its own each time) and Injection (one SQL injection among the ten).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/json.h>
#include <modsecurity/modsecurity.h>
#include <modsecurity/rules_set.h>
#include <modsecurity/transaction.h>
#include <openssl/evp.h>
#include <boost/filesystem.hpp>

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

  // Inspects the sampled request; returns the number of rule matches.
  size_t Inspect() { return Inspect(uri_, body_, cookie_); }

  // Inspects a request of the sampled one's host and agent.
  size_t Inspect(const std::string& uri, const std::string& body, const std::string& cookie) {
    modsecurity::Transaction t(&modsec_, &rules_, nullptr);
    t.processConnection("203.0.113.9", 52000, "10.0.0.5", 80);
    t.processURI(uri.c_str(), "POST", "1.1");
    t.addRequestHeader("Host", host_);
    t.addRequestHeader("User-Agent", user_agent_);
    t.addRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    t.addRequestHeader("Content-Length", std::to_string(body.size()));
    t.addRequestHeader("Cookie", cookie);
    t.processRequestHeaders();
    t.appendRequestBody(reinterpret_cast<const unsigned char*>(body.data()), body.size());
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

// The three kinds of request with values that never repeat.
enum class Kind { kSeenUrl, kNewUrl, kInjection };

// One generated request: its record and, for ModSecurity, the URI with the
// query, the body and the cookie header.
struct Generated {
  std::string record, uri, body, cookie;
};

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The sampled request's ten parameters, each value carrying `n`.
Generated Generate(Kind kind, uint64_t n) {
  const std::string k = std::to_string(n);
  std::string url = kind == Kind::kNewUrl ? "/shop/search" + k + ".php" : "/shop/search.php";
  std::string id = kind == Kind::kInjection ? k + "%27%20union%20select%201,2,3--" : k;
  std::string token = Base64("user=admin" + k + "&role=1");
  std::string padded;
  for (char c : token) padded += c == '=' ? std::string("%3D") : std::string(1, c);
  Generated g;
  const std::string query = "page=" + k + "&sort=price" + k +
                            "&q=%E4%BD%A0%E5%A5%BD%E4%B8%96%E7%95%8C" + k +
                            "&path=%2Fshop%2Fitems%2F" + k + "&id=" + id;
  g.body = "token=" + padded + "&name=\xe5\xbc\xa0\xe4\xb8\x89" + k + "&email=john.doe" + k +
           "%40example.com&qty=" + k;
  g.cookie = "PHPSESSID=abcdef" + k;
  g.uri = url + "?" + query;
  g.record =
      "{\"user\":\"IUSR\",\"process\":\"w3wp.exe\",\"ip\":\"203.0.113.9\","
      "\"peerip\":\"10.0.0.5\",\"hostname\":\"www.example.com\",\"port\":\"80\","
      "\"method\":\"POST\",\"url\":\"" +
      url +
      "\",\"urlfilepath\":\"\","
      "\"xforwarded\":\"\",\"useragent\":\"Mozilla/5.0 (Windows NT 10.0; Win64; x64)\","
      "\"referer\":\"http://www.example.com/shop/\",\"query\":\"" +
      query + "\",\"postdata\":\"" + g.body + "\",\"cookie\":\"" + g.cookie + "\"}";
  return g;
}

// Requests made ahead in batches, outside the timed part; the counter runs on
// across batches, so that no value comes twice in one run of a program.
class RequestStream {
 public:
  explicit RequestStream(Kind kind) : kind_(kind) {}
  const Generated& Next(benchmark::State& state) {
    if (next_ == batch_.size()) {
      state.PauseTiming();
      batch_.clear();
      for (int i = 0; i < 2048; ++i) batch_.push_back(Generate(kind_, Counter()++));
      next_ = 0;
      state.ResumeTiming();
    }
    return batch_[next_++];
  }

 private:
  static uint64_t& Counter() {
    static uint64_t counter = 1;
    return counter;
  }
  Kind kind_;
  std::vector<Generated> batch_;
  size_t next_ = 0;
};

template <Kind kind>
void BM_CollectionProcess(benchmark::State& state) {
  InstallDir dir;
  bench::NullCloud cloud;
  CCollectionAnalyzer analysis;
  analysis.InitAnalyzer(dir.path(), &cloud, nullptr);
  RequestStream requests(kind);
  for (auto _ : state) {
    const Generated& g = requests.Next(state);
    QuestionableItemList items;
    benchmark::DoNotOptimize(analysis.ProcessRecord(g.record, items));
  }
  state.SetItemsProcessed(state.iterations());
}

template <Kind kind>
void BM_ModSecurity(benchmark::State& state) {
  ModSecurityPeer peer;
  RequestStream requests(kind);
  size_t matches = 0;
  for (auto _ : state) {
    const Generated& g = requests.Next(state);
    matches = peer.Inspect(g.uri, g.body, g.cookie);
  }
  state.counters["matches"] = static_cast<double>(matches);
  state.SetItemsProcessed(state.iterations());
}

void BM_CollectionProcess_SeenUrl(benchmark::State& s) { BM_CollectionProcess<Kind::kSeenUrl>(s); }
void BM_CollectionProcess_NewUrl(benchmark::State& s) { BM_CollectionProcess<Kind::kNewUrl>(s); }
void BM_CollectionProcess_Injection(benchmark::State& s) {
  BM_CollectionProcess<Kind::kInjection>(s);
}
void BM_ModSecurity_SeenUrl(benchmark::State& s) { BM_ModSecurity<Kind::kSeenUrl>(s); }
void BM_ModSecurity_NewUrl(benchmark::State& s) { BM_ModSecurity<Kind::kNewUrl>(s); }
void BM_ModSecurity_Injection(benchmark::State& s) { BM_ModSecurity<Kind::kInjection>(s); }
BENCHMARK(BM_CollectionProcess_SeenUrl);
BENCHMARK(BM_CollectionProcess_NewUrl);
BENCHMARK(BM_CollectionProcess_Injection);
BENCHMARK(BM_ModSecurity_SeenUrl);
BENCHMARK(BM_ModSecurity_NewUrl);
BENCHMARK(BM_ModSecurity_Injection);

// ModSecurity over the very records a load run of agent-host pushed through
// its collection queue (scripts/load_run.py), one JSON record a line in the
// file named by COLLECTION_RECORDS: its URL and query, post data and cookie
// as the web server would hand them over. Registered only when the variable
// is set; the load run sets it, once per kind of request, and sets the
// figure beside the host receiver's CPU time per record.
void BM_ModSecurity_RecordsFile(benchmark::State& state, const std::string& path) {
  struct Request {
    std::string uri, body, cookie;
  };
  std::vector<Request> requests;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    Json::Value root;
    Json::Reader reader;
    if (line.empty() || !reader.parse(line, root, false)) continue;
    requests.push_back({root["url"].asString() + "?" + root["query"].asString(),
                        root["postdata"].asString(), root["cookie"].asString()});
  }
  if (requests.empty()) {
    state.SkipWithError(("no records in " + path).c_str());
    return;
  }
  ModSecurityPeer peer;
  size_t next = 0;
  size_t matches = 0;
  for (auto _ : state) {
    const Request& r = requests[next];
    matches += peer.Inspect(r.uri, r.body, r.cookie);
    if (++next == requests.size()) next = 0;
  }
  state.counters["matches_per_request"] =
      static_cast<double>(matches) / static_cast<double>(state.iterations());
  state.counters["records"] = static_cast<double>(requests.size());
  state.SetItemsProcessed(state.iterations());
}

const bool kRecordsFileRegistered = [] {
  const char* path = std::getenv("COLLECTION_RECORDS");
  if (path != nullptr && *path != '\0')
    benchmark::RegisterBenchmark("BM_ModSecurity_RecordsFile", BM_ModSecurity_RecordsFile,
                                 std::string(path));
  return true;
}();

}  // namespace
