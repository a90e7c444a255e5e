// The dashboard of a run of agent-host: plans where it answers
// (dashboard.h), follows the database (dashboard_feed.h) and serves the
// routes, on the metrics listener or on a listener of its own. Says where it
// answers, and to whom, in the log at start.
//
// Thread safety: the main thread calls Prepare, Start and Stop. Failure:
// Prepare and Start log why the dashboard is not served and return false;
// the host runs on without it.
#pragma once

#include <memory>
#include <string>

#include "host/dashboard/dashboard.h"
#include "host/dashboard/dashboard_api.h"
#include "host/dashboard/dashboard_feed.h"
#include "host/dashboard/dashboard_options.h"
#include "host/monitor/http_server.h"

namespace host {

class CHostMonitor;
namespace enforcement {
class CBlockStore;
}

namespace dashboard {

class CDashboardService {
 public:
  CDashboardService() = default;
  ~CDashboardService();  // Stop()
  CDashboardService(const CDashboardService&) = delete;
  CDashboardService& operator=(const CDashboardService&) = delete;

  // Plans the dashboard (`metrics_listen`: the metrics listener's address,
  // empty when there is none) and opens the database at `health.db_path`;
  // registers its routes on `metrics_http` when it shares that listener
  // (call before the listener starts). `blocks` (may be null) and `monitor`
  // outlive Stop.
  bool Prepare(const DashboardOptions& options, const std::string& metrics_listen,
               const HealthSetup& health, enforcement::CBlockStore* blocks,
               const CHostMonitor* monitor, CHttpServer* metrics_http);
  // Starts following the database, and the own listener if any. `metrics_up`:
  // the metrics listener started (a shared dashboard is served only then).
  bool Start(bool metrics_up);
  void Stop();

 private:
  DashboardPlan plan_;
  std::unique_ptr<CDashboardFeed> feed_;
  std::unique_ptr<CDashboardApi> api_;
  CHttpServer own_;
  bool prepared_ = false;
};

}  // namespace dashboard
}  // namespace host
