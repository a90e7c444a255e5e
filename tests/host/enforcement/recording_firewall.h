// An IFirewall in memory for tests: holds the elements, records every call,
// and refuses (as the kernel would) any batch that holds an element named in
// `refuse`.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/enforcement/firewall.h"

namespace host {
namespace enforcement {

// A batch is taken whole or not at all: each method that can refuse does its checks before it
// touches held.
class CRecordingFirewall final : public IFirewall {
 public:
  bool Prepare(const std::vector<FirewallElement>& elements, std::string* error) override {
    ++prepares;
    if (fail_prepare) {
      *error = "Operation not permitted";
      return false;
    }
    if (Refused(elements, error)) return false;
    table = true;
    held.clear();
    // The key is the range text, so a range given twice leaves one entry, with the later timeout.
    for (const FirewallElement& e : elements) held[e.range.ToText()] = e.timeout_s;
    return true;
  }
  bool Add(const std::vector<FirewallElement>& elements, std::string* error) override {
    // Recorded before the refusal check, so refused batches are counted too.
    batches.push_back(elements.size());
    if (Refused(elements, error)) return false;
    // A range already held is no error here; its timeout is overwritten.
    for (const FirewallElement& e : elements) held[e.range.ToText()] = e.timeout_s;
    return true;
  }
  bool Remove(const std::vector<FirewallElement>& elements, std::string* error) override {
    // The first pass only looks, so one missing element fails the call with nothing erased.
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
    table = false;
    held.clear();
    return true;
  }
  bool List(std::vector<FirewallElement>*, std::string* error) override {
    *error = "not listed by the recording firewall";
    return false;
  }

  std::map<std::string, int64_t> held;  // range text -> timeout
  // Compared with ToText(), so an entry must be spelled exactly as that writes the range.
  std::set<std::string> refuse;
  std::vector<size_t> batches;  // size of every Add
  int prepares = 0;
  // Checked ahead of refuse; Prepare then fails with held and table left as they were.
  bool fail_prepare = false;
  bool table = false;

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
