// Cost of taking records out of a shared-memory queue: `take` of 1 KiB
// records (file lock, bounds checks, copy into a new text) against a plain
// memcpy of the same bytes, the count + take pair, and take_batch (the
// receiver's way: one lock hold for up to 16 records).
//
// The writer that refills the queue runs in this process, outside the timed
// part; the fcntl lock is then uncontended, as it is between a reader and
// writers that write in bursts.

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "transport/message_queue_smart.h"
#include "transport/queue_catalogue.h"

namespace {

constexpr size_t kRecordBytes = 1024;
constexpr size_t kRecordsPerFill = 8000;  // records of the memcpy walk (8000 × 1028 bytes)

void BM_Take1KiB(benchmark::State& state) {
  bench::BenchQueue queue(std::string(kRecordBytes, 'r'));
  queue.Fill();
  std::string record;
  for (auto _ : state) {
    if (!queue.reader().take(&record)) {
      state.PauseTiming();
      queue.Fill();
      state.ResumeTiming();
      queue.reader().take(&record);
    }
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecordBytes);
}
BENCHMARK(BM_Take1KiB);

void BM_CountTake1KiB(benchmark::State& state) {
  bench::BenchQueue queue(std::string(kRecordBytes, 'r'));
  queue.Fill();
  std::string record;
  for (auto _ : state) {
    if (queue.reader().count() == 0) {
      state.PauseTiming();
      queue.Fill();
      state.ResumeTiming();
    }
    queue.reader().take(&record);
    benchmark::DoNotOptimize(record.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecordBytes);
}
BENCHMARK(BM_CountTake1KiB);

// take_batch of up to 16 records (the receiver's limit) under one lock
// hold; the figure is per record.
void BM_TakeBatch1KiB(benchmark::State& state) {
  bench::BenchQueue queue(std::string(kRecordBytes, 'r'));
  queue.Fill();
  QueueBatch batch;
  size_t next = 0;
  uint32_t waiting = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      if (queue.reader().take_batch(16, &batch, &waiting) == 0) {
        state.PauseTiming();
        queue.Fill();
        state.ResumeTiming();
        queue.reader().take_batch(16, &batch, &waiting);
      }
      next = 0;
    }
    benchmark::DoNotOptimize(batch[next].data());
    ++next;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecordBytes);
}
BENCHMARK(BM_TakeBatch1KiB);

// The same bytes, walked through a block of the same size, copied with memcpy.
void BM_Memcpy1KiB(benchmark::State& state) {
  std::vector<char> block(transport::kWebQueueBlockSize, 'r');
  std::vector<char> out(kRecordBytes);
  const size_t stride = kRecordBytes + 4;
  size_t at = 0;
  for (auto _ : state) {
    std::memcpy(out.data(), block.data() + at, kRecordBytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    at += stride;
    if (at + stride > kRecordsPerFill * stride) at = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRecordBytes);
}
BENCHMARK(BM_Memcpy1KiB);

}  // namespace
