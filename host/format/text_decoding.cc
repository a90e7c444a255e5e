#include "host/format/text_decoding.h"

#include <iconv.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace host {

namespace {
constexpr uint64_t kHighBits = 0x8080808080808080ULL;
}  // namespace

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
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code_point = cp;
  return n;
}

bool IsUtf8(const std::string& s) {
  const size_t size = s.size();
  unsigned cp;
  for (size_t i = 0; i < size;) {
    // Runs of ASCII eight bytes at a time: most texts are nothing else.
    uint64_t word;
    while (i + 8 <= size && (std::memcpy(&word, s.data() + i, 8), (word & kHighBits) == 0)) i += 8;
    if (i == size) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = Utf8Sequence(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// The UTF-8 form iconv gives for each two-byte GBK character (lead byte
// 0x81-0xFE, trail byte 0x40-0xFE but 0x7F), found once for the process:
// one iconv call per character was most of the time a GBK text took.
// GBK is stateless, so a pair decodes the same wherever it stands.
class CGbkTable {
 public:
  CGbkTable() : sizes_(kPairs, 0), bytes_(kPairs * kMaxBytes) {
    const iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return;  // no GBK converter: none decodes
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
      for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
        if (trail == 0x7F) continue;
        char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        const size_t at = Index(lead, trail);
        char* src = in;
        char* dst = &bytes_[at * kMaxBytes];
        size_t src_left = 2, dst_left = kMaxBytes;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<size_t>(-1) && src_left == 0)
          sizes_[at] = static_cast<unsigned char>(kMaxBytes - dst_left);
      }
    }
    iconv_close(cd);
  }

  // Appends the UTF-8 form of the pair; false when iconv refused it.
  bool Append(unsigned lead, unsigned trail, std::string* out) const {
    const size_t at = Index(lead, trail);
    if (sizes_[at] == 0) return false;
    out->append(&bytes_[at * kMaxBytes], sizes_[at]);
    return true;
  }

 private:
  static constexpr size_t kMaxBytes = 8;
  static constexpr size_t kPairs = (0xFE - 0x81 + 1) * (0xFE - 0x40 + 1);
  static size_t Index(unsigned lead, unsigned trail) {
    return (lead - 0x81) * (0xFE - 0x40 + 1) + (trail - 0x40);
  }

  std::vector<unsigned char> sizes_;
  std::vector<char> bytes_;
};

const CGbkTable& GbkTable() {
  static const CGbkTable table;
  return table;
}

}  // namespace

size_t CGbkDecoder::Next(const std::string& s, size_t i, std::string* out) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
    return 1;
  }
  if (i + 1 >= s.size() || c < 0x81 || c > 0xFE) return 0;
  const auto t = static_cast<unsigned char>(s[i + 1]);
  if (t < 0x40 || t > 0xFE || t == 0x7F) return 0;
  return GbkTable().Append(c, t, out) ? 2 : 0;
}

std::string TextToUtf8(const std::string& bytes, bool* as_gbk, bool* lossless) {
  *lossless = true;
  *as_gbk = !IsUtf8(bytes);
  if (!*as_gbk) return bytes;
  CGbkDecoder decoder;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  for (size_t i = 0; i < bytes.size();) {
    // A run of ASCII is copied as it is.
    size_t ascii = i;
    while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
    out.append(bytes, i, ascii - i);
    if ((i = ascii) == bytes.size()) break;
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
