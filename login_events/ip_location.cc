#include "login_events/ip_location.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

#include "platform/safe_file.h"
#include "text/text_helpers.h"

namespace {

constexpr uint64_t kPrimaryHeader = 8;
constexpr uint64_t kPrimaryRecord = 16;
constexpr uint64_t kPrimaryTextMax = 255;    // a 256-byte buffer with its NUL
constexpr uint64_t kSecondaryTextMax = 127;  // a 128-byte buffer with its NUL
constexpr uint64_t kFirstOctetTable = 1024;

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Reads the whole file as raw bytes. False when it cannot be opened, is not
// a regular file (a FIFO there must not hang the start), reading fails,
// nothing was read, or memory runs out.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* out) {
  out->clear();
  constexpr size_t kMaxBytes = size_t{1} << 30;
  try {
    std::string data;
    if (!platform::ReadRegularFile(path, &data, kMaxBytes) || data.empty()) return false;
    out->assign(data.begin(), data.end());
    return true;
  } catch (const std::exception&) {
    out->clear();
    return false;
  }
}

// The plain form "D.D.D.D" (one to nine digits each, nothing before the
// first, no digit after the last) read as sscanf would read it; false for
// any other text, which is left to sscanf. Nine digits cannot overflow an
// int, so the values are exactly sscanf's.
bool ScanPlainFourNumbers(const char* p, int numbers[4]) {
  for (int k = 0; k < 4; ++k) {
    if (k > 0 && *p++ != '.') return false;
    int value = 0, digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      if (++digits > 9) return false;
      value = value * 10 + (*p - '0');
    }
    if (digits == 0) return false;
    numbers[k] = value;
  }
  return true;
}

// sscanf "%d.%d.%d.%d" into `numbers`; true when all four were read.
// Addresses as records carry them take the plain path (sscanf was most of a
// location look-up); the rest, with signs, spaces or long numbers, sscanf.
bool ScanFourNumbers(const std::string& text, int numbers[4]) {
  if (ScanPlainFourNumbers(text.c_str(), numbers)) return true;
  return std::sscanf(text.c_str(), "%d.%d.%d.%d", &numbers[0], &numbers[1], &numbers[2],
                     &numbers[3]) == 4;
}

// The address formed from four scanned numbers, their low eight bits each.
// Unsigned arithmetic: a negative number must not be shifted as an int.
uint32_t AddressOf(const int numbers[4]) {
  uint32_t address = 0;
  for (int k = 0; k < 4; ++k) {
    address = (address << 8) | (static_cast<uint32_t>(numbers[k]) & 0xFFu);
  }
  return address;
}

// Number of records of the primary table when they all lie inside the block;
// 0 otherwise (a short file or a count that points past the end).
uint32_t UsableRecordCount(const std::vector<uint8_t>& block) {
  if (block.size() < kPrimaryHeader) return 0;
  const uint32_t count = Le32(block.data());
  if (kPrimaryHeader + kPrimaryRecord * count > block.size()) return 0;
  return count;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Words at white space joined without separator, each word equal to the word
// just before it left out.
std::string JoinDroppingRepeats(const std::string& text) {
  std::string joined;
  std::string previous;
  bool have_previous = false;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    if (i == start) break;
    std::string word = text.substr(start, i - start);
    if (!have_previous || word != previous) joined += word;
    previous.swap(word);
    have_previous = true;
  }
  return joined;
}

// The local text of a table text: converted to the local code page, its
// words joined. Each thread keeps the last texts it converted (the
// conversion was a third of a web record's two look-ups, and a flood names
// few locations). Exact, as the result depends on the table text alone;
// bounded, a slot being taken over by the next text that hashes to it.
std::string LocalLocationText(const std::string& text) {
  struct Slot {
    bool used = false;
    std::string text, local;
  };
  constexpr size_t kSlots = 64;
  thread_local Slot slots[kSlots];
  Slot& slot = slots[std::hash<std::string>()(text) % kSlots];
  if (slot.used && slot.text == text) return slot.local;
  std::string local = JoinDroppingRepeats(Utf8ToLocal(text));
  slot.used = false;  // stays empty if an assignment below throws
  slot.text = text;
  slot.local = local;
  slot.used = true;
  return local;
}

}  // namespace

AreaIndexDb& ProcessAreaIndexDb() {
  static AreaIndexDb db;
  return db;
}

bool LoadAreaIndexDb(const std::string& path) {
  return LoadAreaIndexDb(path, &ProcessAreaIndexDb());
}

bool LoadAreaIndexDb(const std::string& path, AreaIndexDb* db) {
  *db = AreaIndexDb();
  std::vector<uint8_t> file;
  if (!ReadWholeFile(path, &file)) return false;
  if (file.size() < 4) return false;
  const uint32_t n = Be32(file.data());
  // The index (N bytes behind the header) must lie in the file and hold at
  // least the first-octet table.
  if (n < kFirstOctetTable || 4 + static_cast<uint64_t>(n) > file.size()) return false;
  try {
    db->index.assign(file.begin() + 4, file.begin() + 4 + n);
  } catch (const std::bad_alloc&) {
    *db = AreaIndexDb();
    return false;
  }
  for (int a = 0; a < 256; ++a) db->first_octet[a] = Le32(db->index.data() + 4 * a);
  db->n = n;
  db->file.swap(file);
  db->loaded = true;
  return true;
}

bool LoadIpLocationDb(const std::string& path, IpLocationDb* db) {
  std::vector<uint8_t>& block = db->mutable_block();
  return ReadWholeFile(path, &block);
}

bool ParseIpv4(const std::string& text, uint32_t* address) {
  int numbers[4];
  if (!ScanFourNumbers(text, numbers)) return false;
  *address = AddressOf(numbers);
  return true;
}

RangeSearchResult SearchIpRanges(const IpLocationDb& db, uint32_t address, RangeSearchEnd end) {
  RangeSearchResult result;
  const std::vector<uint8_t>& block = db.block();
  const uint32_t count = UsableRecordCount(block);
  if (count == 0) return result;
  uint32_t lo = 0, hi = count;
  uint32_t previous = 0;  // the record probed last, once result.probes > 0
  while (true) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (result.probes > count) break;
    // The bounds move to the probed record, not past it; once a probe repeats
    // the previous one, lo and hi can no longer change and every further probe
    // gives the same answer until the limit above.
    if (end == RangeSearchEnd::kRepeatedProbe && result.probes > 0 && mid == previous) break;
    if (mid >= count) break;  // cannot happen while lo <= hi <= count; kept as a guard
    const uint8_t* r = block.data() + kPrimaryHeader + kPrimaryRecord * mid;
    ++result.probes;
    const uint32_t first = Le32(r);
    const uint32_t last = Le32(r + 4);
    if (first <= address && address <= last) {
      result.found = true;
      result.record = mid;
      return result;
    }
    if (address > last) {
      lo = mid;
    } else {
      hi = mid;  // address < first
    }
    previous = mid;
  }
  return result;
}

std::string FindInIpLocationDb(const IpLocationDb& db, const std::string& address) {
  if (!db.loaded()) return std::string();
  uint32_t value = 0;
  if (!ParseIpv4(address, &value)) return std::string();
  const RangeSearchResult hit = SearchIpRanges(db, value);
  if (!hit.found) return std::string();
  const std::vector<uint8_t>& block = db.block();
  const uint8_t* r = block.data() + kPrimaryHeader + kPrimaryRecord * hit.record;
  const uint64_t offset = Le32(r + 8);
  const uint64_t length = Le32(r + 12);
  if (offset + length > block.size()) return std::string();
  const uint64_t take = length < kPrimaryTextMax ? length : kPrimaryTextMax;
  const char* text = reinterpret_cast<const char*>(block.data() + offset);
  const void* nul = std::memchr(text, '\0', take);
  return std::string(text, nul ? static_cast<const char*>(nul) - text : take);
}

bool FindInAreaIndexDb(const AreaIndexDb& db, const std::string& address, char out[128]) {
  if (!db.loaded) return false;
  int numbers[4];
  if (!ScanFourNumbers(address, numbers)) return false;
  if (numbers[0] < 0 || numbers[0] > 255) return false;
  const uint32_t value = AddressOf(numbers);
  // The loader guarantees n >= 1024, index.size() == n and file.size() >= n + 4.
  const uint64_t n = db.n;
  if (db.index.size() != n || db.file.size() < n + 4) return false;
  // Records lie at index positions [1024, n - 1028), texts from file offset n - 1024.
  const int64_t records_end = static_cast<int64_t>(n) - 1028;
  uint64_t t = 0, l = 0;
  for (int64_t p = static_cast<int64_t>(kFirstOctetTable) +
                   8 * static_cast<int64_t>(db.first_octet[numbers[0]]);
       p < records_end; p += 8) {
    const uint8_t* r = db.index.data() + p;
    if (Be32(r) >= value) {
      t = static_cast<uint64_t>(r[4]) | (static_cast<uint64_t>(r[5]) << 8) |
          (static_cast<uint64_t>(r[6]) << 16);
      l = r[7];
      break;
    }
  }
  const uint64_t start = n - 1024 + t;
  if (start + l > db.file.size()) l = 0;  // the text reaches past the file: no text
  if (l > kSecondaryTextMax) l = kSecondaryTextMax;
  if (l > 0) std::memcpy(out, db.file.data() + start, l);
  out[l] = '\0';
  return true;
}

std::string LookupIpLocation(const IpLocationDb& primary, const AreaIndexDb& secondary,
                             platform::Mutex& lookup_lock, const std::string& address) {
  try {
    platform::MutexLock hold(&lookup_lock);
    std::string text = FindInIpLocationDb(primary, address);
    if (text.empty()) {
      char buffer[128];
      std::memset(buffer, 0, sizeof(buffer));
      FindInAreaIndexDb(secondary, address, buffer);  // its result is not needed
      text.assign(buffer, strnlen(buffer, sizeof(buffer)));
    }
    if (text.empty()) return text;
    return LocalLocationText(text);
  } catch (const std::exception&) {
    return std::string();  // out of memory: no location rather than a dead receiver
  }
}
