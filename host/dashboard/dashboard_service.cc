/*
 * Brings the dashboard up in two steps: Prepare plans it, opens the feed and registers the routes,
 * then Start begins listening and polling. Start returns false without a log line when nothing was
 * prepared, as when the dashboard is off, which Prepare counts as success. Stop copes with a feed
 * that was never made, and the destructor calls it again.
 */
#include "host/dashboard/dashboard_service.h"

#include "service/log.h"

namespace host {
namespace dashboard {

namespace {

using service::Log;
using service::LogLevel;

constexpr int64_t kPollMs = 1000;

}  // namespace

CDashboardService::~CDashboardService() { Stop(); }

bool CDashboardService::Prepare(const DashboardOptions& options, const std::string& metrics_listen,
                                const HealthSetup& health, enforcement::CBlockStore* blocks,
                                const CHostMonitor* monitor, CHttpServer* metrics_http) {
  std::string error;
  if (!PlanDashboard(options.listen, options.token_file, metrics_listen, &plan_, &error)) {
    Log(LogLevel::kError, "dashboard not served: %s", error.c_str());
    return false;
  }
  if (!plan_.on) return true;  // off, or no metrics listener to share
  feed_ = std::make_unique<CDashboardFeed>();
  if (!feed_->Open(health.db_path, &error)) {
    Log(LogLevel::kError, "dashboard not served: %s", error.c_str());
    feed_.reset();
    plan_.on = false;
    return false;
  }
  api_ = std::make_unique<CDashboardApi>(feed_.get(), blocks, monitor, health);
  AddRoutes(plan_.shared ? metrics_http : &own_, api_.get(), plan_);
  prepared_ = true;
  return true;
}

bool CDashboardService::Start(bool metrics_up) {
  if (!prepared_) return false;
  std::string error;
  if (plan_.shared && !metrics_up) {
    Log(LogLevel::kError, "dashboard not served: the metrics listener %s did not start",
        plan_.listen.c_str());
    return false;
  }
  // A shared listener is started elsewhere; own_ is started here, before the feed, so a failure to
  // listen leaves no polling thread behind.
  if (!plan_.shared && !own_.Start(plan_.listen, HttpLimits(), &error)) {
    Log(LogLevel::kError, "dashboard not served: %s", error.c_str());
    return false;
  }
  feed_->Start(kPollMs, [](const std::string& why) {
    Log(LogLevel::kError, "dashboard: cannot read the database: %s (not repeated until it can)",
        why.c_str());
  });
  // Loopback peers win over the token in `who`; the log line's suffix then adds the token if one
  // is set as well.
  const char* who = plan_.loopback_peers ? "to this machine only"
                    : plan_.token.empty()
                        ? "to every peer"
                        : "to every peer with the token of --dashboard-token-file";
  Log(LogLevel::kNotice, "dashboard on http://%s/ (answers %s%s)", plan_.listen.c_str(), who,
      plan_.loopback_peers && !plan_.token.empty() ? ", with the token" : "");
  return true;
}

void CDashboardService::Stop() {
  // Ending the thread leaves feed_ and api_ in place, so the last counts can still be read.
  own_.Stop();
  if (feed_) feed_->Stop();
}

}  // namespace dashboard
}  // namespace host
