/*
 * Builds the framework objects one run offers to the module, registers them by name, and later
 * takes them back. Register collects the offers in a list, with the RPC facility appended unless
 * excluded, and notes which names the registry accepted. Unregister works from those two lists
 * once the module has finished. The objects share one activity clock and one recorder.
 */
#include "host/run/hosted_framework.h"

#include "frame/framework/fwbase.h"
#include "frame/framework/objects.h"
#include "service/log.h"

namespace host {

using service::Log;
using service::LogLevel;

CHostedFramework::CHostedFramework(CEventRecorder* recorder, const HostOptions& options,
                                   enforcement::CHostEnforcement* enforcer)
    : run_log_(recorder, &clock_),
      log_out_(recorder, &clock_),
      warning_(recorder, &clock_),
      config_(recorder, &clock_, options.warning_mask, options.block_timeout),
      cloud_(recorder, &clock_),
      recorder_(recorder),
      without_(options.without),
      blacklist_fail_(options.blacklist_fail),
      enforcer_(enforcer) {}

void CHostedFramework::Register() {
  fwbase::IFWBase& base = fwbase::IFWBase::instance();
  base.set_run_log(&run_log_);
  // The third field reads an object's reference count after fini; Unregister logs a warning when
  // it is not 0.
  offered_ = {
      {fwbase::kObjLogOut, &log_out_, [this] { return log_out_.outstanding(); }},
      {fwbase::kObjWarningWindow, &warning_, [this] { return warning_.outstanding(); }},
      {fwbase::kObjGlobalConfig, &config_, [this] { return config_.outstanding(); }},
      {fwbase::kObjCloudCenter, &cloud_, [this] { return cloud_.outstanding(); }},
  };
  // Must come before the loop, which registers whatever the list holds by then, the RPC facility
  // included.
  if (without_.count(fwbase::kObjRpc) == 0) OfferRpcFacility();
  for (const Registration& r : offered_) {
    if (without_.count(r.name) != 0) continue;
    const fwbase::ResultCode rc = base.registry().register_object(r.name.c_str(), r.object);
    if (fwbase::IsOk(rc)) {
      // Only accepted names are kept, so Unregister does not withdraw a name whose registration
      // failed here.
      registered_.push_back(r.name);
    } else {
      Log(LogLevel::kError, "cannot register %s: 0x%08x", r.name.c_str(), rc);
    }
  }
}

void CHostedFramework::Unregister() {
  fwbase::IFWBase& base = fwbase::IFWBase::instance();
  for (const std::string& name : registered_) base.registry().unregister_object(name.c_str());
  registered_.clear();
  if (facility_ != nullptr) {
    // The transport holds a raw pointer to the blacklist server, so it is cleared while the
    // facility is still held.
    if (facility_->transport() != nullptr)
      facility_->transport()->register_server(kBlacklistInterfaceId, nullptr);
    facility_->release();  // the reference CreateRpcFacility handed out
    facility_ = nullptr;
  }
  for (const Registration& r : offered_) {
    if (!r.outstanding) continue;
    const int left = r.outstanding();
    if (left != 0)
      Log(LogLevel::kWarning, "%s still has %d reference(s) after fini", r.name.c_str(), left);
  }
}

void CHostedFramework::OfferRpcFacility() {
  facility_ = fwbase::CreateRpcFacility();
  if (facility_ == nullptr) {
    Log(LogLevel::kError, "the framework layer built no RPC facility");
    return;
  }
  // Built after the facility because it takes the facility's packer factory.
  blacklist_ = std::make_unique<CBlacklistServer>(facility_->packer_factory(), recorder_, &clock_,
                                                  blacklist_fail_, enforcer_);
  if (facility_->transport() != nullptr)
    facility_->transport()->register_server(kBlacklistInterfaceId, blacklist_.get());
  // No count callback for the facility: Unregister skips its reference check and releases it
  // through facility_.
  offered_.push_back({fwbase::kObjRpc, facility_, nullptr});
}

void CHostedFramework::EndRunLog() { fwbase::IFWBase::instance().set_run_log(nullptr); }

}  // namespace host
