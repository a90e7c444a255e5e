// Reading one member of a parsed collection record as text, with the rules
// of the record format: a missing or null member is the empty text, true and
// false are "true" and "false", a string is its bytes (embedded NULs kept);
// a number, array or object cannot be read as text. Pure; any thread.
#pragma once

#include <json/json.h>

#include <string>

// False (and `text` unspecified) when the member cannot be read as text or
// `root` is neither an object nor null.
bool ReadMemberText(const Json::Value& root, const char* name, std::string* text);

// Whether `root` (an object or null) has the member and it is not null.
bool HasNonNullMember(const Json::Value& root, const char* name);
