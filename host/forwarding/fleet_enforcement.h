// Where fleet blocks meet this host's enforcement: the one place that knows
// how a block is applied and lifted here, and how the host's own blocks and
// unblocks are found in the `blocks` table.
//
// - Apply goes through the host's enforcement, so a block from the fleet
//   passes this host's own checks (allowlist, own and special addresses,
//   widest prefix, overlaps, the longest ban time) as the module's do.
// - Lift takes the active blocks of a range out of the kernel and marks
//   them removed with the reason given, as `agent-host unblock` does.
// - The host's own blocks are the active rows of `blocks` that did not come
//   from the fleet (their remark does not begin with kFleetRemark); its own
//   unblocks the rows an administrator's `agent-host unblock` (not
//   `--local`) marked removed. Which of them were published is kept in the
//   table fleet_published of the same database.
//
// Thread safety: one thread (the fleet blocks thread) uses an instance; the
// enforcement it calls is thread-safe.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/enforcement/block_store.h"
#include "host/enforcement/host_enforcement.h"

namespace host {
namespace forwarding {

// The remark of every block applied from the fleet begins with it.
constexpr char kFleetRemark[] = "fleet ";

// A block or unblock of this host, to publish.
struct LocalBlockChange {
  int64_t block_id = 0;
  bool unblock = false;
  enforcement::IpRange range;
  int64_t until = 0;
  std::string reason;
};

class CFleetEnforcement {
 public:
  // `enforcement` must outlive the object; `db` is the host's database.
  CFleetEnforcement(enforcement::CHostEnforcement* enforcement, std::string db);
  ~CFleetEnforcement();
  CFleetEnforcement(const CFleetEnforcement&) = delete;
  CFleetEnforcement& operator=(const CFleetEnforcement&) = delete;

  bool Open(std::string* error);

  // Applies a block for `seconds` with `remark`; "" when it is in,
  // otherwise why not, with `*state` "allowlisted" or "refused" (the
  // enforcement's word).
  std::string Apply(const enforcement::IpRange& range, int64_t seconds, const std::string& remark,
                    std::string* state);

  // Lifts every active block overlapping `range`; how many, -1 on a failure
  // (`*error`).
  int64_t Lift(const enforcement::IpRange& range, const std::string& reason, std::string* error);

  // The host's own blocks and unblocks not yet published, oldest first.
  bool Unpublished(int64_t now, std::vector<LocalBlockChange>* changes, std::string* error);
  // Notes that `change` was published.
  bool MarkPublished(const LocalBlockChange& change, std::string* error);

 private:
  enforcement::CHostEnforcement* const enforcement_;
  const std::string db_path_;
  sqlite3* db_ = nullptr;
  enforcement::CBlockStore store_;
};

}  // namespace forwarding
}  // namespace host
