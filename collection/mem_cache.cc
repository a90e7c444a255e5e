/*
 * Converts record keys between hex text and digest bytes, and key sets between their compact form
 * and one flat byte string. The functions work in inverse pairs: the cache picks its map by
 * whether ParseDigestKey succeeds and rebuilds the record key with FormatDigestKey, while an
 * encoded key set is decoded when its entry loads again.
 */
#include "collection/mem_cache.h"

#include <cstring>

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: it would not format back to the same text
}

}  // namespace

bool ParseDigestKey(const std::string& text, MemCacheDigest* digest) {
  if (text.size() != 2 * digest->size()) return false;
  for (size_t i = 0; i < digest->size(); ++i) {
    const int high = HexDigit(text[2 * i]);
    const int low = HexDigit(text[2 * i + 1]);
    // Bytes of earlier pairs are already stored by now, so the digest is meaningful only on true.
    if (high < 0 || low < 0) return false;
    (*digest)[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

std::string FormatDigestKey(const MemCacheDigest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string text(2 * digest.size(), '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return text;
}

std::string EncodeEvictedKeySet(const FlatKeySet& keys) {
  std::string text;
  keys.ForEach([&](std::string_view key, bool unsaved) {
    // The length goes before the bytes, so a key may contain NUL: an unsaved "ab" takes 1 + 4 + 2
    // = 7 bytes.
    const uint32_t length = static_cast<uint32_t>(key.size());
    text.push_back(unsaved ? '\1' : '\0');
    text.append(reinterpret_cast<const char*>(&length), sizeof length);
    text.append(key.data(), key.size());
  });
  return text;
}

bool DecodeEvictedKeySet(const std::string& text, FlatKeySet* keys) {
  size_t at = 0;
  while (at < text.size()) {
    uint32_t length = 0;
    if (text.size() - at < 1 + sizeof length) return false;
    const bool unsaved = text[at] != '\0';
    std::memcpy(&length, text.data() + at + 1, sizeof length);
    at += 1 + sizeof length;
    if (text.size() - at < length) return false;
    keys->Insert(std::string_view(text.data() + at, length), unsaved);
    at += length;
  }
  return true;
}
