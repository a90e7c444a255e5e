// The settings of the decisions ([decisions] in the config file; run/options.cc
// binds them to the command line), and the reading of their list of web types.
//
// Plain data and a stateless function; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// [decisions]: blocks the host decides on from the web events and the
// collection findings (host/decisions/).
struct DecisionOptions {
  std::string decisions = "on";   // "on" or "off"
  bool monitor = false;           // decide and record, never block
  uint64_t decision_window = 60;  // seconds
  int64_t ban_score = 100;
  int64_t refusal_score = 25;
  int64_t minor_score = 10;
  int64_t finding_score = 25;
  std::string instant_types = "0,26";          // web types, by commas
  std::vector<std::string> exploit_signature;  // empty: the built-in list
  int64_t max_tracked = 100000;
};

// "0,26": web types 0 to 999 separated by commas ("" : none). False when
// an item is not one.
bool ParseTypeList(const std::string& text, std::vector<int>* types);

}  // namespace host
