#include "host/forwarding/forward_settings.h"

#include <cctype>
#include <fstream>
#include <iterator>

namespace host {
namespace forwarding {

bool ParseServerList(const std::string& text, std::vector<std::string>* servers,
                     std::string* error) {
  servers->clear();
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string url =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (url.rfind("nats://", 0) != 0 && url.rfind("tls://", 0) != 0) {
      *error = "\"" + url + "\" is not a nats://HOST:PORT or tls://HOST:PORT address";
      return false;
    }
    if (url.find_first_of(" \t\r\n") != std::string::npos || url.size() == url.find("://") + 3) {
      *error = "\"" + url + "\" is not a nats://HOST:PORT or tls://HOST:PORT address";
      return false;
    }
    servers->push_back(url);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

std::string HostIdProblem(const std::string& id) {
  if (id.empty()) return "the host id is empty";
  if (id.size() > 64) return "the host id is longer than 64 characters";
  // Unsigned, because isalnum is undefined for negative char values. Refusing '.', '*' and '>'
  // keeps the id one literal subject token.
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '_' && c != '-')
      return "the host id \"" + id + "\" holds a character other than letters, digits, '_' and '-'";
  }
  return "";
}

bool ReadHostId(const std::string& path, std::string* id, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = "cannot read the machine id from " + path + " (give --host-id)";
    return false;
  }
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Trimming keeps the newline at the end of the file from failing the check. A file of blanks
  // becomes an empty id, which HostIdProblem then reports.
  const size_t first = text.find_first_not_of(" \t\r\n");
  const size_t last = text.find_last_not_of(" \t\r\n");
  *id = first == std::string::npos ? "" : text.substr(first, last - first + 1);
  const std::string problem = HostIdProblem(*id);
  if (!problem.empty()) {
    *error = path + ": " + problem;
    return false;
  }
  return true;
}

std::string SettingsProblem(const ForwardSettings& s) {
  if (s.servers.empty()) return "no NATS server given";
  std::string problem = HostIdProblem(s.host_id);
  if (!problem.empty()) return problem;
  if (s.replicas < 1 || s.replicas > 5) return "the replicas must be 1 to 5";
  if (s.duplicate_window_s < 120) return "the duplicate window must be at least 120 seconds";
  if (s.window < 1 || s.window > 1000000) return "the publish window must be 1 to 1000000 messages";
  if (s.ack_wait_ms < 100) return "the acknowledgement wait must be at least 100 ms";
  if (s.backoff_max_ms < 100) return "the longest retry wait must be at least 100 ms";
  if (!s.creds_file.empty() + !s.user_file.empty() + !s.nkey_seed_file.empty() > 1)
    return "give one of the credentials file, the user file and the NKey seed file";
  if (s.tls_cert.empty() != s.tls_key.empty())
    return "a client certificate needs its key and a key its certificate";
  return "";
}

}  // namespace forwarding
}  // namespace host
