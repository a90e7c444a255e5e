// The host's enforcement: turns add_ip_control requests into blocks in the
// kernel (IFirewall) and rows of the `blocks` table (CBlockStore).
//
// A request is decided at once on the caller's thread: each entry is checked
// (address, range, allowlist, overlap with an active or in-flight block) and
// given its duration (TimeOut, or the ban time when 0; repeat offenders
// within the recidive window get `factor` times their previous block; never
// above the cap). The blocks go to one applier thread, which stores whatever
// has piled up in one transaction and hands the active ones to the kernel as
// one transaction: libnftables' cost per call grows with the set's size, and
// a write to the database may wait for the recorder's, so a flood is stored
// and applied in batches instead of one call per request. A batch the kernel refuses is split in
// halves until the refused entries are found; they are marked "failed" with
// libnftables' text and reported in the host log (rate-limited).
//
// The caller's answer therefore covers the decision (what was refused, and
// why, is known before it returns); a later kernel refusal shows in the
// blocks table and the host log.
//
// Thread safety: Handle, SetAllowlist and SetPolicy may be called from any
// thread (one mutex); Start and Stop from the owning thread only, Start
// before and Stop after every other call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "platform/mutex.h"

#include "host/enforcement/allowlist.h"
#include "host/enforcement/block_store.h"
#include "host/enforcement/firewall.h"
#include "service/log.h"

namespace host {
namespace enforcement {

struct BanPolicy {
  int64_t ban_time_s = 3600;            // TimeOut 0 or missing
  int64_t max_ban_time_s = 30 * 86400;  // cap on every block
  double factor = 1;                    // repeat offenders; 1: off
  int64_t recidive_window_s = 86400;    // how far back a previous block counts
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

  // Decides on one request text and stores its blocks. `record` is called
  // once, under the manager's lock, with the decision before the blocks are
  // stored; it returns the seq of the request's ip_controls row (0: none),
  // which the blocks keep as their source.
  Decision Handle(const std::string& request,
                  const std::function<int64_t(const Decision&)>& record);

  // Waits until every block handed over so far has been through the kernel.
  void WaitApplied();

  // Marks blocks whose time is over expired (the applier does it about once a
  // second). Returns how many.
  int64_t Sweep();

  // Reload: the next requests use these.
  void SetAllowlist(CAllowlist allowlist);
  void SetPolicy(BanPolicy policy);

  // Stops the applier after the queued blocks were applied; `delete_table`:
  // removes the kernel table too (else its elements keep running out).
  void Stop(bool delete_table);

  struct Stats {
    uint64_t applied = 0, failed = 0, batches = 0;
  };
  Stats stats() const;

 private:
  struct Pending {
    int64_t id;
    IpRange range;
    int64_t until;
  };
  struct InFlight {
    IpAddress end;
    int64_t until = 0;
    int count = 0;  // queued blocks of this range
  };
  // Adds the in-flight blocks (decided, not yet stored) that overlap `range`
  // to `*out`.
  void InFlightOverlapping(const IpRange& range, std::vector<BlockRow>* out);
  void ApplierLoop();
  // Applies `items` in one call, or splits them until the refused ones are
  // found. Applier thread only.
  void Apply(const std::vector<Pending>& items);
  void Report(const char* kind, const std::string& what);

  IFirewall* const firewall_;
  CBlockStore* const store_;
  const Clock clock_;

  platform::Mutex decide_mutex_;  // Handle, SetAllowlist, SetPolicy
  CAllowlist allowlist_ GUARDED_BY(decide_mutex_);
  BanPolicy policy_ GUARDED_BY(decide_mutex_);

  std::mutex queue_mutex_;  // guards the members below
  std::condition_variable wake_;
  std::condition_variable applied_;
  std::deque<BlockRow> queue_;               // decided, to be stored (and applied when active)
  std::map<IpAddress, InFlight> in_flight_;  // active rows of queue_ and the batch being stored
  uint64_t queued_total_ = 0, applied_total_ = 0;  // handed over, through the kernel
  bool stopping_ = false;
  std::thread applier_;

  std::atomic<uint64_t> applied_count_{0}, failed_count_{0}, batches_{0};
  // One line a minute per kind at most: a kernel that refuses everything
  // must not flood the log; the next line says how many were held back.
  service::RateLimitedLog report_{std::chrono::minutes(1)};
};

}  // namespace enforcement
}  // namespace host
