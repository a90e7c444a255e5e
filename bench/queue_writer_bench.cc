// Cost of one append to a shared-memory queue with no record waiting and
// with 16,000 records waiting (a reader that lags behind a flood). Each
// iteration appends one 256-byte record and takes one, so that the number
// waiting stays what the argument says; the take is the same in both, so the
// difference between the two figures is what the waiting records cost the
// append. The reader runs in this process, alternating with the writer: the
// fcntl lock is uncontended.

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "transport/queue_writer.h"

namespace {

constexpr size_t kRecordBytes = 256;

void BM_AppendTakeWithWaiting(benchmark::State& state) {
  const std::string payload(kRecordBytes, 'w');
  bench::BenchQueue queue(payload);
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (queue.writer().Append(payload) != transport::AppendResult::kOk) std::abort();
  }
  std::string record;
  for (auto _ : state) {
    if (queue.writer().Append(payload) != transport::AppendResult::kOk) {
      state.SkipWithError("append refused");
      break;
    }
    queue.reader().take(&record);
    benchmark::DoNotOptimize(record.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendTakeWithWaiting)->Arg(0)->Arg(16000);

}  // namespace
