// The host's enforcement: turns block requests into blocks in the kernel
// (IFirewall) and rows of the `blocks` table (CBlockStore).
//
// Two ways in, one set of rules: the module's add_ip_control request texts
// (Handle) and blocks that other parts of the host order (Block: fleet
// blocks, decisions), and one way out (Lift). Every address is normalised
// on the way in (ip_range.h: mapped IPv6 as IPv4, no zone) and checked
// (Refusal below): never an allowlisted address (allowlist.h: loopback,
// unspecified, broadcast, multicast, own addresses, --allow), never a range
// wider than an IPv4 /16 or an IPv6 /32 unless wide blocks are allowed,
// never longer than the longest ban time. Stored blocks pass the same checks
// when they are put back at start and again on every reload (Recheck); a
// row that fails is marked with the reason and never applied, and a block
// that fails on reload is taken out of the kernel.
//
// A request is decided at once on the caller's thread: each entry is checked
// and given its duration (TimeOut, or the ban time when 0; repeat offenders
// within the recidive window get `factor` times their previous block; never
// above the cap); a single IPv6 address is widened to its /ipv6_block_prefix
// when that range passes the checks. The decided blocks are kept in memory
// (by range begin, until they run out or are lifted), so a decision reads
// neither the database nor the kernel. The blocks go to one applier
// thread, which hands whatever has piled up to the kernel first (one
// transaction per 4,000, nft_elements.h) and then stores the rows with the
// kernel's answer in one transaction. A batch the kernel refuses is split in
// halves until the refused entries are found; they are stored "failed" with
// the kernel's text and retried with a growing pause (1 s to 60 s) until
// they are in (then "active" again) or their time is over.
//
// The applier also keeps the kernel true to the record: once a second (and
// at once when RequestCheck says the kernel announced a change) it checks
// the table, sets, chain and rules, rebuilds what is missing and puts every
// active block back with its remaining time; on an announced element
// deletion it compares the sets with the record and puts back what is
// missing. The record read for a repair is taken under the database's write
// lock, so that an `agent-host unblock` running at the same time is either
// wholly before or wholly after it; a block the record no longer holds as
// active is an unban ("by unblock"), not a repair, and an active row the
// manager did not decide (`agent-host block`, which records the row before
// it adds the element) is adopted as one of its blocks: the record, not
// the memory, says what is blocked.
//
// Journal: one line per ban (when the kernel took it), unban and expiry,
// with the fields ADDRESS=, REASON= and SECONDS=; one line per repair.
//
// The caller's answer covers the decision (what was refused, and why, is
// known before it returns); the kernel's result shows in the blocks table,
// the journal and stats().
//
// Thread safety: Handle, Block, Lift, Recheck, SetAllowlist, SetPolicy,
// RequestCheck and stats may be called from any thread; Start and Stop from
// the owning thread only, Start before and Stop after every other call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/enforcement/allowlist.h"
#include "host/enforcement/block_store.h"
#include "host/enforcement/firewall.h"
#include "platform/cond_var.h"
#include "platform/mutex.h"
#include "service/log.h"

namespace host {
namespace enforcement {

struct BanPolicy {
  int64_t ban_time_s = 3600;            // TimeOut 0 or missing
  int64_t max_ban_time_s = 30 * 86400;  // cap on every block
  double factor = 1;                    // repeat offenders; 1: off
  int64_t recidive_window_s = 86400;    // how far back a previous block counts
  bool allow_wide_blocks = false;       // ranges wider than the limits below
  int ipv6_block_prefix = 128;          // single IPv6 addresses widened to it; 128: not
};

// The widest ranges blocked without allow_wide_blocks.
constexpr int kWidestIpv4Prefix = 16;
constexpr int kWidestIpv6Prefix = 32;

// Why `range` must not be blocked for `seconds` (checked against the cap
// only when `restoring`: a request is capped instead), "" when it may.
// `*state` becomes "allowlisted" or "refused".
std::string Refusal(const CAllowlist& allowlist, const BanPolicy& policy, const IpRange& range,
                    int64_t seconds, bool restoring, std::string* state);

// A block ordered by another part of the host (fleet, decisions).
struct BlockOrder {
  IpRange range;           // as parsed by ParseRange/ParseCidr (normalised)
  int64_t seconds = 0;     // 0: the ban time; capped at the longest ban time
  std::string reason;      // for the journal and the row's remark ("fleet: SSH brute force")
  std::string origin;      // who ordered it ("fleet host-b", "decisions"); in the remark
  int64_t source_seq = 0;  // the row that caused it, 0: none
};

// What Block decided. `state`: "active" (handed to the kernel; a refusal by
// the kernel shows later as "failed" in the blocks table), "allowlisted" or
// "refused" (never applied; `reason` says why).
struct BlockOutcome {
  std::string state;
  std::string reason;
  IpRange range;      // what is blocked (an IPv6 address may be widened)
  int64_t until = 0;  // Unix seconds; 0 unless active
};

// What one request came to, for the ip_controls row and the answer.
struct Decision {
  bool success = false;  // every entry blocked (or already blocked)
  std::string reason;    // why entries were not blocked ("; " between); "" when none
  std::string elements;  // what goes to the kernel: "a timeout Ns, b-c timeout Ms"
  int64_t expires = 0;   // latest end of the blocks made (Unix s); 0 when none
};

class CBlockManager {
 public:
  // Unix seconds now; replaced by tests.
  using Clock = std::function<int64_t()>;
  static int64_t WallClock();

  // `firewall` and `store` must outlive the manager; the store must be open.
  CBlockManager(IFirewall* firewall, CBlockStore* store, CAllowlist allowlist, BanPolicy policy,
                Clock clock = WallClock);
  ~CBlockManager();  // Stop(false)

  // Sets up the kernel table and puts back every stored block that is still
  // active, with its remaining time; marks the others expired; starts the
  // applier. False with `*error` when the kernel refuses the table (no
  // rights, no nftables support).
  bool Start(std::string* error);

  // Decides on one order and hands the block to the applier; never waits
  // for the kernel. An active block of exactly the same range is renewed
  // (the later end kept); one that overlaps another active block is refused.
  BlockOutcome Block(const BlockOrder& order);

  // Takes every active block of the record that overlaps `range` (also one
  // another process made and the manager has not adopted yet) out of the
  // kernel and
  // marks it "removed" with `reason` (journal: "unban A (reason)"). Returns
  // how many, -1 with `*error` when the record could not be changed (the
  // kernel is then left as it was).
  int64_t Lift(const IpRange& range, const std::string& reason, std::string* error);

  // Reload (or a change of the machine's addresses, `occasion` says which
  // for the journal): every active block through the checks again, with the
  // current allowlist and policy; those that fail are marked and taken out
  // of the kernel. Returns how many were taken out.
  int64_t Recheck(const std::string& occasion = "at reload");

  // The kernel announced a change to the table by another process:
  // `elements` true when only elements went. Wakes the applier.
  void RequestCheck(bool elements);

  // Decides on one request text and stores its blocks. `record` is called
  // once, under the manager's lock, with the decision before the blocks are
  // stored; it returns the seq of the request's ip_controls row (0: none),
  // which the blocks keep as their source.
  Decision Handle(const std::string& request,
                  const std::function<int64_t(const Decision&)>& record);

  // Waits until every block handed over so far has been through the kernel.
  void WaitApplied();

  // Marks blocks whose time is over expired (the applier does it about once a
  // second; the record is written only when one ran out, or once a minute).
  // Returns how many rows it marked.
  int64_t Sweep();

  // Reload: the next requests use these.
  void SetAllowlist(CAllowlist allowlist);
  void SetPolicy(BanPolicy policy);

  // Stops the applier after the queued blocks were applied; `delete_table`:
  // removes the kernel table too (else its elements keep running out).
  void Stop(bool delete_table);

  struct Stats {
    uint64_t applied = 0;  // blocks the kernel took
    uint64_t failed = 0;   // blocks the kernel refused at least once
    uint64_t batches = 0;  // kernel transactions for blocks
    uint64_t failing = 0;  // blocks refused now, waiting for a retry
    uint64_t repairs = 0;  // times the kernel's table was found changed and repaired
    uint64_t active = 0;   // blocks in the kernel by the record
  };
  Stats stats() const;

 private:
  struct Pending {
    int64_t id;
    IpRange range;
    int64_t until;
    int64_t source_seq = 0;
    std::string remark;
  };
  struct ActiveBlock {
    IpAddress end;
    int64_t id = 0;
    int64_t until = 0, since = 0;
  };
  struct Retry {
    Pending pending;
    int attempts = 0;
    std::chrono::steady_clock::time_point next;
  };
  // One entry's decision: a row in the state "active", "allowlisted",
  // "refused" or "failed" (overlap); `*why` says why it is not active.
  // `earlier`: rows of the same request.
  BlockRow Decide(const IpRange& range, uint64_t timeout_s, const std::string& remark, int64_t now,
                  const std::vector<BlockRow>& earlier, std::string* why) REQUIRES(decide_mutex_);
  // Queues decided rows for the applier, with `seq` as their source.
  void Enqueue(std::vector<BlockRow>* rows, int64_t seq);
  // The active rows of the record that pass the checks, the others marked.
  std::vector<BlockRow> Restorable(int64_t now, const CAllowlist& allowlist,
                                   const BanPolicy& policy, std::vector<BlockRow>* refused)
      REQUIRES(kernel_mutex_);
  // Kernel check and repair (applier thread, takes kernel_mutex_).
  void KeepKernelTrue(bool elements) EXCLUDES(kernel_mutex_);
  void RetryDue() EXCLUDES(kernel_mutex_);
  void NoteApplied(const Pending& p, int64_t now, bool retried) REQUIRES(kernel_mutex_);
  // A block decided active (queued, in the kernel, or waiting for a retry)
  // until its time is over or it is lifted; the in-memory view that
  // decisions check for overlaps.
  struct InFlight {
    IpAddress end;
    int64_t until = 0;
  };
  // Adds the decided blocks still running at `now` that overlap `range` to
  // `*out`.
  void InFlightOverlapping(const IpRange& range, int64_t now, std::vector<BlockRow>* out);
  // Drops `range` from the decided blocks (lifted, refused, gone).
  void Forget(const IpRange& range);
  void ApplierLoop();
  // Applies `items` in one call, or splits them until the refused ones are
  // found, and settles the outcome.
  void Apply(const std::vector<Pending>& items, bool retried = false) REQUIRES(kernel_mutex_);
  // The kernel part of Apply for items[first, first + count): the refused
  // ones get the kernel's text in `*errors`.
  void Push(const std::vector<Pending>& items, size_t first, size_t count, int64_t now,
            std::vector<std::string>* errors) REQUIRES(kernel_mutex_);
  // The bookkeeping part: in memory, the journal, retries; `recorded`: the
  // rows were stored with their outcome already.
  void Settle(const std::vector<Pending>& items, const std::vector<std::string>& errors,
              int64_t now, bool retried, bool recorded) REQUIRES(kernel_mutex_);
  void Report(const char* kind, const std::string& what);

  IFirewall* const firewall_ PT_GUARDED_BY(kernel_mutex_);
  CBlockStore* const store_;
  const Clock clock_;

  platform::Mutex decide_mutex_;  // Handle, SetAllowlist, SetPolicy
  CAllowlist allowlist_ GUARDED_BY(decide_mutex_);
  BanPolicy policy_ GUARDED_BY(decide_mutex_);

  // Taken after kernel_mutex_ or decide_mutex_ when both are.
  platform::Mutex queue_mutex_;
  platform::CondVar wake_;     // blocks queued, a check asked for, or stopping
  platform::CondVar applied_;  // applied_total_ moved, or the applier ended
  // Decided, to be stored (and applied when active).
  std::deque<BlockRow> queue_ GUARDED_BY(queue_mutex_);
  // Every block decided active, by range begin.
  std::map<IpAddress, InFlight> in_flight_ GUARDED_BY(queue_mutex_);
  uint64_t queued_total_ GUARDED_BY(queue_mutex_) = 0;   // handed over
  uint64_t applied_total_ GUARDED_BY(queue_mutex_) = 0;  // through the kernel
  bool stopping_ GUARDED_BY(queue_mutex_) = false;
  // From Start's thread start to Stop's join: WaitApplied waits only then.
  // It is read there (any thread) instead of the thread object, which only
  // the owner's Start and Stop touch.
  bool applier_running_ GUARDED_BY(queue_mutex_) = false;
  std::thread applier_;  // the owner's (Start, Stop)

  platform::Mutex kernel_mutex_;  // the firewall (firewall_) and the members below
  // What the kernel holds, by range begin.
  std::map<IpAddress, ActiveBlock> active_ GUARDED_BY(kernel_mutex_);
  std::map<int64_t, Retry> retry_ GUARDED_BY(kernel_mutex_);  // refused blocks by id
  // No lock: set by RequestCheck on any thread, taken by the applier.
  std::atomic<bool> check_structure_{false}, check_elements_{false};
  int64_t next_full_sweep_ = 0;  // applier thread (Sweep)

  // No lock: counters written under kernel_mutex_, read by stats() on any
  // thread.
  std::atomic<uint64_t> applied_count_{0}, failed_count_{0}, batches_{0}, failing_{0}, repairs_{0},
      active_count_{0};
  // One line a minute per kind at most: a kernel that refuses everything
  // must not flood the log; the next line says how many were held back.
  service::RateLimitedLog report_{std::chrono::minutes(1)};
};

}  // namespace enforcement
}  // namespace host
