// An IFirewall in memory for tests: holds the elements, records every call,
// and refuses (as the kernel would) any batch that holds an element named in
// `refuse`. Every call holds `mutex`.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/enforcement/firewall.h"

namespace host {
namespace enforcement {

class CRecordingFirewall final : public IFirewall {
 public:
  bool Prepare(const std::vector<FirewallElement>& elements, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++prepares;
    if (fail_prepare) {
      *error = "Operation not permitted";
      return false;
    }
    if (Refused(elements, error)) return false;
    table = true;
    held.clear();
    for (const FirewallElement& e : elements) held[e.range.ToText()] = e.timeout_s;
    return true;
  }
  bool Add(const std::vector<FirewallElement>& elements, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex);
    batches.push_back(elements.size());
    if (Refused(elements, error)) return false;
    for (const FirewallElement& e : elements) held[e.range.ToText()] = e.timeout_s;
    return true;
  }
  bool Remove(const std::vector<FirewallElement>& elements, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (const FirewallElement& e : elements) {
      if (held.count(e.range.ToText()) == 0) {
        *error = "Error: element does not exist";
        return false;
      }
    }
    for (const FirewallElement& e : elements) held.erase(e.range.ToText());
    return true;
  }
  bool DeleteTable(std::string*) override {
    std::lock_guard<std::mutex> lock(mutex);
    table = false;
    held.clear();
    return true;
  }
  bool List(std::vector<FirewallElement>* elements, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (!table) {
      *error = "No such file or directory";
      return false;
    }
    elements->clear();
    for (const auto& [text, timeout] : held) {
      FirewallElement e;
      ParseRange(text, &e.range, error);
      e.timeout_s = timeout;
      elements->push_back(e);
    }
    return true;
  }
  bool Check(std::string* missing, std::string*) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++checks;
    *missing = table ? "" : "table";
    return true;
  }

  // The elements now, for a test that looks while the manager runs.
  std::map<std::string, int64_t> Held() {
    std::lock_guard<std::mutex> lock(mutex);
    return held;
  }
  // A change made under the firewall's lock, as another process would.
  template <typename F>
  void Change(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    f(*this);
  }

  std::mutex mutex;  // every call; tests that look while the manager runs take it too
  std::map<std::string, int64_t> held;  // range text -> timeout
  std::set<std::string> refuse;
  std::vector<size_t> batches;  // size of every Add
  int prepares = 0;
  std::atomic<int> checks{0};
  bool fail_prepare = false;
  std::atomic<bool> table{false};  // read by the applier's checks

 private:
  bool Refused(const std::vector<FirewallElement>& elements, std::string* error) const {
    for (const FirewallElement& e : elements) {
      if (refuse.count(e.range.ToText()) != 0) {
        *error = "Error: interval overlaps with an existing one";
        return true;
      }
    }
    return false;
  }
};

}  // namespace enforcement
}  // namespace host
