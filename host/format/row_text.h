// The readable line of one recorded row: what `agent-host events` prints by
// default, and what the English text and the fleet view fall back to for rows
// they do not put in words. Texts are made safe for a UTF-8 terminal
// (terminal_text.h).
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <vector>

#include "host/recorder/event_row.h"

namespace host {

// The line of one row (without the line feed). `values` holds seq followed by
// the table's data columns in schema order.
std::string FormatRow(Table table, const std::vector<Value>& values);

}  // namespace host
