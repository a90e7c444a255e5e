// Text helpers for text that crosses encodings: percent-decoding, local code
// page (GBK) <-> UTF-8, UTF-8 detection with uchardet, MD5 in hexadecimal.
// All stateless; any thread.
#pragma once

#include <string>

// One level of percent-decoding ("+" is a space); the input is read up to its
// first NUL and the output ends at the first NUL it would contain.
std::string UrlDecode(const std::string& in);
// Local code page -> UTF-8, read up to the first NUL; empty on failure (bytes
// that are not valid GBK) or when the result would not fit 3 * n + 1 bytes.
std::string LocalToUtf8(const std::string& in);
// UTF-8 -> local code page, read up to the first NUL; "?" for what the code
// page cannot represent and for every invalid UTF-8 sequence; empty on
// failure or when the result would not fit n + 1 bytes.
std::string Utf8ToLocal(const std::string& in);
// When uchardet names `value` (all its bytes) exactly "UTF-8", sets *out to
// Utf8ToLocal(value) and returns true; otherwise false, *out untouched.
// `out` may be &value. A value with a byte above 0x7F goes to the calling
// thread's detector, reset before each value (it names the value as a fresh
// one would); false when none can be made. A value without such a byte
// returns false at once (the detector never names it "UTF-8").
bool ConvertIfUtf8(const std::string& value, std::string* out);
// MD5 of all bytes, 32 lower-case hexadecimal characters, from OpenSSL's
// default provider whatever the process's OpenSSL configuration allows
// (FIPS-only included). Empty only when that provider cannot be loaded at
// all: Md5Available() says so beforehand, and the baseline store is then
// not opened, so that no record is ever keyed by an empty digest.
std::string Md5Hex(const std::string& in);
bool Md5Available();
