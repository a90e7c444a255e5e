/*
 * Decides block requests on the caller's thread and carries them out on one applier thread. Handle
 * turns a request into rows under decide_mutex_, then queues them under queue_mutex_; ApplierLoop
 * takes the whole queue, stores it, drops the rows from in_flight_ and passes the active ones to
 * Apply. Between decision and storage a block is known only from in_flight_, so overlap checks
 * look there as well as in the store. Where both mutexes are needed, decide_mutex_ is taken first.
 * Start launches the applier, and Stop lets it drain the queue before joining it.
 */
#include "host/enforcement/block_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "host/enforcement/ip_control_request.h"

namespace host {
namespace enforcement {

namespace {

void Append(std::string* list, const std::string& item) {
  if (!list->empty()) *list += "; ";
  *list += item;
}

}  // namespace

int64_t CBlockManager::WallClock() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

CBlockManager::CBlockManager(IFirewall* firewall, CBlockStore* store, CAllowlist allowlist,
                             BanPolicy policy, Clock clock)
    : firewall_(firewall),
      store_(store),
      clock_(std::move(clock)),
      allowlist_(std::move(allowlist)),
      policy_(policy) {}

CBlockManager::~CBlockManager() { Stop(false); }

bool CBlockManager::Start(std::string* error) {
  const int64_t now = clock_();
  std::string why;
  // Expire first, with the same `now` as the read below: what Active returns then has until > now,
  // so every timeout passed to Prepare is at least one second.
  if (store_->ExpireDue(now, &why) < 0) {
    *error = "cannot read the blocks table: " + why;
    return false;
  }
  std::vector<BlockRow> active;
  if (!store_->Active(now, &active, &why)) {
    *error = "cannot read the blocks table: " + why;
    return false;
  }
  std::vector<FirewallElement> elements;
  for (const BlockRow& row : active) elements.push_back({row.range, row.until - now, 0});
  if (!firewall_->Prepare(elements, &why)) {
    // Stored blocks the kernel refuses together (a row edited into an
    // overlap) must not keep the table from being made: set it up empty and
    // let the applier find the refused ones.
    if (elements.empty() || !firewall_->Prepare({}, error)) {
      if (elements.empty()) *error = why;
      return false;
    }
    std::vector<Pending> later;
    for (const BlockRow& row : active) later.push_back({row.id, row.range, row.until});
    Apply(later);
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stopping_ = false;
  }
  applier_ = std::thread(&CBlockManager::ApplierLoop, this);
  return true;
}

Decision CBlockManager::Handle(const std::string& request,
                               const std::function<int64_t(const Decision&)>& record) {
  platform::MutexLock lock(&decide_mutex_);
  const int64_t now = clock_();
  Decision decision;
  std::vector<RequestEntry> entries;
  std::string error;
  if (!ParseIpControlRequest(request, &entries, &error)) {
    decision.reason = error;
    record(decision);
    return decision;
  }
  if (entries.empty()) decision.reason = "request lists no address";
  std::vector<BlockRow> rows;
  bool all_blocked = !entries.empty();
  for (const RequestEntry& entry : entries) {
    // An entry without a usable address yields no row; allowlisted and overlapping ones do, with
    // until set to now so that they do not count as running.
    if (!entry.error.empty()) {
      Append(&decision.reason, entry.given + ": " + entry.error);
      all_blocked = false;
      continue;
    }
    BlockRow row;
    row.range = entry.range;
    row.since = now;
    row.remark = entry.remark;
    // The clamp to INT64_MAX / 4 keeps the unsigned timeout from turning negative in the cast; the
    // policy's cap then applies.
    int64_t duration =
        entry.timeout_s == 0
            ? policy_.ban_time_s
            : static_cast<int64_t>(std::min<uint64_t>(entry.timeout_s, INT64_MAX / 4));
    duration = std::min(duration, policy_.max_ban_time_s);
    if (policy_.factor != 1) {
      int64_t previous = 0;
      if (store_->LastDuration(entry.range, now - policy_.recidive_window_s, &previous, &error) &&
          previous > 0) {
        // Capped while still a double, since casting a value beyond int64_t is undefined. With
        // factor 1.5 a previous block of 5 s gives ceil(7.5) = 8 s; a longer requested duration
        // stays.
        const double longer = std::ceil(static_cast<double>(previous) * policy_.factor);
        const double capped = std::min(longer, static_cast<double>(policy_.max_ban_time_s));
        duration = std::max(duration, static_cast<int64_t>(capped));
      }
    }
    // A zero duration would give until == now, which the store already treats as over.
    duration = std::max<int64_t>(duration, 1);
    row.duration = duration;
    row.until = now + duration;

    const std::string allowed = allowlist_.Find(entry.range);
    if (!allowed.empty()) {
      row.state = "allowlisted";
      row.reason = allowed;
      row.until = now;
      Append(&decision.reason, entry.range.ToText() + ": allowlisted (" + allowed + ")");
      all_blocked = false;
      rows.push_back(row);
      continue;
    }
    // The kernel keeps no two overlapping elements in an interval set: the
    // same range is renewed, anything else that overlaps is refused.
    // In flight first: a block leaves that list only after it is stored, so
    // one of the two looks finds it.
    std::vector<BlockRow> overlapping;
    InFlightOverlapping(entry.range, &overlapping);
    std::vector<BlockRow> stored;
    if (!store_->ActiveOverlapping(entry.range, now, &stored, &error)) {
      Append(&decision.reason, entry.range.ToText() + ": " + error);
      all_blocked = false;
      continue;
    }
    overlapping.insert(overlapping.end(), stored.begin(), stored.end());
    for (const BlockRow& r : rows)  // earlier entries of this request
      if (r.state == "active" && r.range.Overlaps(entry.range)) overlapping.push_back(r);
    bool refused = false;
    for (const BlockRow& other : overlapping) {
      if (other.range.begin == entry.range.begin && other.range.end == entry.range.end) {
        // A renewal never shortens a block: at now = 1000, a 600 s request against a block ending
        // at 4600 keeps 4600, and the duration becomes 3600.
        row.until = std::max(row.until, other.until);
        row.duration = row.until - now;
        continue;
      }
      row.state = "failed";
      row.reason = "overlaps the active block " + other.range.ToText();
      Append(&decision.reason, entry.range.ToText() + ": " + row.reason);
      refused = true;
      break;
    }
    if (refused) {
      all_blocked = false;
      row.until = now;
      rows.push_back(row);
      continue;
    }
    row.state = "active";
    if (!decision.elements.empty()) decision.elements += ", ";
    decision.elements += entry.range.ToText() + " timeout " + std::to_string(row.until - now) + "s";
    decision.expires = std::max(decision.expires, row.until);
    rows.push_back(row);
  }
  decision.success = all_blocked;
  const int64_t seq = record(decision);
  if (rows.empty()) return decision;

  // Stored and applied by the applier: the caller never waits for the
  // database's write lock or the kernel.
  std::lock_guard<std::mutex> queue_lock(queue_mutex_);
  // The applier empties the queue in one go under this mutex, so only the step from empty to
  // non-empty needs a wake-up.
  const bool was_empty = queue_.empty();
  for (BlockRow& row : rows) {
    row.source_seq = seq;
    if (row.state == "active") {
      // Equal ranges share a map entry; count keeps it until the last queued row of that range has
      // been through Insert, so that storing an older block does not hide its renewal.
      InFlight& f = in_flight_[row.range.begin];
      f.end = row.range.end;
      f.until = std::max(f.until, row.until);
      ++f.count;
    }
    ++queued_total_;
    queue_.push_back(std::move(row));
  }
  if (was_empty) wake_.notify_one();
  return decision;
}

void CBlockManager::InFlightOverlapping(const IpRange& range, std::vector<BlockRow>* out) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  // In-flight ranges never overlap but for equal ones (which share a key):
  // the one that begins at or before `range` and those that begin inside it.
  auto it = in_flight_.upper_bound(range.begin);
  if (it != in_flight_.begin()) --it;
  for (; it != in_flight_.end() && it->first <= range.end; ++it) {
    BlockRow row;
    row.range = IpRange{it->first, it->second.end};
    row.until = it->second.until;
    if (row.range.Overlaps(range)) out->push_back(row);
  }
}

void CBlockManager::WaitApplied() {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  // Fixed at entry, so blocks queued later do not prolong the wait. The joinable test ends it when
  // Stop has joined the applier.
  const uint64_t target = queued_total_;
  applied_.wait(lock, [&] { return applied_total_ >= target || !applier_.joinable(); });
}

int64_t CBlockManager::Sweep() {
  std::string error;
  const int64_t n = store_->ExpireDue(clock_(), &error);
  if (n < 0) Report("store", "cannot mark expired blocks: " + error);
  return n;
}

void CBlockManager::SetAllowlist(CAllowlist allowlist) {
  platform::MutexLock lock(&decide_mutex_);
  allowlist_ = std::move(allowlist);
}

void CBlockManager::SetPolicy(BanPolicy policy) {
  platform::MutexLock lock(&decide_mutex_);
  policy_ = policy;
}

void CBlockManager::Stop(bool delete_table) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Makes a second Stop, such as the destructor's, do nothing; only the call that joins the
    // applier can delete the table.
    if (!applier_.joinable()) return;
    stopping_ = true;
    wake_.notify_one();
  }
  applier_.join();
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    applied_.notify_all();
  }
  std::string error;
  if (delete_table && !firewall_->DeleteTable(&error))
    Report("kernel", "cannot delete the kernel table: " + error);
}

CBlockManager::Stats CBlockManager::stats() const {
  Stats s;
  s.applied = applied_count_.load();
  s.failed = failed_count_.load();
  s.batches = batches_.load();
  return s;
}

void CBlockManager::ApplierLoop() {
  int64_t last_sweep = 0;
  for (;;) {
    std::vector<BlockRow> rows;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      // The one-second timeout lets the loop reach the sweep without new blocks.
      wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_ || !queue_.empty(); });
      // Stopping alone is not enough to leave: queued rows are stored and applied first.
      if (queue_.empty() && stopping_) return;
      rows.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
    }
    if (!rows.empty()) {
      std::string error;
      // One transaction for the whole batch; a failed write is reported and
      // the blocks still go to the kernel (they must take effect).
      if (!store_->Insert(&rows, &error)) Report("store", "cannot store blocks: " + error);
      std::vector<Pending> batch;
      for (const BlockRow& row : rows)
        if (row.state == "active") batch.push_back({row.id, row.range, row.until});
      {
        // Stored: the store's reads see them from now on.
        std::lock_guard<std::mutex> lock(queue_mutex_);
        for (const Pending& p : batch) {
          auto f = in_flight_.find(p.range.begin);
          if (f != in_flight_.end() && --f->second.count == 0) in_flight_.erase(f);
        }
      }
      if (!batch.empty()) Apply(batch);
      std::lock_guard<std::mutex> lock(queue_mutex_);
      // Counted after Apply, refused rows included, which is what WaitApplied compares with its
      // target.
      applied_total_ += rows.size();
      applied_.notify_all();
    }
    const int64_t now = clock_();
    if (now != last_sweep) {
      last_sweep = now;
      Sweep();
    }
  }
}

// Needs a non-empty `items`, as both callers ensure. A refused batch is halved recursively: with
// one bad block among 8 it makes 1 + 2 + 2 + 2 = 7 calls, adding 7 to batches, 7 to applied and 1
// to failed.
void CBlockManager::Apply(const std::vector<Pending>& items) {
  const int64_t now = clock_();
  std::vector<FirewallElement> elements;
  // The time spent queued has shortened what is left; a block that ran out meanwhile still gets
  // one second instead of a zero or negative timeout.
  for (const Pending& p : items)
    elements.push_back({p.range, std::max<int64_t>(1, p.until - now), 0});
  std::string error;
  batches_.fetch_add(1);
  if (firewall_->Add(elements, &error)) {
    applied_count_.fetch_add(items.size());
    return;
  }
  if (items.size() > 1) {
    const size_t half = items.size() / 2;
    Apply(std::vector<Pending>(items.begin(), items.begin() + half));
    Apply(std::vector<Pending>(items.begin() + half, items.end()));
    return;
  }
  failed_count_.fetch_add(1);
  std::string why;
  store_->SetState({items[0].id}, "failed", error, now, &why);
  Report("kernel", "the kernel refused the block of " + items[0].range.ToText() + ": " + error);
}

void CBlockManager::Report(const char* kind, const std::string& what) {
  // Passed through %s so that a percent sign in the text is not read as a format.
  report_.Log(service::LogLevel::kError, kind, "enforcement: %s", what.c_str());
}

}  // namespace enforcement
}  // namespace host
