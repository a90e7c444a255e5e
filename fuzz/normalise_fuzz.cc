// NormaliseValue and the byte-class helpers over arbitrary parameter values
// (NUL and bytes 0x80-0xFF included).
//
// Properties checked for every input: normalisation never makes a value
// longer (each pass decodes percent-escapes, converts UTF-8 to GBK or
// decodes base64, and each of those only shrinks or keeps the bytes); a
// value the base64 test accepts decodes to exactly what Base64Decode gives.
#include <cstddef>
#include <cstdint>
#include <string>

#include "collection/normalise.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::string value = input;
  NormaliseValue(value);
  fuzz::Require(value.size() <= input.size(), "NormaliseValue made the value longer");

  std::string decoded = "untouched";
  if (LooksLikeBase64(input, decoded)) {
    fuzz::Require(decoded == Base64Decode(input), "LooksLikeBase64 and Base64Decode disagree");
    fuzz::Require(!input.empty() && input.size() % 4 == 0, "base64 candidate of a bad length");
  } else {
    fuzz::Require(decoded == "untouched", "LooksLikeBase64 changed its output on false");
  }
  fuzz::Require(Base64Decode(input).size() <= input.size() * 3 / 4 + 3, "base64 output too long");

  (void)IsDigitSpaceOrPunct(input);
  (void)IsAllLetters(input);
  std::string converted = input;
  (void)HasUnprintableAfterConversion(converted);
  return 0;
}
