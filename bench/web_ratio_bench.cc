// The web receiver's work per record and its references (the ratios are
// formed by scripts/bench_report.py from the same run):
//   - BM_WebProcessRecord: ProcessWebRecord (parse, local time, sentence with two real IP lookups
//     in a table of 500,000 ranges, event log hand-over, forwarding with the
//     re-encoded members) on a 600-byte record, against BM_WebBareParse,
//     Json::Reader parsing the same bytes alone (goal: at most 2.5 times);
//   - BM_WebCountTake: count + take of that record from a shared-memory
//     queue, one take (one lock pair) per record;
//   - BM_WebTakeBatch/<limit>: the receiver's take_batch of up to <limit>
//     records under one lock hold, per record, as a share of
//     ProcessWebRecord (goal: below 10%).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <json/json.h>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/file_lock.hpp>

#include "bench/bench_support.h"
#include "platform/named_event.h"
#include "transport/message_queue_smart.h"
#include "transport/queue_catalogue.h"
#include "transport/queue_writer.h"
#include "web_events/web_record.h"

namespace {

bool BareParse(const std::string& record, Json::Value* root) {
  Json::Reader reader(Json::Features::all());
  return reader.parse(record.data(), record.data() + record.size(), *root, false);
}

void BM_WebBareParse(benchmark::State& state) {
  const std::string record = bench::WebRecord600();
  for (auto _ : state) {
    Json::Value root;
    benchmark::DoNotOptimize(BareParse(record, &root));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["record_bytes"] = static_cast<double>(record.size());
}
BENCHMARK(BM_WebBareParse);

void BM_WebProcessRecord(benchmark::State& state) {
  const std::string record = bench::WebRecord600();
  bench::BenchContext context;
  bench::NullCloud cloud;
  bench::SharedIpTables();
  for (auto _ : state) ProcessWebRecord(context, &cloud, record.data(), record.size());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WebProcessRecord);

// count + take of the same record as the web receiver's loop does them: one
// count announces the waiting records, each is then taken under the queue's
// lock (so a busy queue costs about one take per record); the writer refills
// the queue outside the timed part. Goal: below 10% of BM_WebProcessRecord.
void BM_WebCountTake(benchmark::State& state) {
  const std::string record = bench::WebRecord600();
  bench::BenchQueue queue(record);
  queue.Fill();
  std::string taken;
  uint32_t announced = 0;
  for (auto _ : state) {
    if (announced == 0) announced = queue.reader().count();
    if (announced == 0) {
      state.PauseTiming();
      queue.Fill();
      state.ResumeTiming();
      announced = queue.reader().count();
      if (announced == 0) {
        state.SkipWithError("the queue gives no record");
        break;
      }
    }
    benchmark::DoNotOptimize(queue.reader().take(&taken));
    --announced;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WebCountTake);

// The receiver's way since records are taken in batches: one take_batch of
// up to `limit` records (one lock pair and one size check for all of them)
// per batch, the first batch of a pass also telling how many wait; the
// figure is per record. The writer refills the queue outside the timed
// part. Goal: below 10% of BM_WebProcessRecord (with the receiver's limit,
// transport::CQueueReceiver::kBatchRecords).
void BM_WebTakeBatch(benchmark::State& state) {
  const std::string record = bench::WebRecord600();
  const uint32_t limit = static_cast<uint32_t>(state.range(0));
  bench::BenchQueue queue(record);
  queue.Fill();
  QueueBatch batch;
  size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      uint32_t waiting = 0;
      if (queue.reader().take_batch(limit, &batch, &waiting) == 0) {
        state.PauseTiming();
        queue.Fill();
        state.ResumeTiming();
        if (queue.reader().take_batch(limit, &batch, &waiting) == 0) {
          state.SkipWithError("the queue gives no record");
          break;
        }
      }
      next = 0;
    }
    benchmark::DoNotOptimize(batch[next].data());
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WebTakeBatch)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Arg(32);

// The floor under every take: locking and unlocking a queue's lock file
// (Boost.Interprocess file_lock, two fcntl calls).
void BM_QueueLockPair(benchmark::State& state) {
  char pattern[] = "/tmp/web_ratio_lock_XXXXXX";
  const int fd = mkstemp(pattern);
  if (fd < 0) std::abort();
  close(fd);
  {
    boost::interprocess::file_lock lock(pattern);
    for (auto _ : state) {
      lock.lock();
      lock.unlock();
    }
  }
  std::remove(pattern);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueLockPair);

}  // namespace
