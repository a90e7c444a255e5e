// What SIGHUP changes while the host runs: each part of the host that takes
// new settings without a restart adds a hook here; a reload reads the command
// line and the config file again and hands the result to every hook in the
// order they were added. Settings without a hook take effect at the next
// start.
//
// Thread safety: Add and Run on the host's main thread only (the hooks run
// there, between two passes of the main loop); a hook that hands values to
// other threads does so safely itself (atomics, its own lock).
#pragma once

#include <functional>
#include <vector>

#include "host/run/options.h"

namespace host {

class CReloadHooks {
 public:
  using Hook = std::function<void(const RunOptions& now)>;

  void Add(Hook hook) { hooks_.push_back(std::move(hook)); }
  void Run(const RunOptions& now) const {
    for (const Hook& hook : hooks_) hook(now);
  }

 private:
  std::vector<Hook> hooks_;
};

}  // namespace host
