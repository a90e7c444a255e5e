/*
 * Decides which address ranges to block and keeps the firewall and the stored blocks in step with
 * those decisions. Handle and Block judge requests under decide_mutex_, note accepted ranges in
 * in_flight_ and queue the rows. One applier thread pushes each batch to the kernel, then stores
 * it, and between batches repairs the kernel table, retries refused blocks and sweeps out expired
 * ones. kernel_mutex_ guards active_ and retry_; queue_mutex_ guards the queue and in_flight_ and
 * is taken last, while decide_mutex_ and kernel_mutex_ are not held together here. Start must
 * succeed before queued rows are applied.
 */
#include "host/enforcement/block_manager.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "host/enforcement/ip_control_request.h"

namespace host {
namespace enforcement {

namespace {

using service::LogLevel;

void Append(std::string* list, const std::string& item) {
  if (!list->empty()) *list += "; ";
  *list += item;
}

// The number of addresses of `range` minus one, saturated at 2^127.
unsigned __int128 Span(const IpRange& range) {
  // An IPv4 address uses only the first 4 bytes. The result is one less than the number of
  // addresses: 0 for a single address, 255 for a /24.
  const int bytes = range.begin.family == 4 ? 4 : 16;
  unsigned __int128 b = 0, e = 0;
  for (int i = 0; i < bytes; ++i) {
    b = (b << 8) | range.begin.bytes[i];
    e = (e << 8) | range.end.bytes[i];
  }
  return e - b;
}

std::string ReasonOf(const std::string& remark) {
  return remark.empty() ? "block request of the module" : remark;
}

void LogBan(const IpRange& range, int64_t seconds, const std::string& remark, int64_t seq,
            const char* after) {
  const std::string address = range.ToText(), reason = ReasonOf(remark);
  const std::string event = seq != 0 ? "; event " + std::to_string(seq) : "";
  service::LogWithFields(
      LogLevel::kNotice,
      {{"ADDRESS", address}, {"REASON", reason}, {"SECONDS", std::to_string(seconds)}},
      "ban %s for %lld s (%s%s)%s", address.c_str(), static_cast<long long>(seconds),
      reason.c_str(), event.c_str(), after);
}

void LogUnban(const IpRange& range, const std::string& reason) {
  const std::string address = range.ToText();
  service::LogWithFields(LogLevel::kNotice, {{"ADDRESS", address}, {"REASON", reason}},
                         "unban %s (%s)", address.c_str(), reason.c_str());
}

}  // namespace

// Returns the reason a range may not be blocked, or "" when it may, with `*state` set to the state
// the row should be stored under. The allowlist comes first and holds even when wide blocks are
// allowed. Decide asks it for new blocks and Restorable for stored ones.
std::string Refusal(const CAllowlist& allowlist, const BanPolicy& policy, const IpRange& range,
                    int64_t seconds, bool restoring, std::string* state) {
  const std::string allowed = allowlist.Find(range);
  if (!allowed.empty()) {
    *state = "allowlisted";
    return "allowlisted (" + allowed + ")";
  }
  *state = "refused";
  if (!policy.allow_wide_blocks) {
    const bool v4 = range.begin.family == 4;
    const int widest = v4 ? kWidestIpv4Prefix : kWidestIpv6Prefix;
    const unsigned __int128 limit =
        (static_cast<unsigned __int128>(1) << ((v4 ? 32 : 128) - widest));
    // Span is one short of the address count, so a range of exactly the widest prefix passes. Were
    // that prefix a /16, the limit would be 65536: a /16 has span 65535 and passes, a /15 has
    // 131071 and is refused.
    if (Span(range) >= limit)
      return std::string("wider than a /") + std::to_string(widest) +
             " (--allow-wide-blocks allows it)";
  }
  // Only stored blocks can exceed the limit here, after the policy was tightened; Decide has
  // already capped the duration of a new one.
  if (restoring && seconds > policy.max_ban_time_s)
    return std::to_string(seconds) + " s left, longer than --max-ban-time " +
           std::to_string(policy.max_ban_time_s) + " s";
  state->clear();
  return "";
}

// Block times are wall-clock seconds because they are stored and must keep their meaning across
// restarts. Retry pauses and the applier's check interval use the steady clock instead.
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

// Splits the stored active blocks into those the given allowlist and policy still permit, which it
// returns, and those they do not, which go to `refused` and are marked so in the store. A failed
// read is reported and returns an empty list, so Start then restores nothing and Recheck lifts
// nothing.
std::vector<BlockRow> CBlockManager::Restorable(int64_t now, const CAllowlist& allowlist,
                                                const BanPolicy& policy,
                                                std::vector<BlockRow>* refused) {
  std::vector<BlockRow> rows, kept;
  std::vector<int64_t> unreadable;
  std::string why;
  if (!store_->Active(now, &rows, &why, &unreadable)) {
    Report("store", "cannot read the blocks table: " + why);
    return kept;
  }
  if (!unreadable.empty()) {
    store_->SetState(unreadable, "refused", "not restored: its addresses do not parse", now, &why);
    service::Log(LogLevel::kWarning, "not restoring %zu stored block(s): addresses do not parse",
                 unreadable.size());
  }
  for (BlockRow& row : rows) {
    std::string state;
    // The time left is judged, not the original length: with a maximum of 3600 s, a two-hour block
    // is refused at 7000 s left but kept at 3000 s left.
    const std::string reason = Refusal(allowlist, policy, row.range, row.until - now, true, &state);
    if (reason.empty()) {
      kept.push_back(std::move(row));
      continue;
    }
    store_->SetState({row.id}, state, "not restored: " + reason, now, &why);
    service::LogWithFields(
        LogLevel::kWarning, {{"ADDRESS", row.range.ToText()}, {"REASON", reason}},
        "not restoring the block of %s: %s", row.range.ToText().c_str(), reason.c_str());
    row.state = state;
    row.reason = reason;
    refused->push_back(std::move(row));
  }
  return kept;
}

// Brings the kernel table in line with the stored blocks, then starts the applier. Until
// applier_running_ is set at the end, WaitApplied does not wait. On false no thread was started.
bool CBlockManager::Start(std::string* error) {
  const int64_t now = clock_();
  std::string why;
  if (store_->ExpireDue(now, &why) < 0) {
    *error = "cannot read the blocks table: " + why;
    return false;
  }
  CAllowlist allowlist;
  BanPolicy policy;
  {
    // Copied so that decide_mutex_ is released before kernel_mutex_ is taken; decisions then never
    // wait for work on the kernel.
    platform::MutexLock lock(&decide_mutex_);
    allowlist = allowlist_;
    policy = policy_;
  }
  platform::MutexLock kernel(&kernel_mutex_);
  std::vector<BlockRow> refused;
  const std::vector<BlockRow> active = Restorable(now, allowlist, policy, &refused);
  std::vector<FirewallElement> elements;
  for (const BlockRow& row : active) elements.push_back({row.range, row.until - now, 0});
  active_.clear();
  if (firewall_->Prepare(elements, &why)) {
    for (const BlockRow& row : active)
      active_[row.range.begin] = ActiveBlock{row.range.end, row.id, row.until, row.since};
  } else {
    // Stored blocks the kernel refuses together (a row edited into an
    // overlap) must not keep the table from being made: set it up empty and
    // let the applier find the refused ones.
    if (elements.empty() || !firewall_->Prepare({}, error)) {
      if (elements.empty()) *error = why;
      return false;
    }
    std::vector<Pending> later;
    for (const BlockRow& row : active)
      later.push_back({row.id, row.range, row.until, row.source_seq, row.remark});
    Apply(later);
  }
  active_count_ = active_.size();
  {
    platform::MutexLock lock(&queue_mutex_);
    in_flight_.clear();
    // Seeded with every restored block, even one the kernel has just refused: it is being retried,
    // so new decisions must still treat its range as taken.
    for (const BlockRow& row : active)
      in_flight_[row.range.begin] = InFlight{row.range.end, row.until};
  }
  if (!active.empty() || !refused.empty())
    service::Log(LogLevel::kNotice, "restored %zu stored block(s), refused %zu", active.size(),
                 refused.size());
  {
    platform::MutexLock lock(&queue_mutex_);
    stopping_ = false;
  }
  applier_ = std::thread(&CBlockManager::ApplierLoop, this);
  {
    platform::MutexLock lock(&queue_mutex_);
    applier_running_ = true;
  }
  return true;
}

// Turns one requested range into a row that is "active" or carries the reason it is not, without
// touching the kernel. It settles the range, then the duration, then checks both, then looks for
// overlaps. The caller holds decide_mutex_ and must pass the row to Enqueue for the decision to
// take effect.
BlockRow CBlockManager::Decide(const IpRange& requested, uint64_t timeout_s,
                               const std::string& remark, int64_t now,
                               const std::vector<BlockRow>& earlier, std::string* why) {
  std::string error;
  BlockRow row;
  row.range = requested;
  row.since = now;
  row.remark = remark;
  // A timeout of 0 means the policy's default. The clamp keeps a huge unsigned timeout from
  // turning negative in the cast.
  int64_t duration = timeout_s == 0
                         ? policy_.ban_time_s
                         : static_cast<int64_t>(std::min<uint64_t>(timeout_s, INT64_MAX / 4));
  duration = std::min(duration, policy_.max_ban_time_s);
  // An IPv6 attacker has a whole prefix to rotate through: block the
  // prefix when it may be blocked as a whole, else the address alone.
  if (requested.Single() && requested.begin.family == 6 && policy_.ipv6_block_prefix < 128 &&
      policy_.ipv6_block_prefix >= kWidestIpv6Prefix) {
    IpRange wide;
    std::string state;
    if (ParseCidr(requested.begin.ToText() + "/" + std::to_string(policy_.ipv6_block_prefix), &wide,
                  &error) &&
        Refusal(allowlist_, policy_, wide, duration, false, &state).empty())
      row.range = wide;
  }
  if (policy_.factor != 1) {
    int64_t previous = 0;
    if (store_->LastDuration(row.range, now - policy_.recidive_window_s, &previous, &error) &&
        previous > 0) {
      // A repeat block grows from the previous length: 600 s with factor 2 gives 1200 s, cut to
      // the maximum. The max below means the growth can lengthen the duration already chosen but
      // not shorten it.
      const double longer = std::ceil(static_cast<double>(previous) * policy_.factor);
      const double capped = std::min(longer, static_cast<double>(policy_.max_ban_time_s));
      duration = std::max(duration, static_cast<int64_t>(capped));
    }
  }
  // Keeps an accepted block's end after `now`, even when the policy gives a duration of 0.
  duration = std::max<int64_t>(duration, 1);
  row.duration = duration;
  row.until = now + duration;

  const std::string refusal = Refusal(allowlist_, policy_, row.range, duration, false, &row.state);
  if (!refusal.empty()) {
    row.reason = refusal;
    row.until = now;
    *why = row.range.ToText() + ": " + refusal;
    return row;
  }
  // The kernel keeps no two overlapping elements in an interval set: the
  // same range is renewed, anything else that overlaps is refused. The
  // blocks decided so far are in memory (no read of the record per
  // request).
  std::vector<BlockRow> overlapping;
  InFlightOverlapping(row.range, now, &overlapping);
  // The rows of this request reach in_flight_ only in Enqueue, after the last entry is decided, so
  // they must be compared separately.
  for (const BlockRow& r : earlier)  // earlier entries of this request
    if (r.state == "active" && r.range.Overlaps(row.range)) overlapping.push_back(r);
  for (const BlockRow& other : overlapping) {
    if (other.range.begin == row.range.begin && other.range.end == row.range.end) {
      // A renewal never shortens a block. At now = 1000, a 300 s request on a range blocked until
      // 1600 keeps 1600, and its duration becomes 600 s.
      row.until = std::max(row.until, other.until);
      row.duration = row.until - now;
      continue;
    }
    row.state = "failed";
    row.reason = "overlaps the active block " + other.range.ToText();
    row.until = now;
    *why = row.range.ToText() + ": " + row.reason;
    return row;
  }
  row.state = "active";
  why->clear();
  return row;
}

// Takes over the rows, refused ones included, since those are stored too. Only active rows enter
// in_flight_, and they do so before decide_mutex_ is released by the caller, so the next decision
// already sees them.
void CBlockManager::Enqueue(std::vector<BlockRow>* rows, int64_t seq) {
  // Stored and applied by the applier: the caller never waits for the
  // database's write lock or the kernel.
  platform::MutexLock queue_lock(&queue_mutex_);
  const bool was_empty = queue_.empty();
  for (BlockRow& row : *rows) {
    if (row.source_seq == 0) row.source_seq = seq;
    if (row.state == "active") {
      InFlight& f = in_flight_[row.range.begin];
      f.end = row.range.end;
      f.until = std::max(f.until, row.until);
    }
    ++queued_total_;
    queue_.push_back(std::move(row));
  }
  // The applier empties the queue in one go, so a queue that was not empty has already had its
  // wake-up.
  if (was_empty) wake_.NotifyOne();
}

// Decides every entry of a request, records the decision, then queues the rows. Success requires
// that every entry was blocked, but in a mixed request the accepted entries are still enforced.
// `record` runs under decide_mutex_, so it must not call back into a method that takes that lock.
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
    if (!entry.error.empty()) {
      Append(&decision.reason, entry.given + ": " + entry.error);
      all_blocked = false;
      continue;
    }
    std::string why;
    BlockRow row = Decide(entry.range, entry.timeout_s, entry.remark, now, rows, &why);
    if (row.state != "active") {
      Append(&decision.reason, why);
      all_blocked = false;
      // A row for every decision but a failed read of the record.
      if (!row.reason.empty()) rows.push_back(std::move(row));
      continue;
    }
    if (!decision.elements.empty()) decision.elements += ", ";
    decision.elements += row.range.ToText() + " timeout " + std::to_string(row.until - now) + "s";
    decision.expires = std::max(decision.expires, row.until);
    rows.push_back(std::move(row));
  }
  decision.success = all_blocked;
  // Recorded before queuing because the returned number becomes the source_seq of the rows.
  const int64_t seq = record(decision);
  if (!rows.empty()) Enqueue(&rows, seq);
  return decision;
}

// The single-range counterpart of Handle. Negative seconds count as 0 and so get the policy's ban
// time. The row is queued whatever the outcome, and `until` is 0 unless the block was accepted.
BlockOutcome CBlockManager::Block(const BlockOrder& order) {
  platform::MutexLock lock(&decide_mutex_);
  const int64_t now = clock_();
  std::string remark = order.reason;
  if (!order.origin.empty())
    remark += (remark.empty() ? "" : "; ") + std::string("by ") + order.origin;
  std::string why;
  std::vector<BlockRow> rows = {Decide(order.range,
                                       static_cast<uint64_t>(std::max<int64_t>(0, order.seconds)),
                                       remark, now, {}, &why)};
  BlockOutcome outcome;
  outcome.state = rows[0].state;
  outcome.reason = rows[0].reason;
  outcome.range = rows[0].range;
  outcome.until = rows[0].state == "active" ? rows[0].until : 0;
  rows[0].source_seq = order.source_seq;
  Enqueue(&rows, order.source_seq);
  return outcome;
}

void CBlockManager::InFlightOverlapping(const IpRange& range, int64_t now,
                                        std::vector<BlockRow>* out) {
  platform::MutexLock lock(&queue_mutex_);
  // In-flight ranges never overlap but for equal ones (which share a key):
  // the one that begins at or before `range` and those that begin inside it.
  auto it = in_flight_.upper_bound(range.begin);
  if (it != in_flight_.begin()) --it;
  for (; it != in_flight_.end() && it->first <= range.end; ++it) {
    BlockRow row;
    row.range = IpRange{it->first, it->second.end};
    row.until = it->second.until;
    if (row.until > now && row.range.Overlaps(range)) out->push_back(row);
  }
}

void CBlockManager::Forget(const IpRange& range) {
  platform::MutexLock lock(&queue_mutex_);
  auto it = in_flight_.find(range.begin);
  // The end must match too, so that a different range with the same first address is left alone.
  if (it != in_flight_.end() && it->second.end == range.end) in_flight_.erase(it);
}

// Waits for the rows queued up to now; later arrivals do not prolong it. Callers must not hold
// kernel_mutex_, which the applier needs to finish a batch, nor be the applier itself.
void CBlockManager::WaitApplied() {
  platform::MutexLock lock(&queue_mutex_);
  const uint64_t target = queued_total_;
  while (applied_total_ < target && applier_running_) applied_.Wait(&queue_mutex_);
}

// Drops what has run out from memory and marks it in the store, returning the store's count or a
// negative number on failure. No Remove goes to the firewall, because each element was added with
// its remaining seconds.
int64_t CBlockManager::Sweep() {
  const int64_t now = clock_();
  bool due = now >= next_full_sweep_;
  {
    platform::MutexLock kernel(&kernel_mutex_);
    for (auto it = active_.begin(); it != active_.end();) {
      if (it->second.until > now) {
        ++it;
        continue;
      }
      const IpRange range{it->first, it->second.end};
      const std::string address = range.ToText();
      const int64_t lasted = it->second.until - it->second.since;
      service::LogWithFields(
          LogLevel::kNotice, {{"ADDRESS", address}, {"SECONDS", std::to_string(lasted)}},
          "expire %s (its %lld s are over)", address.c_str(), static_cast<long long>(lasted));
      it = active_.erase(it);
      due = true;
    }
    active_count_ = active_.size();
    for (auto it = retry_.begin(); it != retry_.end();)
      it = it->second.pending.until <= now ? retry_.erase(it) : std::next(it);
    failing_ = retry_.size();
  }
  {
    platform::MutexLock lock(&queue_mutex_);
    for (auto it = in_flight_.begin(); it != in_flight_.end();) {
      if (it->second.until > now) {
        ++it;
        continue;
      }
      it = in_flight_.erase(it);
      due = true;
    }
  }
  // The record is written only when a block ran out (or once a minute for
  // rows the host does not hold in memory): an idle host writes nothing.
  if (!due) return 0;
  next_full_sweep_ = now + 60;
  std::string error;
  const int64_t n = store_->ExpireDue(now, &error);
  if (n < 0) Report("store", "cannot mark expired blocks: " + error);
  return n;
}

// Affects decisions made from now on. Blocks already in force stay until Recheck judges them
// against the new list; the same holds for SetPolicy.
void CBlockManager::SetAllowlist(CAllowlist allowlist) {
  platform::MutexLock lock(&decide_mutex_);
  allowlist_ = std::move(allowlist);
}

void CBlockManager::SetPolicy(BanPolicy policy) {
  platform::MutexLock lock(&decide_mutex_);
  policy_ = policy;
}

// The applier tests the flags under queue_mutex_. Taking that lock after setting one means the
// applier either sees the flag before it sleeps or is already waiting when the notification comes.
void CBlockManager::RequestCheck(bool elements) {
  (elements ? check_elements_ : check_structure_) = true;
  platform::MutexLock lock(&queue_mutex_);
  wake_.NotifyOne();
}

// Lifts every stored active block that overlaps `range`, not just an equal one. Returns the number
// of rows lifted, 0 when there was none, or -1 with `*error` set.
int64_t CBlockManager::Lift(const IpRange& range, const std::string& reason, std::string* error) {
  WaitApplied();  // blocks decided before the lift are lifted too
  const int64_t now = clock_();
  platform::MutexLock kernel(&kernel_mutex_);
  std::vector<BlockRow> rows;
  if (!store_->ActiveOverlapping(range, now, &rows, error)) return -1;
  if (rows.empty()) return 0;
  std::vector<int64_t> ids;
  std::vector<FirewallElement> elements;
  // Renewals leave several rows for one range. The set lets the kernel get one element per range,
  // and erasing from it below makes the log name each range once.
  std::set<std::string> seen;
  // By the record, not by memory: a block another process put in (the
  // `block` command while the host runs) is in the kernel too.
  for (const BlockRow& row : rows) {
    ids.push_back(row.id);
    retry_.erase(row.id);
    if (seen.insert(row.range.ToText()).second) elements.push_back({row.range, 0, 0});
  }
  std::string kernel_error;
  // The record and the kernel change together: the rows stay active when
  // the kernel refuses.
  const bool ok = store_->SetStateAndThen(
      ids, "removed", reason, now,
      // Run inside SetStateAndThen, on this thread: the lock is held.
      [&]() REQUIRES(kernel_mutex_) {
        if (firewall_->Remove(elements, &kernel_error)) return true;
        // One of them ran out meanwhile: take the others out one by one.
        for (const FirewallElement& e : elements) {
          std::string why;
          firewall_->Remove({e}, &why);
        }
        return true;
      },
      error);
  if (!ok) return -1;
  for (const BlockRow& row : rows) {
    Forget(row.range);
    active_.erase(row.range.begin);
    if (seen.erase(row.range.ToText()) != 0) LogUnban(row.range, reason);
  }
  active_count_ = active_.size();
  failing_ = retry_.size();
  return static_cast<int64_t>(rows.size());
}

// Applies the current allowlist and policy to blocks already in force. Restorable is called for
// its `refused` list and its marks in the store; the rows it would keep need no action. Returns
// how many blocks were taken out of active_.
int64_t CBlockManager::Recheck(const std::string& occasion) {
  WaitApplied();
  CAllowlist allowlist;
  BanPolicy policy;
  {
    platform::MutexLock lock(&decide_mutex_);
    allowlist = allowlist_;
    policy = policy_;
  }
  const int64_t now = clock_();
  platform::MutexLock kernel(&kernel_mutex_);
  std::vector<BlockRow> refused;
  Restorable(now, allowlist, policy, &refused);
  int64_t removed = 0;
  for (const BlockRow& row : refused) {
    retry_.erase(row.id);
    Forget(row.range);
    auto it = active_.find(row.range.begin);
    if (it == active_.end()) continue;
    std::string error;
    if (!firewall_->Remove({{row.range, 0, 0}}, &error))
      Report("kernel", "cannot remove the block of " + row.range.ToText() + ": " + error);
    active_.erase(it);
    ++removed;
    LogUnban(row.range, row.reason + " " + occasion);
  }
  active_count_ = active_.size();
  failing_ = retry_.size();
  return removed;
}

// Lets the applier finish the queue, then joins it and releases anyone in WaitApplied. The join
// happens without queue_mutex_, which the applier needs to finish. When no applier is running it
// returns at once, without touching the table.
void CBlockManager::Stop(bool delete_table) {
  {
    platform::MutexLock lock(&queue_mutex_);
    if (!applier_.joinable()) return;
    stopping_ = true;
    wake_.NotifyOne();
  }
  applier_.join();
  {
    platform::MutexLock lock(&queue_mutex_);
    applier_running_ = false;
    applied_.NotifyAll();
  }
  std::string error;
  platform::MutexLock kernel(&kernel_mutex_);
  if (delete_table && !firewall_->DeleteTable(&error))
    Report("kernel", "cannot delete the kernel table: " + error);
}

// Reads atomics without kernel_mutex_, so it does not wait for kernel work, but the figures may
// stem from slightly different moments.
CBlockManager::Stats CBlockManager::stats() const {
  Stats s;
  s.applied = applied_count_.load();
  s.failed = failed_count_.load();
  s.batches = batches_.load();
  s.failing = failing_.load();
  s.repairs = repairs_.load();
  s.active = active_count_.load();
  return s;
}

// Each round takes the whole queue, applies and stores it, then does the upkeep. next_check starts
// at the current time, so the first round checks the kernel without delay.
void CBlockManager::ApplierLoop() {
  auto next_check = std::chrono::steady_clock::now();
  int64_t last_sweep = 0;
  for (;;) {
    std::vector<BlockRow> rows;
    {
      platform::MutexLock lock(&queue_mutex_);
      while (!stopping_ && queue_.empty() && !check_structure_ && !check_elements_) {
        if (!wake_.WaitUntil(&queue_mutex_, next_check)) break;
      }
      // Stopping ends the loop only once the queue is empty, so rows decided before Stop are still
      // applied and stored.
      if (queue_.empty() && stopping_) return;
      rows.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
      queue_.clear();
    }
    if (!rows.empty()) {
      // The kernel first: a block takes effect without waiting for the
      // database's write lock, and its row is stored with the kernel's
      // answer ("failed" with the reason when it refused).
      std::vector<Pending> batch;
      std::vector<size_t> row_of;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].state != "active") continue;
        batch.push_back({0, rows[i].range, rows[i].until, rows[i].source_seq, rows[i].remark});
        // Refused rows are stored but not pushed, so positions differ: for active, refused,
        // active, row_of is {0, 2}.
        row_of.push_back(i);
      }
      const int64_t now = clock_();
      std::vector<std::string> errors(batch.size());
      if (!batch.empty()) {
        platform::MutexLock kernel(&kernel_mutex_);
        Push(batch, 0, batch.size(), now, &errors);
      }
      for (size_t j = 0; j < batch.size(); ++j) {
        if (errors[j].empty()) continue;
        rows[row_of[j]].state = "failed";
        rows[row_of[j]].reason = errors[j];
      }
      std::string error;
      // One transaction for the whole batch; a failed write is reported
      // (the blocks are in the kernel all the same).
      if (!store_->Insert(&rows, &error)) Report("store", "cannot store blocks: " + error);
      // The ids exist only after Insert, and Settle needs them because retry_ is keyed by row id.
      // That is why Push and Settle are called separately here instead of through Apply.
      for (size_t j = 0; j < batch.size(); ++j) batch[j].id = rows[row_of[j]].id;
      if (!batch.empty()) {
        platform::MutexLock kernel(&kernel_mutex_);
        Settle(batch, errors, now, false, true);
      }
      platform::MutexLock lock(&queue_mutex_);
      // Counts every row, refused ones too, just as Enqueue counted them; otherwise WaitApplied
      // would not reach its target.
      applied_total_ += rows.size();
      applied_.NotifyAll();
    }
    const auto steady = std::chrono::steady_clock::now();
    // Taken into a variable first so the flag is cleared even when the condition below is decided
    // by another term.
    const bool elements = check_elements_.exchange(false);
    if (check_structure_.exchange(false) || elements || steady >= next_check) {
      next_check = steady + std::chrono::seconds(1);
      KeepKernelTrue(elements);
    }
    RetryDue();
    const int64_t now = clock_();
    // At most one sweep per clock second, however often the loop is woken. Testing for a
    // difference keeps sweeps going when the clock is set back.
    if (now != last_sweep) {
      last_sweep = now;
      Sweep();
    }
  }
}

// Makes the kernel match the store. A missing part of the table leads to a full rebuild;
// otherwise, only when `elements` is set, the sets are listed and absent blocks are put back. The
// usual round ends after the cheap Check.
void CBlockManager::KeepKernelTrue(bool elements) {
  platform::MutexLock kernel(&kernel_mutex_);
  std::string missing, error;
  if (!firewall_->Check(&missing, &error)) {
    Report("check", "cannot check the kernel table: " + error);
    return;
  }
  if (missing.empty() && !elements) return;
  // The record under the database's write lock: an unblock of another
  // process is wholly before or after this read.
  const int64_t now = clock_();
  std::vector<BlockRow> rows;
  bool read = false;
  if (!store_->WithWriteLock([&] { read = store_->Active(now + 1, &rows, &error); }, &error) ||
      !read) {
    Report("check", "cannot read the blocks table to repair the kernel table: " + error);
    return;
  }
  // Blocks the record no longer holds as active went by another process
  // (agent-host unblock).
  std::set<IpAddress> recorded;
  for (const BlockRow& row : rows) recorded.insert(row.range.begin);
  for (auto it = active_.begin(); it != active_.end();) {
    if (recorded.count(it->first) != 0) {
      ++it;
      continue;
    }
    const IpRange gone{it->first, it->second.end};
    // The store was asked as of one second ahead, so a block about to end drops out by itself and
    // is not logged as an unblock.
    if (it->second.until > now + 1) LogUnban(gone, "by unblock");
    Forget(gone);
    it = active_.erase(it);
  }
  // Active rows the host did not decide (the `block` command while it
  // runs) are its blocks as much as its own: adopted, so that decisions
  // see them and they are kept in the kernel like the others.
  {
    platform::MutexLock lock(&queue_mutex_);
    for (const BlockRow& row : rows) {
      // Rows waiting in retry_ are left to RetryDue, here and in the loops below.
      if (row.until <= now || retry_.count(row.id) != 0) continue;
      InFlight& f = in_flight_[row.range.begin];
      f.end = row.range.end;
      f.until = std::max(f.until, row.until);
    }
  }
  std::vector<Pending> back;
  if (!missing.empty()) {
    std::vector<FirewallElement> all;
    for (const BlockRow& row : rows) {
      if (retry_.count(row.id) != 0) continue;
      all.push_back({row.range, row.until - now, 0});
      // emplace leaves an existing entry as it is, so a block already known keeps its `since`;
      // only adopted blocks are added.
      active_.emplace(row.range.begin, ActiveBlock{row.range.end, row.id, row.until, row.since});
    }
    if (!firewall_->Prepare(all, &error)) {
      Report("repair", "cannot rebuild the kernel table (" + missing + " was missing): " + error);
      return;
    }
    repairs_.fetch_add(1);
    service::Log(LogLevel::kWarning,
                 "kernel table repaired: %s was missing; rebuilt it and put back %zu active "
                 "block(s) with their remaining time",
                 missing.c_str(), all.size());
    // Makes all refused blocks due at once: the RetryDue that follows in the same round tries them
    // against the rebuilt table.
    for (auto& [id, retry] : retry_) retry.next = std::chrono::steady_clock::now();
    active_count_ = active_.size();
    return;
  }
  std::vector<FirewallElement> held;
  if (!firewall_->List(&held, &error)) {
    Report("check", "cannot list the kernel sets: " + error);
    return;
  }
  std::set<std::pair<IpAddress, IpAddress>> present;
  for (const FirewallElement& e : held) present.insert({e.range.begin, e.range.end});
  for (const BlockRow& row : rows) {
    if (retry_.count(row.id) != 0) continue;
    if (present.count({row.range.begin, row.range.end}) == 0)
      back.push_back({row.id, row.range, row.until, row.source_seq, row.remark});
    else
      active_.emplace(row.range.begin, ActiveBlock{row.range.end, row.id, row.until, row.since});
  }
  active_count_ = active_.size();
  if (back.empty()) return;
  repairs_.fetch_add(1);
  std::vector<FirewallElement> again;
  for (const Pending& p : back) again.push_back({p.range, p.until - now, 0});
  if (firewall_->Add(again, &error)) {
    for (const Pending& p : back)
      active_[p.range.begin] = ActiveBlock{p.range.end, p.id, p.until, now};
  } else {
    Apply(back, true);  // split until the refused ones are found; they are retried
  }
  active_count_ = active_.size();
  service::Log(LogLevel::kWarning,
               "kernel table repaired: %zu active block(s) were missing from the sets; put them "
               "back with their remaining time",
               back.size());
}

// The due items are copied out first because Apply erases from retry_ each one that succeeds,
// which would upset the iteration.
void CBlockManager::RetryDue() {
  platform::MutexLock kernel(&kernel_mutex_);
  const auto steady = std::chrono::steady_clock::now();
  std::vector<Pending> due;
  for (const auto& [id, retry] : retry_)
    if (retry.next <= steady) due.push_back(retry.pending);
  if (!due.empty()) Apply(due, true);
}

// Records a block the kernel accepted. One that was in retry_ is set back to "active" in the store
// and logged with its attempts; a new one is logged plainly; one put back by a repair is not
// logged as a ban.
void CBlockManager::NoteApplied(const Pending& p, int64_t now, bool retried) {
  active_[p.range.begin] = ActiveBlock{p.range.end, p.id, p.until, now};
  auto retry = retry_.find(p.id);
  if (retry != retry_.end()) {
    std::string why;
    store_->SetState({p.id}, "active", "", now, &why);
    // `attempts` counts failures only, so two failures and then a success read "after 3 attempts".
    LogBan(p.range, p.until - now, p.remark, p.source_seq,
           (" after " + std::to_string(retry->second.attempts + 1) + " attempts").c_str());
    retry_.erase(retry);
  } else if (!retried) {
    LogBan(p.range, p.until - now, p.remark, p.source_seq, "");
  }
}

// Finds the refused items by halving. With 8 items and only number 5 bad, Add is tried on 0-7,
// 0-3, 4-7, 4-5, 4, 5 and 6-7, and only errors[5] is set. An empty error means success, so a
// refusal without text becomes "refused". `count` must be at least 1.
void CBlockManager::Push(const std::vector<Pending>& items, size_t first, size_t count, int64_t now,
                         std::vector<std::string>* errors) {
  std::vector<FirewallElement> elements;
  for (size_t i = first; i < first + count; ++i)
    elements.push_back({items[i].range, std::max<int64_t>(1, items[i].until - now), 0});
  std::string error;
  batches_.fetch_add(1);
  if (firewall_->Add(elements, &error)) return;
  if (count > 1) {
    const size_t half = count / 2;
    Push(items, first, half, now, errors);
    Push(items, first + half, count - half, now, errors);
    return;
  }
  (*errors)[first] = error.empty() ? "refused" : error;
}

// Turns the results of Push into state: successes go to NoteApplied, failures into retry_. A block
// is counted and reported only at its first failure; later ones just lengthen the pause.
// `recorded` says the store already holds the failed state. The caller holds kernel_mutex_.
void CBlockManager::Settle(const std::vector<Pending>& items,
                           const std::vector<std::string>& errors, int64_t now, bool retried,
                           bool recorded) {
  for (size_t i = 0; i < items.size(); ++i) {
    const Pending& p = items[i];
    if (errors[i].empty()) {
      applied_count_.fetch_add(1);
      NoteApplied(p, now, retried);
      continue;
    }
    auto it = retry_.find(p.id);
    if (it == retry_.end()) {
      failed_count_.fetch_add(1);
      std::string why;
      if (!recorded) store_->SetState({p.id}, "failed", errors[i], now, &why);
      Report("kernel",
             "the kernel refused the block of " + p.range.ToText() + " (retried): " + errors[i]);
      it = retry_.emplace(p.id, Retry{p, 0, {}}).first;
    }
    Retry& retry = it->second;
    ++retry.attempts;
    // The pauses run 1, 2, 4, 8, 16, 32 and then 60 s; the inner min stops the shift at 64, which
    // the outer one cuts to 60.
    const int pause = std::min(60, 1 << std::min(retry.attempts - 1, 6));
    retry.next = std::chrono::steady_clock::now() + std::chrono::seconds(pause);
  }
  active_count_ = active_.size();
  failing_ = retry_.size();
}

// Push and Settle in one step for blocks that already have a stored row. The caller holds
// kernel_mutex_.
void CBlockManager::Apply(const std::vector<Pending>& items, bool retried) {
  if (items.empty()) return;
  const int64_t now = clock_();
  std::vector<std::string> errors(items.size());
  Push(items, 0, items.size(), now, &errors);
  Settle(items, errors, now, retried, false);
}

void CBlockManager::Report(const char* kind, const std::string& what) {
  report_.Log(service::LogLevel::kError, kind, "enforcement: %s", what.c_str());
}

}  // namespace enforcement
}  // namespace host
