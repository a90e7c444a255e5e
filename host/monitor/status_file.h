// The running host's state for `agent-host status`: a small JSON file in the
// run directory (agent-host.status beside the instance lock), rewritten by
// the main loop every second (a new file renamed over the old one, so a
// reader never sees half of it), removed at a clean stop.
//
//   {"pid":123,"started_ms":...,"updated_ms":...,"active_blocks":N (-1: unknown),
//    "queues":[{"name":"WebLogMessageQueue_V2","taken":N,"failed":N,
//               "waiting":N,"dropped":{"reason":N}}],
//    "recorder":{"pending":N,"waits":N,"dropped":N,"removed":N,"batches":N,
//                "retention":{"used_bytes":N (-1: unknown),"budget_bytes":N (0: none),
//                             "near_budget":B,"held":["table",...]}},
//    "forwarding":{"connected":B,"last_error":"...","acked_seq":N,"lag_rows":N,
//                  "oldest_unacked_ms":N,"published":N,"acked":N,"duplicates":N,
//                  "failures":N},   (no "forwarding" when forwarding is off)
//    "fleet_blocks":{"connected":B,"published":N,"received":N,"applied":N,"lifted":N,
//                    "ignored":{"reason":N}},   (only when fleet blocks are on)
//    "enforcement":{"backend":"nftables"|"none","table":"halvex"},
//    "recent_rows":{"covered_s":N,"tables":{"web_events":[LAST_MINUTE,LAST_HOUR],...}}}
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "host/monitor/host_monitor.h"

namespace host {

// The file's path in `run_dir`.
std::string StatusPath(const std::string& run_dir);

// Writes `figures`, stamped `now_ms`, to `path` (mode 0640). False with
// `*error` on failure.
bool WriteStatusFile(const std::string& path, const HostFigures& figures, int64_t now_ms,
                     std::string* error);

// Reads what WriteStatusFile wrote. False with `*error` when the file is
// missing or not one of ours.
bool ReadStatusFile(const std::string& path, HostFigures* figures, int64_t* updated_ms,
                    std::string* error);

}  // namespace host
