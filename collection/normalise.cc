// Value normalisation: percent step, charset step, the class tests that stop
// the loop, and the once-only base64 step.
#include "collection/normalise.h"

#include "text/text_helpers.h"

namespace {

constexpr int kMaxPasses = 9;

// POSIX-locale byte classes as explicit ranges, so that neither the process
// locale nor the signedness of char changes them.
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool IsLetter(unsigned char c) { return IsUpper(c) || IsLower(c); }
bool IsSpace(unsigned char c) { return (c >= 0x09 && c <= 0x0d) || c == 0x20; }
bool IsPunct(unsigned char c) {
  return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}
bool IsPrintable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }

// The 6-bit value of a base64 symbol, -1 for a byte outside the alphabet.
// "=" has no value of its own; the decoder gives it 0 where it stands inside.
int SymbolValue(unsigned char c) {
  if (IsUpper(c)) return c - 'A';
  if (IsLower(c)) return c - 'a' + 26;
  if (IsDigit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool IsDigitSpaceOrPunct(const std::string& value) {
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!IsDigit(c) && !IsSpace(c) && !IsPunct(c)) return false;
  }
  return true;
}

bool IsAllLetters(const std::string& value) {
  for (char ch : value) {
    if (!IsLetter(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

bool HasUnprintableAfterConversion(std::string& value) {
  ConvertIfUtf8(value, &value);
  for (char ch : value) {
    if (!IsPrintable(static_cast<unsigned char>(ch))) return true;
  }
  return false;
}

std::string Base64Decode(const std::string& in) {
  std::string symbols;
  symbols.reserve(in.size());
  for (char ch : in) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (SymbolValue(c) >= 0 || c == '=') symbols.push_back(ch);
  }
  const size_t n = symbols.size();
  if (n == 0 || n % 4 != 0) return std::string();
  size_t padding = 0;
  if (symbols[n - 1] == '=') padding = symbols[n - 2] == '=' ? 2 : 1;
  const size_t data_symbols = n - padding;

  std::string out;
  out.reserve(n - padding - n / 4);
  unsigned long bits = 0;
  int count = 0;
  for (size_t i = 0; i < data_symbols; ++i) {
    const int v = SymbolValue(static_cast<unsigned char>(symbols[i]));
    bits = (bits << 6) | static_cast<unsigned long>(v < 0 ? 0 : v);
    if (++count == 4) {
      out.push_back(static_cast<char>((bits >> 16) & 0xff));
      out.push_back(static_cast<char>((bits >> 8) & 0xff));
      out.push_back(static_cast<char>(bits & 0xff));
      bits = 0;
      count = 0;
    }
  }
  // A final group of two or three symbols carries one or two bytes.
  if (count == 2) {
    out.push_back(static_cast<char>((bits >> 4) & 0xff));
  } else if (count == 3) {
    out.push_back(static_cast<char>((bits >> 10) & 0xff));
    out.push_back(static_cast<char>((bits >> 2) & 0xff));
  }
  return out;
}

bool LooksLikeBase64(const std::string& value, std::string& decoded) {
  const size_t n = value.size();
  if (n == 0 || n % 4 != 0) return false;
  const bool ends_with_pad = value[n - 1] == '=';
  bool lower = false, upper = false, digit = false, special = false;
  for (char ch : value) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsLower(c)) {
      lower = true;
    } else if (IsUpper(c)) {
      upper = true;
    } else if (IsDigit(c)) {
      digit = true;
    } else if (c == '+' || c == '/') {
      special = true;
    } else if (c == '=') {
      if (!ends_with_pad) return false;
      special = true;
    } else {
      return false;
    }
  }
  const bool candidate = (special && (lower || upper || digit)) || (lower && upper && digit);
  if (!candidate) return false;
  decoded = Base64Decode(value);
  return true;
}

void NormaliseValue(std::string& value) {
  bool percent_decoded = false;
  bool converted_from_utf8 = false;
  bool base64_decoded = false;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    // Percent step.
    std::string decoded = UrlDecode(value);
    const bool changed = decoded != value;
    value.swap(decoded);
    if (changed && !percent_decoded) {
      percent_decoded = true;
      continue;
    }
    // Charset step, in place.
    if (ConvertIfUtf8(value, &value) && !converted_from_utf8) {
      converted_from_utf8 = true;
      continue;
    }
    // Plain numbers, punctuation and words have nothing more to peel.
    if (IsDigitSpaceOrPunct(value) || IsAllLetters(value)) return;
    // Base64 step, once, and only when it yields printable text.
    if (!base64_decoded) {
      std::string bytes;
      if (LooksLikeBase64(value, bytes) && !HasUnprintableAfterConversion(bytes)) {
        value.swap(bytes);
        base64_decoded = true;
        continue;
      }
    }
    return;
  }
}
