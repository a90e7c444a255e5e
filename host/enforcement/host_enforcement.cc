/*
 * Holds the store, the kernel back end, the manager and the two watchers as one unit that is on or
 * off; a non-null manager_ is the only mark of "on". Start, Reload and Stop build or drop the
 * parts under the writer's lock, while requests take the reader's lock and pass to the manager, or
 * return an "off" answer. Parts are made in the order they depend on each other and dropped in
 * reverse. The address watcher is the exception: it stays through a reload that turns blocking off
 * and goes only in Stop.
 */
#include "host/enforcement/host_enforcement.h"

#include "service/log.h"

namespace host {
namespace enforcement {

using service::LogLevel;

CHostEnforcement::~CHostEnforcement() { Stop(); }

// Built afresh from the options on each call, so an entry taken out of the settings is gone after
// a reload. Both callers run once StartLocked has set local_.
CAllowlist CHostEnforcement::AllowlistOf(const EnforceOptions& options) const {
  CAllowlist allowlist;
  allowlist.UseLocalAddresses(local_);
  std::string why;
  // The option's check has admitted every entry already.
  for (const std::string& cidr : options.allow) allowlist.AddCidr(cidr, &why);
  return allowlist;
}

// The casts do no range check: the times must fit int64_t and the prefix an int.
BanPolicy CHostEnforcement::PolicyOf(const EnforceOptions& options) {
  BanPolicy policy;
  policy.ban_time_s = static_cast<int64_t>(options.ban_time);
  policy.max_ban_time_s = static_cast<int64_t>(options.max_ban_time);
  policy.factor = options.ban_time_factor;
  policy.recidive_window_s = static_cast<int64_t>(options.recidive_window);
  policy.allow_wide_blocks = options.allow_wide_blocks;
  policy.ipv6_block_prefix = static_cast<int>(options.ipv6_block_prefix);
  return policy;
}

bool CHostEnforcement::Start(const EnforceOptions& options, const std::string& db,
                             std::string* error) {
  platform::WriterMutexLock lock(&mutex_);
  // Kept even when enforcement is off: a later Reload may turn it on, and then needs the path and
  // the old options to compare with.
  db_ = db;
  options_ = options;
  if (options.backend != "nftables") return true;
  return StartLocked(options, error);
}

// A failure leaves manager_ null, so that every other call sees enforcement as off. Needs db_ set
// by Start.
bool CHostEnforcement::StartLocked(const EnforceOptions& options, std::string* error) {
  if (!store_.Open(db_, true, error)) return false;
  // Still set when Reload restarts enforcement; the watch is then kept, not made twice.
  if (local_ == nullptr) {
    local_ = std::make_shared<CLocalAddresses>();
    std::string why;
    // A block of an address the machine has now is taken out at once.
    const auto changed = [this] {
      // Waits while Start or Reload holds the writer's lock, so Watch must not call it on the
      // thread that is starting. The null check is needed because the watcher outlives a reload to
      // "none".
      platform::ReaderMutexLock lock(&mutex_);
      if (manager_ != nullptr) manager_->Recheck("when the machine's addresses changed");
    };
    // Not fatal: only the recheck on a change is lost, since Reload calls Refresh itself.
    if (!local_->Watch(&why, changed))
      service::Log(LogLevel::kWarning,
                   "enforcement: %s; the machine's addresses are read again on reload only",
                   why.c_str());
  }
  BlockScope scope;
  scope.ports = options.block_ports;
  scope.reject = options.block_action == "reject";
  firewall_ = std::make_unique<CNftFirewall>(options.nft_table, scope);
  manager_ = std::make_unique<CBlockManager>(firewall_.get(), &store_, AllowlistOf(options),
                                             PolicyOf(options));
  std::string why;
  if (!manager_->Start(&why)) {
    *error = "--enforce nftables: cannot set up table inet " + options.nft_table + ": " + why +
             "; enforcement needs root (or CAP_NET_ADMIN) and a kernel with nftables "
             "(--enforce none records the requests without blocking)";
    // The manager goes first because it was given plain pointers to the firewall and the store.
    // local_ stays for the next attempt.
    manager_.reset();
    firewall_.reset();
    store_.Close();
    return false;
  }
  events_ = std::make_unique<CNftEvents>();
  // The callback gets the manager itself and not `this`: taking mutex_ there could block against
  // StopLocked, which drops events_ under the writer's lock.
  CBlockManager* manager = manager_.get();
  if (!events_->Start(
          options.nft_table, [manager](bool elements) { manager->RequestCheck(elements); }, &why)) {
    service::Log(LogLevel::kWarning,
                 "enforcement: %s; the kernel table is checked once a second instead", why.c_str());
    events_.reset();
  }
  // Ports 22 and 443 give "ports 22,443"; an empty list gives "every port".
  std::string scope_text = scope.ports.empty() ? "every port" : "ports";
  for (size_t i = 0; i < scope.ports.size(); ++i)
    scope_text += (i ? "," : " ") + std::to_string(scope.ports[i]);
  service::Log(LogLevel::kNotice, "enforcing blocks in table inet %s (%s, %s)",
               options.nft_table.c_str(), scope_text.c_str(), options.block_action.c_str());
  return true;
}

// Returns at once when already off, which makes a second Stop harmless. The manager's Stop comes
// before the firewall and the store are dropped, as it may still use both. local_ is left to the
// caller.
void CHostEnforcement::StopLocked(bool delete_table) {
  if (manager_ == nullptr) return;
  events_.reset();  // its callback uses the manager
  manager_->Stop(delete_table);
  manager_.reset();
  firewall_.reset();
  store_.Close();
}

void CHostEnforcement::Reload(const EnforceOptions& options) {
  platform::WriterMutexLock lock(&mutex_);
  // Copied before options_ is overwritten: the comparisons and the "removed" message need the old
  // table's name.
  const EnforceOptions before = options_;
  options_ = options;
  // Done first, so that the restart or the recheck below works with the machine's present
  // addresses.
  if (local_ != nullptr) local_->Refresh();
  const bool was_on = manager_ != nullptr;
  const bool want_on = options.backend == "nftables";
  const bool kernel_changed = before.nft_table != options.nft_table ||
                              before.block_ports != options.block_ports ||
                              before.block_action != options.block_action;
  if (was_on && (!want_on || kernel_changed)) {
    // Off: a table that would go on dropping would lie about the setting.
    // Another table: the old one is the old name's, not ours any more.
    const bool delete_table = !want_on || before.nft_table != options.nft_table;
    // Renaming the table from "a" to "b" deletes "a" and starts on "b". Changing only the ports
    // keeps the table, and StartLocked sets it up again under the same name.
    StopLocked(delete_table);
    if (!want_on)
      service::Log(LogLevel::kNotice, "reload: enforcement off; table inet %s removed",
                   before.nft_table.c_str());
  }
  // manager_ is null here either because enforcement was off or because it was just stopped above.
  if (want_on && manager_ == nullptr) {
    std::string error;
    // options_ already holds the new settings, but a retry does not depend on a difference: the
    // next reload finds manager_ null and tries again.
    if (!StartLocked(options, &error)) {
      service::Log(LogLevel::kError, "reload: enforcement stays off: %s", error.c_str());
      return;
    }
    service::Log(LogLevel::kNotice,
                 was_on ? "reload: enforcement restarted for the new table, ports or action"
                        : "reload: enforcement on");
    return;
  }
  if (manager_ == nullptr) return;
  // Both are set before Recheck, so that active blocks are judged by the new rules. The restart
  // path above skips this because StartLocked hands both to the new manager.
  manager_->SetAllowlist(AllowlistOf(options));
  manager_->SetPolicy(PolicyOf(options));
  const int64_t removed = manager_->Recheck();
  service::Log(LogLevel::kNotice,
               "reload: enforcement in table inet %s, ban time %llu s, longest %llu s, %zu "
               "allowed range(s), %lld active block(s) taken out by the checks",
               options.nft_table.c_str(), static_cast<unsigned long long>(options.ban_time),
               static_cast<unsigned long long>(options.max_ban_time), options.allow.size(),
               static_cast<long long>(removed));
}

void CHostEnforcement::Stop() {
  // The address watcher's callback takes the lock: it is stopped (with the
  // last reference) only after the lock is given back.
  std::shared_ptr<CLocalAddresses> local;
  {
    platform::WriterMutexLock lock(&mutex_);
    // Uses the options of the last reload, not those of Start.
    StopLocked(options_.flush_on_stop);
    local = std::move(local_);
  }
}

bool CHostEnforcement::Enabled() const {
  platform::ReaderMutexLock lock(&mutex_);
  return manager_ != nullptr;
}

bool CHostEnforcement::Handle(const std::string& request,
                              const std::function<int64_t(const Decision&)>& record,
                              Decision* decision) {
  // Held for the whole manager call, so `record` must not call Start, Reload or Stop: they would
  // wait for this very lock.
  platform::ReaderMutexLock lock(&mutex_);
  if (manager_ == nullptr) return false;
  *decision = manager_->Handle(request, record);
  return true;
}

BlockOutcome CHostEnforcement::Block(const BlockOrder& order) {
  platform::ReaderMutexLock lock(&mutex_);
  if (manager_ == nullptr) {
    BlockOutcome off;
    off.state = "refused";
    off.reason = "enforcement is off";
    // The range is handed back so that the caller can report which order was refused; nothing is
    // stored.
    off.range = order.range;
    return off;
  }
  return manager_->Block(order);
}

int64_t CHostEnforcement::Lift(const IpRange& range, const std::string& reason,
                               std::string* error) {
  platform::ReaderMutexLock lock(&mutex_);
  // `*error` is not touched here, so 0 with no error text also means "off".
  if (manager_ == nullptr) return 0;
  return manager_->Lift(range, reason, error);
}

CBlockManager::Stats CHostEnforcement::Stats() const {
  platform::ReaderMutexLock lock(&mutex_);
  return manager_ != nullptr ? manager_->stats() : CBlockManager::Stats();
}

}  // namespace enforcement
}  // namespace host
