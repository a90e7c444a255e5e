// Normalisation of parameter values before the high-risk checks: layers of
// percent-escapes, UTF-8 and base64 are peeled off in a bounded loop of passes.
// Byte classes are those of the POSIX locale (ASCII only; bytes 0x80-0xFF
// belong to no class), whatever the process locale is.
//
// All functions are stateless and take any bytes (NUL included); each pass
// costs time linear in the value's length. Runs on the collection receiver's
// thread.
#pragma once

#include <string>

// Replaces `value` with its normalised form: at most nine passes of percent
// decoding, UTF-8 to local code page conversion and (once) base64 decoding.
// Only the checks see the result; the request keeps the value as it arrived.
void NormaliseValue(std::string& value);

// True when `value` passes the base64 candidate test (length a non-zero
// multiple of 4, only base64 symbols, "=" only when the value ends with "=",
// and either a "+", "/" or "=" with a letter or digit, or all of upper case,
// lower case and digits); `decoded` then holds Base64Decode(value). On false
// `decoded` is untouched.
bool LooksLikeBase64(const std::string& value, std::string& decoded);

// Standard base64 (RFC 4648 alphabet, "=" padding). Bytes outside the
// alphabet and "=" are dropped first; a remainder whose length is not a
// multiple of 4 gives the empty string. A "=" before the final padding is
// decoded as the symbol of value 0. The result may hold any byte.
std::string Base64Decode(const std::string& in);

// Every byte is a digit, white space or punctuation (true for "").
bool IsDigitSpaceOrPunct(const std::string& value);
// Every byte is a letter (true for "").
bool IsAllLetters(const std::string& value);
// Applies ConvertIfUtf8 to `value` in place, then tells whether some byte is
// outside 0x20-0x7E.
bool HasUnprintableAfterConversion(std::string& value);
