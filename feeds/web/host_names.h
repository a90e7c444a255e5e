// The host name a collection record carries, which keys the module's
// per-URL baselines: a client chooses its Host header, so only the names the
// site serves count as their own.
//
// With names given (--server-name), a Host that is one of them (exact, or
// below a "*.example.com" / ".example.com" name) is kept; without, a Host
// equal to the line's $server_name (the server block nginx chose) is kept.
// Any other Host is folded into the line's $server_name, else the first name
// given. A log format without $server_name and no names given keeps Hosts
// as they come, up to `max_hosts` distinct ones; past that cap (and when a
// fold has no name to go to), the host name is empty and the reporter is
// told, once.
//
// Names compare without regard to ASCII case. Thread safety: one object per
// thread (the access log's).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "feeds/common/record_sink.h"

namespace webfeed {

class HostNames {
 public:
  HostNames(std::vector<std::string> names, size_t max_hosts, feeds::Reporter reporter);

  // The host name for a request whose Host is `host`, served by `server_name`
  // (empty when the format does not log it).
  std::string Fold(std::string_view host, std::string_view server_name);

  size_t distinct() const { return seen_.size(); }

 private:
  bool Served(std::string_view host) const;

  std::vector<std::string> names_;  // lower case
  size_t max_hosts_;
  feeds::Reporter reporter_;
  std::unordered_set<std::string> seen_;
  bool reported_ = false;
};

}  // namespace webfeed
