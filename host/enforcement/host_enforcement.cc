/*
 * Ties the blocks table, the nftables back end and the manager to one lifetime. Start builds them
 * in that order because the manager receives plain pointers to the other two, and Stop ends the
 * manager before it closes the store. A non-null manager_ marks enforcement as running: without it
 * Reload and Stop return at once.
 */
#include "host/enforcement/host_enforcement.h"

#include "service/log.h"

namespace host {
namespace enforcement {

CHostEnforcement::~CHostEnforcement() { Stop(); }

CAllowlist CHostEnforcement::AllowlistOf(const EnforceOptions& options) {
  CAllowlist allowlist;
  // The list is built from empty on each call, not added to an earlier one.
  allowlist.AddInterfaceAddresses();
  std::string why;
  // The option's check has admitted every entry already.
  for (const std::string& cidr : options.allow) allowlist.AddCidr(cidr, &why);
  return allowlist;
}

BanPolicy CHostEnforcement::PolicyOf(const EnforceOptions& options) {
  BanPolicy policy;
  policy.ban_time_s = static_cast<int64_t>(options.ban_time);
  policy.max_ban_time_s = static_cast<int64_t>(options.max_ban_time);
  policy.factor = options.ban_time_factor;
  policy.recidive_window_s = static_cast<int64_t>(options.recidive_window);
  return policy;
}

bool CHostEnforcement::Start(const EnforceOptions& options, const std::string& db,
                             std::string* error) {
  // Any other back end counts as success, with nothing opened and manager_ left null.
  if (options.backend != "nftables") return true;
  flush_on_stop_ = options.flush_on_stop;
  if (!store_.Open(db, true, error)) return false;
  firewall_ = std::make_unique<CNftFirewall>(options.nft_table);
  manager_ = std::make_unique<CBlockManager>(firewall_.get(), &store_, AllowlistOf(options),
                                             PolicyOf(options));
  std::string why;
  if (!manager_->Start(&why)) {
    *error = "--enforce nftables: cannot set up table inet " + options.nft_table + ": " + why +
             "; enforcement needs root (or CAP_NET_ADMIN) and a kernel with nftables "
             "(--enforce none records the requests without blocking)";
    // Keeps manager() null after a failed start, as if enforcement were off.
    manager_.reset();
    return false;
  }
  service::Log(service::LogLevel::kNotice, "enforcing blocks in table inet %s",
               options.nft_table.c_str());
  return true;
}

void CHostEnforcement::Reload(const EnforceOptions& options) {
  if (manager_ == nullptr) return;
  manager_->SetAllowlist(AllowlistOf(options));
  manager_->SetPolicy(PolicyOf(options));
}

void CHostEnforcement::Stop() {
  if (manager_ == nullptr) return;
  // Uses the value taken by Start; Reload does not refresh it.
  manager_->Stop(flush_on_stop_);
  manager_.reset();
  store_.Close();
}

}  // namespace enforcement
}  // namespace host
