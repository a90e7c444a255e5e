// What `agent-host status` says of the feeds: whether login-feed and
// web-feed run (a process of that name), and how far behind each is, from
// the positions they save in their state directory (feeds/common): bytes of
// a followed log not yet read, or when the journal position was last saved.
//
// The settings come from the feeds' sections of the config file ([login_feed]
// file and state_dir, [web_feed] modsec_log, access_log and state_dir), with
// the feeds' defaults for keys that are absent. The state directory is the
// feeds' own (0700): a user who cannot read it is told so.
//
// Stateless; any thread.
#pragma once

#include <string>
#include <vector>

namespace host {

struct FeedStatus {
  std::string name;                    // "login-feed", "web-feed"
  std::vector<long> pids;              // running processes of that name
  std::vector<std::string> positions;  // one line per followed source
};

// The feeds' status with the settings of `config_path` (a file that cannot
// be read gives the defaults, and a line saying so).
std::vector<FeedStatus> ReadFeedStatus(const std::string& config_path, int64_t now_ms);

}  // namespace host
