/*
 * Loads the NATS user name and password or an NKey seed from small files on disk, and turns a seed
 * into the public key that the server knows. Both readers go through one routine that opens the
 * file, checks its type and mode on the open descriptor and caps its size; the text is then cut
 * into lines. A seed line is decoded from base32, checked by length, prefix and checksum, and
 * handed to OpenSSL as an Ed25519 key, whose public half is encoded back to base32. The startup
 * check runs the same readers and drops what they return.
 */
#include "host/forwarding/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace host {
namespace forwarding {

namespace {

constexpr size_t kMaxSecretFile = 64 * 1024;
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// The first byte of every seed's prefix (the second names the key's type).
constexpr uint8_t kSeedPrefix = 18 << 3;

// Reads a secret file that only its owner (and group) may read; false with
// `*error` otherwise.
bool ReadSecretFile(const std::string& path, const char* what, std::string* text,
                    std::string* error) {
  // O_NOFOLLOW refuses a path whose last component is a symbolic link, and O_CLOEXEC keeps the
  // descriptor out of programs the process executes.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = std::string("cannot read the ") + what + " " + path;
    return false;
  }
  struct stat st;
  // fstat asks about the open descriptor, so the file checked is the file read even if the path is
  // replaced in between.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = std::string("the ") + what + " " + path + " is not a regular file";
    return false;
  }
  // Group read stays allowed, so 0640 passes; 0660 fails on the group's write bit and 0644 on the
  // others' read bit.
  if ((st.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) != 0) {
    close(fd);
    *error = std::string("the ") + what + " " + path +
             " may be read or changed by other users (chmod 0600 or 0640)";
    return false;
  }
  text->clear();
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
    text->append(buffer, static_cast<size_t>(n));
    // Leaves the loop with n still positive; the size test after it turns this into a failure.
    if (text->size() > kMaxSecretFile) break;
  }
  close(fd);
  if (n < 0 || text->size() > kMaxSecretFile) {
    OPENSSL_cleanse(&(*text)[0], text->size());
    *error = std::string("cannot read the ") + what + " " + path;
    return false;
  }
  return true;
}

// The text's lines, without their ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline adds no empty line and an empty text gives no lines, but an empty line in the
  // middle is kept, so line numbers stay true.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// CRC-16 with polynomial 0x1021 and start value 0, high bit first, as NKeys use it.
uint16_t Crc16(const uint8_t* data, size_t size) {
  uint16_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    crc ^= static_cast<uint16_t>(data[i]) << 8;
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

bool Base32Decode(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    // Lower case, blanks and '=' are not in the alphabet, and one of them fails the whole text.
    const char* at = c == '\0' ? nullptr : std::char_traits<char>::find(kBase32, 32, c);
    if (at == nullptr) return false;
    // Old bits run off the top of the buffer; no more than the low 12 still matter (7 waiting plus
    // 5 new). Bits left at the end are dropped: 58 characters are 290 bits, so 36 bytes and 2
    // spare bits.
    buffer = (buffer << 5) | static_cast<uint32_t>(at - kBase32);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes->push_back(static_cast<uint8_t>(buffer >> bits));
    }
  }
  return true;
}

std::string Base32Encode(const std::vector<uint8_t>& bytes) {
  std::string text;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text += kBase32[(buffer >> bits) & 31];
    }
  }
  // The last bits are filled up with zeros and no '=' is added. The 35 bytes of a public key are
  // 280 bits, exactly 56 characters, and leave nothing for this line.
  if (bits > 0) text += kBase32[(buffer << (5 - bits)) & 31];
  return text;
}

}  // namespace

bool ReadUserFile(const std::string& path, std::string* user, std::string* password,
                  std::string* error) {
  std::string text;
  if (!ReadSecretFile(path, "user file", &text, error)) return false;
  const std::vector<std::string> lines = Lines(text);
  OPENSSL_cleanse(&text[0], text.size());
  if (lines.empty() || lines[0].empty()) {
    *error = "the user file " + path + " has no user name on its first line";
    return false;
  }
  *user = lines[0];
  *password = lines.size() > 1 ? lines[1] : "";
  return true;
}

bool NkeyPublicKey(const std::string& seed, std::string* public_key) {
  std::vector<uint8_t> raw;
  // 36 bytes are 2 of prefix, 32 of seed and 2 of checksum; the size is tested before raw is
  // indexed.
  if (!Base32Decode(seed, &raw) || raw.size() != 36 || (raw[0] & 0xf8) != kSeedPrefix) return false;
  const uint16_t crc = static_cast<uint16_t>(raw[34] | (raw[35] << 8));
  if (Crc16(raw.data(), 34) != crc) return false;
  // The type straddles the two prefix bytes. For "SU" the first is 0x95, whose low three bits give
  // 5 << 5 = 0xA0 (the second byte's top five bits being zero); 0xA0 >> 3 is 20, the letter 'U'
  // that then starts the public key.
  const uint8_t type = static_cast<uint8_t>(((raw[0] & 7) << 5) | ((raw[1] & 0xf8) >> 3));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw.data() + 2, 32);
  OPENSSL_cleanse(raw.data(), raw.size());
  if (key == nullptr) return false;
  std::vector<uint8_t> out(1 + 32);
  out[0] = type;
  size_t size = 32;
  const bool ok = EVP_PKEY_get_raw_public_key(key, out.data() + 1, &size) == 1 && size == 32;
  EVP_PKEY_free(key);
  if (!ok) return false;
  const uint16_t sum = Crc16(out.data(), out.size());
  out.push_back(static_cast<uint8_t>(sum & 0xff));
  out.push_back(static_cast<uint8_t>(sum >> 8));
  *public_key = Base32Encode(out);
  return true;
}

bool ReadNkeySeedFile(const std::string& path, std::string* public_key, std::string* error) {
  std::string text;
  if (!ReadSecretFile(path, "NKey seed file", &text, error)) return false;
  bool found = false;
  // The loop goes on after a seed is found because each line's copy is wiped at the end of its
  // turn. An 'S' line that does not decode leaves `found` false, and the next one is tried.
  for (std::string& line : Lines(text)) {
    const size_t first = line.find_first_not_of(" \t");
    if (!found && first != std::string::npos && line[first] == 'S')
      found =
          NkeyPublicKey(line.substr(first, line.find_last_not_of(" \t") - first + 1), public_key);
    OPENSSL_cleanse(&line[0], line.size());
  }
  OPENSSL_cleanse(&text[0], text.size());
  if (!found) *error = "the NKey seed file " + path + " holds no valid seed (a line \"SU...\")";
  return found;
}

bool CheckCredentialFiles(const ForwardSettings& settings, std::string* error) {
  if (!settings.user_file.empty()) {
    std::string user, password;
    if (!ReadUserFile(settings.user_file, &user, &password, error)) return false;
    OPENSSL_cleanse(&password[0], password.size());
  }
  std::string public_key;
  return settings.nkey_seed_file.empty() ||
         ReadNkeySeedFile(settings.nkey_seed_file, &public_key, error);
}

}  // namespace forwarding
}  // namespace host
