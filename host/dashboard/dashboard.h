// The dashboard's pages on the host's HTTP listener: the page at `/` (its
// script and style at /dashboard.js and /dashboard.css, compiled into the
// program from host/dashboard/assets/) and the JSON answers at
// /api/summary, /api/events?since=SEQ, /api/blocks and /api/health
// (dashboard_api.h). Nothing on it changes any state.
//
// Where it is served (PlanDashboard): by default on the metrics listener,
// answering loopback peers only. dashboard_listen names an address of its
// own (or the metrics one, to answer every peer); off the loopback the
// JSON answers need the token of --dashboard-token-file (Authorization:
// Bearer TOKEN), and without one the dashboard is not served. The page
// itself holds no data and asks for the token when an answer needs it.
//
// Thread safety: AddRoutes before the listener starts; the handlers run on
// the listener's threads, at once.
#pragma once

#include <string>

#include "host/dashboard/dashboard_api.h"
#include "host/monitor/http_server.h"

namespace host {
namespace dashboard {

struct DashboardPlan {
  bool on = false;
  bool shared = false;         // on the metrics listener
  std::string listen;          // ADDR:PORT served on
  bool loopback_peers = true;  // answer loopback peers only
  std::string token;           // "" : none asked for
};

// From dashboard_listen ("": the metrics listener, loopback peers; "off":
// none; ADDR:PORT) and the token file. False with `*error` when the
// dashboard must not be served as asked (off the loopback without a token,
// a token file that cannot be read, is empty or is readable by others).
bool PlanDashboard(const std::string& dashboard_listen, const std::string& token_file,
                   const std::string& metrics_listen, DashboardPlan* plan, std::string* error);

// True for 127.0.0.0/8, ::1 and their IPv4-mapped form, and "localhost"
// (`listen` host part or a peer address).
bool IsLoopback(const std::string& address);

// Registers the dashboard's routes on `http`, answering as `plan` says.
// `api` outlives the listener's Stop.
void AddRoutes(CHttpServer* http, const CDashboardApi* api, const DashboardPlan& plan);

}  // namespace dashboard
}  // namespace host
