// Throughput of the agent host's SQLite recorder: rows of the size of a web
// event, recorded from one or three threads (the module's three receivers)
// and written in batches by the recorder's writer thread.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "host/recorder/event_recorder.h"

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

// A receiver's view of a flood: 300,000 rows recorded from one thread as
// fast as it can, then written. record_per_s: how fast the caller got
// through its Record calls; written_per_s: until all were in the database;
// max_record_us: the longest a Record call held the caller (the writer's
// list full). Enough rows for several checkpoints (the log passes 4 MiB
// about every 10,000 rows).
void BM_FloodOfWebRows(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const int64_t rows = 300000;
  const std::vector<host::Value> row = WebRow();
  double record_s = 0, written_s = 0, max_us = 0;
  for (auto _ : state) {
    const std::string path = "/tmp/event_recorder_bench_f" + std::to_string(getpid()) + ".db";
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
    host::CEventRecorder recorder;
    std::string error;
    if (!recorder.Open(path, &error)) state.SkipWithError(error.c_str());
    const Clock::time_point start = Clock::now();
    for (int64_t i = 0; i < rows; ++i) {
      const Clock::time_point before = Clock::now();
      recorder.Record(host::Table::kWebEvents, row);
      max_us = std::max(max_us,
                        std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    const Clock::time_point recorded = Clock::now();
    recorder.Flush();
    const Clock::time_point written = Clock::now();
    record_s += std::chrono::duration<double>(recorded - start).count();
    written_s += std::chrono::duration<double>(written - start).count();
    recorder.Close();
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["record_per_s"] = rows * n / record_s;
  state.counters["written_per_s"] = rows * n / written_s;
  state.counters["max_record_us"] = max_us;
}
BENCHMARK(BM_FloodOfWebRows)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
