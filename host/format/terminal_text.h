// Texts of the database made readable in a UTF-8 terminal.
//
// Stateless; any thread.
#pragma once

#include <string>

namespace host {

// A recorded text for display. A text that is valid UTF-8 is taken as UTF-8
// (the module hands some texts over re-encoded); any other text is read as
// GBK. Every character is converted to UTF-8; a byte that does not start a
// valid GBK character is shown as \xNN and reading goes on after it. Control
// characters (C0, DEL, C1) are escaped too (\n, \t, \r, \xNN or \u00NN), so
// a hostile record cannot drive the terminal. A backslash is shown as it is.
std::string DisplayText(const std::string& bytes);

// Every byte as \xNN except printable ASCII (for addresses and other binary
// texts).
std::string EscapedBytes(const std::string& bytes);

}  // namespace host
