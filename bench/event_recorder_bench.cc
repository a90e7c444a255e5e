// Throughput of the agent host's SQLite recorder: rows of the size of a web
// event, recorded from one or three threads (the module's three receivers)
// and written in batches by the recorder's writer thread.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/event_recorder.h"

namespace {

std::vector<host::Value> WebRow() {
  std::vector<host::Value> values;
  const host::TableSchema& schema = host::SchemaOf(host::Table::kWebEvents);
  for (size_t i = 0; i < schema.columns.size(); ++i) {
    values.push_back(schema.integer[i] ? host::Value::Integer(static_cast<int64_t>(i))
                                       : host::Value::Text(std::string(24, 'a' + i % 26)));
  }
  return values;
}

std::unique_ptr<host::CEventRecorder> g_recorder;
std::string g_path;

// Record rows and wait until all of them are in the database.
void BM_RecordWebEvents(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_path = "/tmp/event_recorder_bench_" + std::to_string(getpid()) + ".db";
    std::remove(g_path.c_str());
    g_recorder = std::make_unique<host::CEventRecorder>();
    std::string error;
    if (!g_recorder->Open(g_path, &error)) state.SkipWithError(error.c_str());
  }
  const std::vector<host::Value> row = WebRow();
  for (auto _ : state) {
    g_recorder->Record(host::Table::kWebEvents, row);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    g_recorder->Flush();
    g_recorder.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((g_path + suffix).c_str());
  }
}
BENCHMARK(BM_RecordWebEvents)->Threads(1)->Threads(3)->UseRealTime();

// Rows written to the database per second: record a batch, wait for it.
void BM_WriteWebEvents(benchmark::State& state) {
  const std::string path = "/tmp/event_recorder_bench_w" + std::to_string(getpid()) + ".db";
  std::remove(path.c_str());
  host::CEventRecorder recorder;
  std::string error;
  if (!recorder.Open(path, &error)) state.SkipWithError(error.c_str());
  const std::vector<host::Value> row = WebRow();
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) recorder.Record(host::Table::kWebEvents, row);
    recorder.Flush();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  recorder.Close();
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}
BENCHMARK(BM_WriteWebEvents)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime();

}  // namespace
