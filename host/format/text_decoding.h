// Decoding the texts the module hands over: UTF-8 as it is, anything else as
// GBK (the module's native encoding), one character at a time so that a bad
// byte stops nothing after it.
//
// Thread safety: any thread (the GBK table is filled once, at its first use).
#pragma once

#include <string>

namespace host {

// Length of the valid UTF-8 sequence at s[i], with its code point; 0 when
// the bytes there are not one (overlong forms and surrogates included).
size_t Utf8Sequence(const std::string& s, size_t i, unsigned* code_point);

// Every byte of `s` belongs to a valid UTF-8 sequence.
bool IsUtf8(const std::string& s);

// GBK to UTF-8 as iconv decodes it, one character per call (from a table
// of every GBK pair that iconv fills once for the process).
class CGbkDecoder {
 public:
  // Decodes the character at s[i] and appends its UTF-8 form to `out`.
  // Returns the bytes it took: 1 for ASCII, 2 for a GBK pair; 0 (nothing
  // appended) when the byte there starts no valid GBK character, or when
  // iconv has no GBK converter on this system.
  size_t Next(const std::string& s, size_t i, std::string* out);
};

// `bytes` as UTF-8: unchanged when valid UTF-8, else read as GBK with each
// byte that starts no GBK character replaced by U+FFFD. `*as_gbk` tells
// whether the GBK reading was used, `*lossless` whether no byte was
// replaced (the original bytes can be had back from the result).
std::string TextToUtf8(const std::string& bytes, bool* as_gbk, bool* lossless);

}  // namespace host
