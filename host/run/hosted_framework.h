// The framework that agent-host plays for the module on Linux: the recording
// framework objects (objects/framework_objects.h), the RPC facility
// "obj.fws.rpc" and, on its transport, the IP blacklist manager
// (objects/blacklist_server.h), each registered unless named by --without,
// and the run log routed to the database.
//
// Thread safety: the main thread constructs it and calls Register,
// Unregister and EndRunLog; the objects are called on the module's threads
// between Register and Unregister (see their headers). Failure: a
// registration that fails is logged and the run goes on.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frame/framework/rpc.h"
#include "host/objects/blacklist_server.h"
#include "host/objects/framework_objects.h"
#include "host/run/options.h"

namespace host {

namespace enforcement {
class CHostEnforcement;
}

class CEventRecorder;

// The named objects the host offers, with the reference count check at the end.
struct Registration {
  std::string name;
  fwbase::IObject* object;
  std::function<int()> outstanding;
};

// The framework objects of a run and their registration.
class CHostedFramework {
 public:
  // `recorder` and `enforcer` (null: enforcement off) must outlive the
  // framework.
  CHostedFramework(CEventRecorder* recorder, const HostOptions& options,
                   enforcement::CHostEnforcement* enforcer);

  // Routes the run log to the database and registers every object not named
  // by --without. A registration that fails is logged; the run goes on.
  void Register();

  // After fini: unregisters, gives back the RPC facility and reports every
  // reference the module kept. The run log stays routed (see EndRunLog).
  void Unregister();

  // Nothing of the module runs any more: its run-log lines end here.
  void EndRunLog();

  ActivityClock& clock() { return clock_; }
  CRecordingGlobalConfig& config() { return config_; }
  // The recorded web and cloud events go to `observer` too (before init).
  void ObserveEvents(IRecordedEvents* observer) {
    log_out_.SetObserver(observer);
    cloud_.SetObserver(observer);
  }

 private:
  void OfferRpcFacility();

  ActivityClock clock_;
  CRecordingRunLog run_log_;
  CRecordingLogOut log_out_;
  CRecordingWarningWindow warning_;
  CRecordingGlobalConfig config_;
  CRecordingCloudCenter cloud_;
  CEventRecorder* recorder_;
  const std::set<std::string> without_;
  const bool blacklist_fail_;
  enforcement::CHostEnforcement* const enforcer_;
  fwbase::IRpcFacility* facility_ = nullptr;
  std::unique_ptr<CBlacklistServer> blacklist_;
  std::vector<Registration> offered_;
  std::vector<std::string> registered_;
};

}  // namespace host
