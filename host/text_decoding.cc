/*
 * Checks and decodes text one character at a time. Utf8Sequence is the strict test on which IsUtf8
 * is built, and TextToUtf8 uses that answer to choose between returning the bytes unchanged and
 * sending them through CGbkDecoder. A length of 0 means that nothing valid starts at that
 * position, and the caller decides how to go on.
 */
#include "host/text_decoding.h"

namespace host {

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
    return 0;
  }
  // Also keeps the loop below from reading past the end of the text.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: E4 B8 AD gives 0x4, then 0x138, then 0x4E2D.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // E0 80 80 decodes to 0, below its minimum of 0x800, and F4 90 80 80 to 0x110000, above the last
  // code point; both are refused.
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

CGbkDecoder::CGbkDecoder() : cd_(iconv_open("UTF-8", "GBK")) {}

CGbkDecoder::~CGbkDecoder() {
  // iconv_open reports failure as -1, which is no descriptor to close.
  if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
}

size_t CGbkDecoder::Next(const std::string& s, size_t i, std::string* out) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
    return 1;
  }
  if (cd_ == reinterpret_cast<iconv_t>(-1) || i + 1 >= s.size() || c < 0x81 || c > 0xFE) return 0;
  const auto t = static_cast<unsigned char>(s[i + 1]);
  if (t < 0x40 || t > 0xFE || t == 0x7F) return 0;
  char in[2] = {s[i], s[i + 1]};
  char buffer[8];
  char* src = in;
  char* dst = buffer;
  size_t src_left = 2, dst_left = sizeof buffer;
  // Puts the converter back in its initial state, so an earlier character that failed cannot
  // affect this one.
  iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  if (iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) || src_left != 0)
    return 0;
  out->append(buffer, sizeof buffer - dst_left);
  return 2;
}

std::string TextToUtf8(const std::string& bytes, bool* as_gbk, bool* lossless) {
  *lossless = true;
  *as_gbk = !IsUtf8(bytes);
  if (!*as_gbk) return bytes;
  // One converter per thread: iconv_open reads the charset tables.
  thread_local CGbkDecoder decoder;
  std::string out;
  // Two GBK bytes often become three in UTF-8, hence half as much again; the string still grows if
  // that is too little.
  out.reserve(bytes.size() + bytes.size() / 2);
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = decoder.Next(bytes, i, &out);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      *lossless = false;
      ++i;
    } else {
      i += n;
    }
  }
  return out;
}

}  // namespace host
