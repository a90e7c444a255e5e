// The settings of the dashboard ([dashboard] in the config file; run/options.cc
// binds them to the command line).
//
// Plain data.
#pragma once

#include <string>

namespace host {

// [dashboard]: the read-only page (host/dashboard/dashboard.h).
struct DashboardOptions {
  std::string listen;      // "": on the metrics listener, loopback peers only; "off": none
  std::string token_file;  // the JSON answers' bearer token; required off the loopback
};

}  // namespace host
