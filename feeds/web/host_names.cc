/*
 * Maps the Host of a request to the name its baseline is kept under. Incoming and configured names
 * pass through the same ASCII lowering, so the comparisons after it are plain byte comparisons. A
 * name is first checked against the served names, replaced if it fails, and only then counted
 * against the cap, so a refused Host takes no slot in the set.
 */
#include "feeds/web/host_names.h"

#include <algorithm>
#include <utility>

namespace webfeed {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

HostNames::HostNames(std::vector<std::string> names, size_t max_hosts, feeds::Reporter reporter)
    : max_hosts_(max_hosts), reporter_(std::move(reporter)) {
  for (const std::string& name : names) names_.push_back(Lower(name));
}

bool HostNames::Served(std::string_view host) const {
  for (const std::string& name : names_) {
    if (name == host) return true;
    // "*.example.com" and ".example.com" hold every name below; the latter
    // example.com itself too.
    if (name.size() > 2 && name.compare(0, 2, "*.") == 0 && EndsWith(host, name.substr(1)))
      return true;
    // With ".example.com", "a.example.com" passes on the suffix and "example.com" on the text
    // after the dot; "badexample.com" fails both, because the dot is part of the suffix.
    if (name.size() > 1 && name[0] == '.' &&
        (EndsWith(host, name) || host == std::string_view(name).substr(1)))
      return true;
  }
  return false;
}

std::string HostNames::Fold(std::string_view host, std::string_view server_name) {
  std::string name = Lower(host);
  const bool served =
      names_.empty() ? server_name.empty() || name == Lower(server_name) : Served(name);
  if (!served) {
    name = !server_name.empty() ? Lower(server_name) : names_.empty() ? "" : names_.front();
  }
  // Checked before the cap, so a name already in the set keeps its own baseline after the set is
  // full.
  if (seen_.count(name) != 0) return name;
  if (seen_.size() < max_hosts_) {
    seen_.insert(name);
    return name;
  }
  if (!reported_) {
    reported_ = true;
    reporter_("hosts", "more than " + std::to_string(max_hosts_) +
                           " distinct host names in the access log; the others go into one "
                           "baseline without a host name (name the site's hosts with "
                           "--server-name, or log $server_name)");
  }
  return std::string();
}

}  // namespace webfeed
