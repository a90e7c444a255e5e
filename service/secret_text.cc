#include "service/secret_text.h"

#include <cctype>

namespace service {

namespace {

// Characters that may stand in a URL's user information (RFC 3986
// unreserved, sub-delims, ':' and percent escapes).
bool InUserInfo(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (std::isalnum(u) || u >= 0x80) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '%':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ';':
    case '=':
    case ':':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string RedactUrlPasswords(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t pos = text.find("://"); pos != std::string::npos; pos = text.find("://", pos)) {
    const size_t start = pos + 3;
    size_t end = start;
    // A comma ends one URL of a list; it is not part of the user
    // information.
    while (end < text.size() && InUserInfo(text[end]) && text[end] != ',') ++end;
    if (end < text.size() && text[end] == '@' && end > start) {
      const size_t colon = text.find(':', start);
      const size_t secret = colon != std::string::npos && colon < end ? colon + 1 : start;
      out.append(text, copied, secret - copied);
      out += "***";
      copied = end;
    }
    pos = start;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace service
