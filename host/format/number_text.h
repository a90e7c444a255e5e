// Numbers as people write them in options and config values.
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// Unsigned number in decimal or 0x-hex, the whole text; false otherwise
// (also on overflow past `max`).
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value);

}  // namespace host
