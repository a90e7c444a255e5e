// Conversion between the local ANSI code page (GBK, code page 936) and UTF-8,
// through iconv. Stateless; any thread.
#pragma once

#include <string>

namespace platform {

// GBK -> UTF-8. False (out empty) when the input is not valid GBK.
bool GbkToUtf8(const std::string& in, std::string* out);
// UTF-8 -> GBK. Every character GBK cannot represent and every invalid UTF-8
// sequence becomes "?". False only when iconv is unavailable.
bool Utf8ToGbk(const std::string& in, std::string* out);
// True when `in` is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF); the empty text is.
bool IsWellFormedUtf8(const std::string& in);

}  // namespace platform
