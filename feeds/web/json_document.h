// Reading the JSON lines of the two logs with simdjson (a DOM parse several
// times faster than jsoncpp's, which would make the feed slower than the
// module that drains its records).
//
// simdjson refuses a document that is not valid UTF-8, and both logs may hold
// raw request bytes; such a document is read with every invalid sequence as
// U+FFFD, which the records' conversion to GBK turns into "?".
//
// Thread safety: one parser per thread (thread_local); an element is valid
// until the next Parse on the same thread.
#pragma once

#include <string>
#include <string_view>

#include <simdjson.h>

namespace webfeed {

// An element, or the error that reaching it met (a missing member, a value
// of another type): every step on an error gives the same error, so that a
// chain of lookups needs one check at its end.
using JsonValue = simdjson::simdjson_result<simdjson::dom::element>;

// Parses `text`; false when it is not JSON (or nested deeper than simdjson's
// limit). Never throws.
bool ParseJsonDocument(std::string_view text, simdjson::dom::element* root);

// The member `name` of `object` when it is a string; empty when `object` is
// an error or not an object, lacks the member, or the member is not a string.
std::string_view StringMember(JsonValue object, std::string_view name);

// As StringMember, the name compared without regard to ASCII case.
std::string_view StringMemberAnyCase(JsonValue object, std::string_view name);

// A whole number written as a number or as decimal text ("942100"); false
// for anything else.
bool NumberValue(JsonValue value, long* number);

}  // namespace webfeed
