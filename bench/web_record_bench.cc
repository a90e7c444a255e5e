// Cost of one web record through ProcessWebRecord (parse, sentence, forward)
// over recording-free stand-ins of the framework objects, for a record that
// is forwarded verbatim and one whose three descriptive members are
// re-encoded; and the shared JSON writers against jsoncpp's own.
#include <benchmark/benchmark.h>

#include <string>

#include <json/json.h>

#include "bench/bench_support.h"
#include "frame/event_context.h"
#include "frame/json_reader.h"
#include "frame/json_writer.h"
#include "web_events/web_record.h"

namespace {

// The shared do-nothing framework objects and the module's context with
// real IP lookups.
using bench::BenchContext;
using bench::NullCloud;

// A typical record: GBK url and rule, a query with the risk marker.
std::string Record(bool described) {
  std::string record =
      "{\"localTimestamp\":1583985430,\"result\":0,\"ip\":\"192.0.2.7\",\"http\":{"
      "\"host\":\"www.example.com:8080\",\"url\":\"/\xd6\xd0\xce\xc4/index.php\","
      "\"queryString\":\"id=1%27%20union%20select%201,2,3--HIGH_RISK_OPERATION:0\","
      "\"referer\":\"http://www.example.com/\",\"userAgent\":\"Mozilla/5.0 (X11; Linux x86_64)\","
      "\"method\":\"GET\",\"cookie\":\"PHPSESSID=abcdef0123456789\",\"x_forwarded\":\"\","
      "\"type\":8,\"proxy_ip\":\"\",\"webPagePhysicalPath\":\"/var/www/index.php\"";
  if (described) {
    record +=
        ",\"regexMatch\":\"union select\",\"ruleDesc\":\"\xb7\xc0SQL\xd7\xa2\xc8\xeb\","
        "\"reserve1\":\"\xb1\xb8\xd7\xa2\"";
  }
  record += "}}";
  return record;
}

void BM_ProcessWebRecord(benchmark::State& state) {
  const std::string record = Record(state.range(0) != 0);
  BenchContext context;
  NullCloud cloud;
  for (auto _ : state) ProcessWebRecord(context, &cloud, record.data(), record.size());
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "re-encoded" : "verbatim");
}
BENCHMARK(BM_ProcessWebRecord)->Arg(0)->Arg(1);

Json::Value ParsedRecord() {
  const std::string record = Record(true);
  Json::Value root;
  ParseJsonLenient(record.data(), record.data() + record.size(), &root);
  return root;
}

void BM_WriteFastJson(benchmark::State& state) {
  const Json::Value root = ParsedRecord();
  for (auto _ : state) benchmark::DoNotOptimize(WriteFastJson(root));
}
BENCHMARK(BM_WriteFastJson);

void BM_JsoncppFastWriter(benchmark::State& state) {
  const Json::Value root = ParsedRecord();
  Json::FastWriter writer;
  for (auto _ : state) benchmark::DoNotOptimize(writer.write(root));
}
BENCHMARK(BM_JsoncppFastWriter);

void BM_WriteStyledJson(benchmark::State& state) {
  const Json::Value root = ParsedRecord();
  for (auto _ : state) benchmark::DoNotOptimize(WriteStyledJson(root));
}
BENCHMARK(BM_WriteStyledJson);

void BM_JsoncppStyledWriter(benchmark::State& state) {
  const Json::Value root = ParsedRecord();
  Json::StyledWriter writer;
  for (auto _ : state) benchmark::DoNotOptimize(writer.write(root));
}
BENCHMARK(BM_JsoncppStyledWriter);

}  // namespace
