/*
 * Turns raw bytes into text that can be printed on one terminal line, with control characters
 * shown as escapes. DisplayText picks one decoding for the whole text: UTF-8 if every sequence is
 * valid, else GBK, where bytes that do not convert appear as hex. EscapedBytes skips decoding and
 * keeps printable ASCII alone.
 */
#include "host/terminal_text.h"

#include <iconv.h>

#include <cstdio>

namespace host {

namespace {

void AppendHex(std::string* out, const char* prefix, unsigned value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
  out->append(buffer);
}

// One ASCII byte, escaped when it is a control character. A backslash stays
// as it is: JSON texts are full of them, and the printout is for reading.
void AppendAscii(std::string* out, unsigned char c) {
  switch (c) {
    case '\n': out->append("\\n"); return;
    case '\r': out->append("\\r"); return;
    case '\t': out->append("\\t"); return;
    default: break;
  }
  if (c < 0x20 || c == 0x7f) {
    AppendHex(out, "\\x", c, 2);
  } else {
    out->push_back(static_cast<char>(c));
  }
}

// Length of the valid UTF-8 sequence at s[i], with its code point; 0 when
// the bytes there are not one (overlong forms and surrogates included).
size_t Utf8Sequence(const std::string& s, size_t i, unsigned* code_point) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  unsigned cp, min;
  if (c < 0x80) {
    *code_point = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    // Not a lead byte: 80 to BF continue a sequence, C0 and C1 could start overlong forms alone,
    // and F5 upwards would pass 0x10FFFF.
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // `min` catches overlong forms: E0 80 80 decodes to 0, below the 0x800 a three-byte form must
  // reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code_point = cp;
  return n;
}

bool IsUtf8(const std::string& s) {
  unsigned cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Sequence(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Needs text that passed IsUtf8: a length of 0 would leave `i` where it is and the loop would not
// end.
std::string ShowUtf8(const std::string& s) {
  std::string out;
  unsigned cp = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Sequence(s, i, &cp);
    if (n == 1) {
      AppendAscii(&out, static_cast<unsigned char>(s[i]));
    } else if (cp >= 0x80 && cp <= 0x9F) {
      AppendHex(&out, "\\u", cp, 4);  // C1 controls
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

// Owns one iconv descriptor; a copy would close it twice.
class GbkDecoder {
 public:
  GbkDecoder() : cd_(iconv_open("UTF-8", "GBK")) {}
  ~GbkDecoder() {
    if (ok()) iconv_close(cd_);
  }
  GbkDecoder(const GbkDecoder&) = delete;
  GbkDecoder& operator=(const GbkDecoder&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts the two bytes of one GBK character; false when GBK has none.
  bool Convert(const char* pair, std::string* out) {
    char in[2] = {pair[0], pair[1]};
    char buffer[8];
    char* src = in;
    char* dst = buffer;
    size_t src_left = 2, dst_left = sizeof buffer;
    // Puts the descriptor back in its initial state, so a pair that failed before cannot affect
    // this one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) || src_left != 0)
      return false;
    out->append(buffer, sizeof buffer - dst_left);
    return true;
  }

 private:
  iconv_t cd_;
};

std::string ShowGbk(const std::string& s) {
  GbkDecoder decoder;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendAscii(&out, c);
      ++i;
      continue;
    }
    // A lead byte at the very end has no partner and falls through to the hex escape, as does
    // every high byte when iconv has no GBK.
    if (decoder.ok() && i + 1 < s.size() && c >= 0x81 && c <= 0xFE) {
      const auto t = static_cast<unsigned char>(s[i + 1]);
      if (t >= 0x40 && t <= 0xFE && t != 0x7F && decoder.Convert(&s[i], &out)) {
        i += 2;
        continue;
      }
    }
    // Escapes the lead byte alone; the byte after it is looked at afresh, so an ASCII character
    // there stays readable.
    AppendHex(&out, "\\x", c, 2);
    ++i;
  }
  return out;
}

}  // namespace

std::string DisplayText(const std::string& bytes) {
  return IsUtf8(bytes) ? ShowUtf8(bytes) : ShowGbk(bytes);
}

// A newline becomes \x0a here, not \n as in DisplayText.
std::string EscapedBytes(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      AppendHex(&out, "\\x", c, 2);
    }
  }
  return out;
}

}  // namespace host
