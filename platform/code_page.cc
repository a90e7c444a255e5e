#include "platform/code_page.h"

#include <errno.h>
#include <iconv.h>

#include <cstdint>
#include <vector>

namespace platform {
namespace {

// A conversion descriptor per thread and direction, opened on the thread's
// first conversion and closed when the thread ends: iconv_t must not be shared
// between threads, and opening one (a look-up in the gconv module cache) costs
// more than converting a short text. Both directions are stateless encodings;
// the descriptor is put back into its initial state before every use, so a
// conversion that failed half-way leaves nothing behind for the next one.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // The descriptor in its initial state; only when ok().
  iconv_t get() const {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    return cd_;
  }

 private:
  iconv_t cd_;
};

Converter& GbkToUtf8Converter() {
  thread_local Converter conv("UTF-8", "GBK");
  return conv;
}

Converter& Utf32ToGbkConverter() {
  thread_local Converter conv("GBK", "UTF-32LE");
  return conv;
}

// Makes room for at least `more` further output bytes behind `used`.
void Grow(std::string* buf, size_t used, size_t more) {
  if (buf->size() - used < more) buf->resize(used + more + buf->size());
}

// Decodes UTF-8 into code points. A byte sequence that is not well-formed
// UTF-8 (overlong forms, surrogates, values above U+10FFFF, stray trail
// bytes, a sequence cut short) becomes one '?' per maximal ill-formed subpart,
// the granularity the Unicode standard recommends and the Windows converter
// follows; decoding resumes at the first byte that broke the sequence.
std::vector<uint32_t> DecodeUtf8(const std::string& in, bool* well_formed = nullptr) {
  std::vector<uint32_t> cps;
  cps.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      cps.push_back(b);
      ++i;
      continue;
    }
    int trail = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first trail byte
    uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      trail = 1;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      trail = 2;
      cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;  // no overlong forms
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      trail = 3;
      cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;  // no overlong forms
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      cps.push_back('?');  // C0, C1, F5..FF or a stray trail byte
      if (well_formed) *well_formed = false;
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool good = true;
    for (int k = 0; k < trail; ++k, ++j) {
      const unsigned char first_lo = k == 0 ? lo : 0x80;
      const unsigned char first_hi = k == 0 ? hi : 0xBF;
      if (j >= n || p[j] < first_lo || p[j] > first_hi) {
        good = false;
        break;
      }
      cp = (cp << 6) | (p[j] & 0x3F);
    }
    cps.push_back(good ? cp : '?');
    if (!good && well_formed) *well_formed = false;
    i = j;  // on failure j is the byte that broke the sequence
  }
  return cps;
}

}  // namespace

bool IsWellFormedUtf8(const std::string& in) {
  bool well_formed = true;
  DecodeUtf8(in, &well_formed);
  return well_formed;
}

bool GbkToUtf8(const std::string& in, std::string* out) {
  out->clear();
  if (in.empty()) return true;
  Converter& conv = GbkToUtf8Converter();
  if (!conv.ok()) return false;
  const iconv_t cd = conv.get();

  std::string buf(in.size() * 3 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  size_t used = 0;
  while (true) {
    char* dst = &buf[used];
    size_t dst_left = buf.size() - used;
    const size_t rc =
        iconv(cd, src_left ? &src : nullptr, src_left ? &src_left : nullptr, &dst, &dst_left);
    used = buf.size() - dst_left;
    if (rc != static_cast<size_t>(-1)) {
      if (src_left == 0) break;
      continue;
    }
    if (errno == E2BIG) {
      Grow(&buf, used, 64);
      continue;
    }
    return false;  // EILSEQ or EINVAL: not valid GBK, or a cut-off pair
  }
  buf.resize(used);
  out->swap(buf);
  return true;
}

bool Utf8ToGbk(const std::string& in, std::string* out) {
  out->clear();
  if (in.empty()) return true;
  Converter& conv = Utf32ToGbkConverter();
  if (!conv.ok()) return false;
  const iconv_t cd = conv.get();

  const std::vector<uint32_t> cps = DecodeUtf8(in);
  std::string wide(cps.size() * 4, '\0');
  for (size_t k = 0; k < cps.size(); ++k) {
    for (int s = 0; s < 4; ++s) wide[k * 4 + s] = static_cast<char>((cps[k] >> (8 * s)) & 0xFF);
  }

  std::string buf(cps.size() * 2 + 16, '\0');
  char* src = &wide[0];
  size_t src_left = wide.size();
  size_t used = 0;
  while (src_left > 0) {
    char* dst = &buf[used];
    size_t dst_left = buf.size() - used;
    const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    used = buf.size() - dst_left;
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) {
      Grow(&buf, used, 64);
    } else if (errno == EILSEQ && src_left >= 4) {
      // A character GBK cannot represent: the platform's default character.
      Grow(&buf, used, 1);
      buf[used++] = '?';
      src += 4;
      src_left -= 4;
    } else {
      return false;  // cannot happen with whole 4-byte units; fail safe
    }
  }
  buf.resize(used);
  out->swap(buf);
  return true;
}

}  // namespace platform
