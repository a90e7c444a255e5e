/*
 * Makes recorded bytes printable on a UTF-8 terminal. DisplayText judges the text as a whole:
 * valid UTF-8 is kept, anything else is read as GBK, and on both paths ASCII control characters
 * become visible escapes, so a line feed in a text can't break the printed line. EscapedBytes
 * decodes nothing.
 */
#include "host/format/terminal_text.h"

#include <cstdio>

#include "host/format/text_decoding.h"

namespace host {

namespace {

void AppendHex(std::string* out, const char* prefix, unsigned value, int digits) {
  char buffer[16];
  // Zero-padded to `digits`: 7 with two digits gives 07.
  std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
  out->append(buffer);
}

// One ASCII byte, escaped when it is a control character. A backslash stays
// as it is: JSON texts are full of them, and the printout is for reading.
void AppendAscii(std::string* out, unsigned char c) {
  switch (c) {
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f) {
    AppendHex(out, "\\x", c, 2);
  } else {
    out->push_back(static_cast<char>(c));
  }
}

std::string ShowUtf8(const std::string& s) {
  std::string out;
  unsigned cp = 0;
  for (size_t i = 0; i < s.size();) {
    // This relies on DisplayText's check: a length of 0 for a bad sequence would never move `i`
    // on.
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

std::string ShowGbk(const std::string& s) {
  CGbkDecoder decoder;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      AppendAscii(&out, c);
      ++i;
    } else if (const size_t n = decoder.Next(s, i, &out)) {
      i += n;
    } else {
      // No GBK character starts here: shows the byte as \xNN and moves on by that one alone, so
      // decoding resumes at the next byte.
      AppendHex(&out, "\\x", c, 2);
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string DisplayText(const std::string& bytes) {
  return IsUtf8(bytes) ? ShowUtf8(bytes) : ShowGbk(bytes);
}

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
