/*
 * Turns a comma-separated list of web types into integers, replacing what the vector held.
 */
#include "host/decisions/decision_options.h"

#include "host/format/number_text.h"

namespace host {

bool ParseTypeList(const std::string& text, std::vector<int>* types) {
  types->clear();
  size_t start = 0;
  // With `<=`, "0," yields one more, empty item for ParseUnsigned to judge; an empty text yields
  // none.
  while (start <= text.size() && !text.empty()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    uint64_t value = 0;
    std::string item = text.substr(start, end - start);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    while (!item.empty() && item.back() == ' ') item.pop_back();
    if (!ParseUnsigned(item, 999, &value)) return false;
    types->push_back(static_cast<int>(value));
    start = end + 1;
  }
  return true;
}

}  // namespace host
