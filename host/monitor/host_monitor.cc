/*
 * Counts what the queue receivers report and hands out a copy of the figures on request. OnRecord
 * and OnDropped find the queue by name and add to its counters; SetWaiting overwrites the last
 * seen queue lengths. Take gathers these with the recorder's statistics and whatever the optional
 * callbacks return, while Activity folds the counters into one number for spotting change. The
 * list of queues is fixed by the constructor, so it is read without a lock; only the drop counts
 * need the mutex.
 */
#include "host/monitor/host_monitor.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

namespace host {

namespace {

int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CHostMonitor::CHostMonitor(std::vector<std::string> queue_names, const CEventRecorder* recorder)
    : recorder_(recorder), started_ms_(NowUnixMs()) {
  for (std::string& name : queue_names) {
    // Each queue is held by pointer because its atomics can be neither copied nor moved, which a
    // growing vector would require.
    queues_.push_back(std::make_unique<Queue>());
    queues_.back()->name = std::move(name);
  }
}

size_t CHostMonitor::Find(const char* name) const {
  for (size_t i = 0; i < queues_.size(); ++i)
    if (std::strcmp(queues_[i]->name.c_str(), name) == 0) return i;
  return queues_.size();
}

void CHostMonitor::OnRecord(const char* queue, uint64_t nanoseconds, bool failed) {
  const size_t i = Find(queue);
  // A queue the constructor was not given is ignored.
  if (i == queues_.size()) return;
  Queue* q = queues_[i].get();
  // Relaxed order is enough for independent totals. A concurrent Take may see a record in `taken`
  // before it shows in the buckets.
  q->taken.fetch_add(1, std::memory_order_relaxed);
  if (failed) q->failed.fetch_add(1, std::memory_order_relaxed);
  q->nanoseconds.fetch_add(nanoseconds, std::memory_order_relaxed);
  const double seconds = static_cast<double>(nanoseconds) * 1e-9;
  // Finds the first bound not below the time: 30000 ns is 3e-5 s, passes three bounds and lands in
  // bucket 3 (5e-5). Above 1 s the loop ends at the extra last bucket.
  size_t b = 0;
  while (b < kProcessingBuckets.size() && seconds > kProcessingBuckets[b]) ++b;
  q->buckets[b].fetch_add(1, std::memory_order_relaxed);
}

void CHostMonitor::OnDropped(const char* queue, const char* reason) {
  const size_t i = Find(queue);
  if (i == queues_.size()) return;
  platform::MutexLock lock(&drops_mutex_);
  // The key holds the queue's index, which Take uses directly; a new reason starts from zero.
  ++drops_[{i, reason}];
}

void CHostMonitor::SetWaiting(const std::vector<uint32_t>& waiting) {
  for (size_t i = 0; i < waiting.size() && i < queues_.size(); ++i)
    queues_[i]->waiting.store(waiting[i], std::memory_order_relaxed);
}

uint64_t CHostMonitor::Activity() const {
  // A polynomial hash of the counters in a fixed order.
  uint64_t hash = 0;
  // Multiplying before adding makes the order count: 2 then 0 hashes differently from 0 then 2.
  // The unsigned arithmetic wraps by design of the language.
  const auto mix = [&hash](uint64_t value) { hash = hash * 1099511628211ull + value + 1; };
  for (const auto& q : queues_) {
    mix(q->taken.load(std::memory_order_relaxed));
    mix(q->failed.load(std::memory_order_relaxed));
    mix(q->waiting.load(std::memory_order_relaxed));
  }
  platform::MutexLock lock(&drops_mutex_);
  for (const auto& entry : drops_) mix(entry.second);
  return hash;
}

HostFigures CHostMonitor::Take() const {
  HostFigures figures;
  figures.pid = getpid();
  figures.started_ms = started_ms_;
  for (const auto& q : queues_) {
    QueueFigures f;
    f.name = q->name;
    f.taken = q->taken.load(std::memory_order_relaxed);
    f.failed = q->failed.load(std::memory_order_relaxed);
    f.waiting = q->waiting.load(std::memory_order_relaxed);
    f.seconds = static_cast<double>(q->nanoseconds.load(std::memory_order_relaxed)) * 1e-9;
    for (size_t b = 0; b < f.buckets.size(); ++b)
      f.buckets[b] = q->buckets[b].load(std::memory_order_relaxed);
    // Every queue is added in the order of queues_, which keeps the indexes in drops_ valid for
    // `figures.queues`.
    figures.queues.push_back(std::move(f));
  }
  {
    // The lock ends with this block, so the callbacks below run without drops_mutex_ held.
    platform::MutexLock lock(&drops_mutex_);
    for (const auto& [key, n] : drops_) figures.queues[key.first].dropped[key.second] = n;
  }
  if (recorder_ != nullptr) figures.recorder = recorder_->stats();
  // A callback that was not set leaves the default of -1, "not known".
  if (active_blocks_) figures.active_blocks = active_blocks_();
  if (failed_blocks_) figures.failed_blocks = failed_blocks_();
  if (forwarding_) {
    figures.forwarding = forwarding_();
    // Set after the assignment, which replaces the whole struct, so the callback need not set it.
    figures.forwarding.on = true;
  }
  if (fleet_blocks_) {
    figures.fleet_blocks = fleet_blocks_();
    figures.fleet_blocks.on = true;
  }
  return figures;
}

}  // namespace host
