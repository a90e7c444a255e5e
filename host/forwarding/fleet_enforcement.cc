/*
 * Bridges the fleet thread and this host's enforcement, and keeps a record in SQLite of what has
 * been published. Blocks and lifts from the fleet pass straight to the enforcement object, while
 * outgoing changes are found by querying `blocks` against `fleet_published`. Open must succeed
 * before Unpublished or MarkPublished, which use its connection. Each change from Unpublished is
 * to be marked, in the order returned, once it has been sent; until then it can be returned again.
 */
#include "host/forwarding/fleet_enforcement.h"

namespace host {
namespace forwarding {

namespace {

// The reason `agent-host unblock` gives the rows it removes; one with
// --local gives another, and is not published.
constexpr char kUnblockReason[] = "unblock";

bool Exec(sqlite3* db, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

// A NULL column reads as "". The byte count is asked for after the text, so it is the length of
// the UTF-8 form just fetched.
std::string Text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text == nullptr ? ""
                         : std::string(reinterpret_cast<const char*>(text),
                                       static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace

CFleetEnforcement::CFleetEnforcement(enforcement::CHostEnforcement* enforcement, std::string db)
    : enforcement_(enforcement), db_path_(std::move(db)) {}

CFleetEnforcement::~CFleetEnforcement() { sqlite3_close(db_); }

bool CFleetEnforcement::Open(std::string* error) {
  // Opened without the create flag, so a missing database is an error rather than a new empty
  // file.
  if (sqlite3_open_v2(db_path_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    *error =
        "cannot open " + db_path_ + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "no memory");
    return false;
  }
  // Waits up to 5 seconds for another connection's lock instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
  return Exec(db_,
              "CREATE TABLE IF NOT EXISTS fleet_published (block_id INTEGER PRIMARY KEY,"
              " unblocked INTEGER NOT NULL DEFAULT 0)",
              error) &&
         store_.Open(db_path_, false, error);
}

std::string CFleetEnforcement::Apply(const enforcement::IpRange& range, int64_t seconds,
                                     const std::string& remark, std::string* state) {
  enforcement::BlockOrder order;
  order.range = range;
  order.seconds = seconds;
  order.reason = remark;  // begins with kFleetRemark: never published again
  const enforcement::BlockOutcome outcome = enforcement_->Block(order);
  *state = outcome.state;
  if (outcome.state == "active") return "";
  // The result must not be empty here, since "" means applied: state "refused" without a reason
  // gives "not blocked (refused)".
  return outcome.reason.empty() ? "not blocked (" + outcome.state + ")" : outcome.reason;
}

int64_t CFleetEnforcement::Lift(const enforcement::IpRange& range, const std::string& reason,
                                std::string* error) {
  // A `reason` of exactly "unblock" would make Unpublished take the removed rows for this host's
  // own unblocks and send them out.
  return enforcement_->Lift(range, reason, error);
}

bool CFleetEnforcement::Unpublished(int64_t now, std::vector<LocalBlockChange>* changes,
                                    std::string* error) {
  changes->clear();
  // New blocks are those above the highest marked id: with 7 marked, only 8 and up qualify, so
  // marking out of order would drop the lower ones. A block removed before it was published yields
  // only its unblock.
  const std::string fleet_like = std::string(kFleetRemark) + "%";
  sqlite3_stmt* stmt = nullptr;
  // New blocks of the host's own, and unblocks of blocks it published or
  // received (an unblock here lifts the block everywhere).
  const char* sql =
      "SELECT id, 0, addr_begin, addr_end, until, coalesce(remark, '') FROM blocks"
      " WHERE state = 'active' AND until > ?1 AND coalesce(remark, '') NOT LIKE ?2"
      " AND id > coalesce((SELECT max(block_id) FROM fleet_published), 0)"
      " UNION ALL "
      "SELECT id, 1, addr_begin, addr_end, 0, coalesce(remark, '') FROM blocks"
      " WHERE state = 'removed' AND reason = ?3 AND changed >= ?1 - 86400"
      " AND id NOT IN (SELECT block_id FROM fleet_published WHERE unblocked = 1)"
      " ORDER BY 1 LIMIT 256";
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  sqlite3_bind_int64(stmt, 1, now);
  sqlite3_bind_text(stmt, 2, fleet_like.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 3, kUnblockReason, -1, SQLITE_STATIC);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    LocalBlockChange change;
    change.block_id = sqlite3_column_int64(stmt, 0);
    change.unblock = sqlite3_column_int(stmt, 1) != 0;
    std::string why;
    if (!enforcement::MakeRange(Text(stmt, 2), Text(stmt, 3), &change.range, &why)) continue;
    change.until = sqlite3_column_int64(stmt, 4);
    change.reason = Text(stmt, 5);
    changes->push_back(std::move(change));
  }
  // The error text is read before finalize; on failure `changes` may hold part of the batch.
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  return rc == SQLITE_DONE;
}

// max() keeps an unblock mark from being undone: 0 then 1 gives 1, and a later 0 leaves it at 1.
bool CFleetEnforcement::MarkPublished(const LocalBlockChange& change, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "INSERT INTO fleet_published (block_id, unblocked) VALUES (?1, ?2)"
      " ON CONFLICT (block_id) DO UPDATE SET unblocked = max(unblocked, ?2)";
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  sqlite3_bind_int64(stmt, 1, change.block_id);
  sqlite3_bind_int(stmt, 2, change.unblock ? 1 : 0);
  const bool ok = sqlite3_step(stmt) == SQLITE_DONE;
  if (!ok) *error = sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  return ok;
}

}  // namespace forwarding
}  // namespace host
