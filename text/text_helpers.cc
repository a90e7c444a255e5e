#include "text/text_helpers.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <uchardet/uchardet.h>

#include <cstring>

#include "platform/code_page.h"

namespace {

// The input up to its first NUL byte.
std::string UpToNul(const std::string& in) {
  const size_t nul = in.find('\0');
  return nul == std::string::npos ? in : in.substr(0, nul);
}

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The calling thread's detector, deleted when the thread ends.
class CharsetDetector {
 public:
  CharsetDetector() : detector_(uchardet_new()) {}
  ~CharsetDetector() {
    if (detector_ != nullptr) uchardet_delete(detector_);
  }
  CharsetDetector(const CharsetDetector&) = delete;
  CharsetDetector& operator=(const CharsetDetector&) = delete;
  uchardet_t get() const { return detector_; }

 private:
  uchardet_t detector_;
};

}  // namespace

std::string UrlDecode(const std::string& in) {
  const std::string text = UpToNul(in);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() &&
               HexValue(static_cast<unsigned char>(text[i + 1])) >= 0 &&
               HexValue(static_cast<unsigned char>(text[i + 2])) >= 0) {
      const int value = HexValue(static_cast<unsigned char>(text[i + 1])) * 16 +
                        HexValue(static_cast<unsigned char>(text[i + 2]));
      if (value == 0) break;  // "%00": the result ends here
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string LocalToUtf8(const std::string& in) {
  const std::string text = UpToNul(in);
  if (text.empty()) return std::string();
  std::string out;
  if (!platform::GbkToUtf8(text, &out)) return std::string();
  // The result, with its terminating NUL, must fit 3 * n + 1 bytes.
  if (out.size() > 3 * text.size()) return std::string();
  return out;
}

std::string Utf8ToLocal(const std::string& in) {
  const std::string text = UpToNul(in);
  if (text.empty()) return std::string();
  std::string out;
  if (!platform::Utf8ToGbk(text, &out)) return std::string();
  // The result, with its terminating NUL, must fit n + 1 bytes.
  if (out.size() > text.size()) return std::string();
  return out;
}

bool ConvertIfUtf8(const std::string& value, std::string* out) {
  // uchardet engages its UTF-8 prober only after a byte above 0x7F; for a
  // value without one it names "ASCII" or a 7-bit escape encoding (HZ,
  // ISO-2022), never "UTF-8". Such values (most parameter values, and every
  // one that percent-decoding left plain) skip the detector and its pass over
  // the bytes. tests/perf_equivalence holds the proof on a corpus.
  bool high_byte = false;
  for (char ch : value) {
    if (static_cast<unsigned char>(ch) > 0x7F) {
      high_byte = true;
      break;
    }
  }
  if (!high_byte) return false;
  // One detector per thread, put back into its initial state by
  // uchardet_reset before each value: creating and deleting a detector (its
  // thirty-odd probers) cost as much as the detection itself, and a reset
  // detector names every value as a fresh one does (tests/perf_equivalence
  // compares the two over a corpus in mixed order).
  thread_local CharsetDetector detector;
  if (detector.get() == nullptr) return false;
  uchardet_reset(detector.get());
  std::string charset;
  if (uchardet_handle_data(detector.get(), value.data(), value.size()) == 0) {
    uchardet_data_end(detector.get());
    const char* name = uchardet_get_charset(detector.get());
    if (name != nullptr) charset = name;
  }
  if (charset != "UTF-8") return false;
  std::string converted = Utf8ToLocal(value);  // `out` may be &value
  out->swap(converted);
  return true;
}

namespace {

// MD5 from the default provider, in a library context of the module's own:
// the digests are record keys, not protection, and a process whose OpenSSL
// configuration allows only FIPS algorithms (default properties "fips=yes")
// would otherwise refuse MD5 and give every URL the same empty key. The
// context reads no configuration file. Made once for the process (the
// digest null when even the default provider cannot be loaded) and freed
// when the module is unloaded or the process ends: by then the receiver
// threads, whose per-thread contexts hold references to the digest, have
// ended (each releases its reference as its thread ends).
class Md5Provider {
 public:
  Md5Provider() {
    library_ = OSSL_LIB_CTX_new();
    if (library_ == nullptr) return;
    provider_ = OSSL_PROVIDER_load(library_, "default");
    if (provider_ != nullptr) md_ = EVP_MD_fetch(library_, "MD5", "provider=default");
  }
  ~Md5Provider() {
    EVP_MD_free(md_);
    if (provider_ != nullptr) OSSL_PROVIDER_unload(provider_);
    OSSL_LIB_CTX_free(library_);
  }
  Md5Provider(const Md5Provider&) = delete;
  Md5Provider& operator=(const Md5Provider&) = delete;

  EVP_MD* md() const { return md_; }

 private:
  OSSL_LIB_CTX* library_ = nullptr;
  OSSL_PROVIDER* provider_ = nullptr;
  EVP_MD* md_ = nullptr;
};

EVP_MD* FetchMd5() {
  static const Md5Provider provider;
  return provider.md();
}

// The fetched MD5 and a digest context, per thread: a request builds dozens
// of record keys, and fetching the algorithm and allocating a context cost
// more than hashing a short name. EVP_DigestInit_ex starts every digest
// afresh.
class Md5Context {
 public:
  Md5Context() : md_(FetchMd5()), ctx_(EVP_MD_CTX_new()) {
    if (md_ != nullptr) EVP_MD_up_ref(md_);
  }
  ~Md5Context() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(md_);
  }
  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;

  bool Digest(const std::string& in, unsigned char* digest, unsigned int* digest_len) {
    return md_ != nullptr && ctx_ != nullptr && EVP_DigestInit_ex(ctx_, md_, nullptr) == 1 &&
           EVP_DigestUpdate(ctx_, in.data(), in.size()) == 1 &&
           EVP_DigestFinal_ex(ctx_, digest, digest_len) == 1;
  }

 private:
  EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

}  // namespace

bool Md5Available() { return FetchMd5() != nullptr; }

std::string Md5Hex(const std::string& in) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  thread_local Md5Context md5;
  if (!md5.Digest(in, digest, &digest_len)) return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest_len * 2);
  for (unsigned int k = 0; k < digest_len; ++k) {
    hex.push_back(kHex[digest[k] >> 4]);
    hex.push_back(kHex[digest[k] & 0x0F]);
  }
  return hex;
}
