/*
 * Reads a whole text as a bounded decimal or 0x-hex number.
 */
#include "host/format/number_text.h"

#include <cerrno>
#include <cstdlib>

namespace host {

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  // strtoull alone would accept a sign or leading space; it turns "-1" into the largest value.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  char* end = nullptr;
  errno = 0;
  // A leading 0 does not mean octal: "010" gives 10.
  unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

}  // namespace host
