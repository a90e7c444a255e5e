// IP location data: the primary table "hxip.dat" (binary search over address
// ranges) and the secondary table "hxarea2.dat" (first-octet index and a short
// scan), and the lookup that turns an address text into a location text.
//
// File layouts (all numbers unsigned):
//   hxip.dat, little-endian: count (4), reserved (4), then `count` records of
//     16 bytes {first address, last address (inclusive), text offset from the
//     start of the file, text length}, sorted and not overlapping; UTF-8 texts.
//   hxarea2.dat: N (4, big-endian), then the N-byte index: 256 first-octet
//     entries (4 bytes little-endian each: the first end record to examine),
//     then end records of 8 bytes {last address (big-endian), text offset
//     (24-bit little-endian, from file offset N - 1024), text length (1)} up to
//     file offset N - 1024, where the UTF-8 texts begin. A record covers the
//     addresses above the previous record's last address up to its own.
//
// Thread safety: the tables are loaded once on the framework's thread before
// the receivers start and are read-only afterwards. LookupIpLocation holds the
// caller's lookup mutex for its whole run (the web and login receiver threads
// call it). Every read is checked against the loaded block in 64-bit
// arithmetic: a damaged file yields no text, never a read outside the block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mutex.h"

// The primary table: the whole file in one block.
class IpLocationDb {
 public:
  bool loaded() const { return !block_.empty(); }
  const std::vector<uint8_t>& block() const { return block_; }
  std::vector<uint8_t>& mutable_block() { return block_; }

 private:
  std::vector<uint8_t> block_;
};

// The secondary table: the whole file, a copy of the N-byte index that follows
// its header, a copy of the first-octet table (the first 1024 index bytes) and
// N. `loaded` only when the header is sound: the file holds at least N + 4
// bytes and N >= 1024.
struct AreaIndexDb {
  std::vector<uint8_t> file;
  std::vector<uint8_t> index;
  uint32_t first_octet[256] = {};
  uint32_t n = 0;
  bool loaded = false;
};

// The process-wide secondary table. Lives until the process (or the module)
// is unloaded.
AreaIndexDb& ProcessAreaIndexDb();

// Loaders: true when the file was read (and, for the secondary table, its
// header is sound). A missing, unreadable or empty file, or a secondary file
// shorter than its N + 4 bytes, leaves the table unloaded (cleared). Nothing
// is reported; no exception leaves them. Not thread-safe against lookups: call
// before any receiver starts.
bool LoadAreaIndexDb(const std::string& path);  // into ProcessAreaIndexDb()
bool LoadAreaIndexDb(const std::string& path, AreaIndexDb* db);
bool LoadIpLocationDb(const std::string& path, IpLocationDb* db);

// sscanf "%d.%d.%d.%d" (leading white space skipped, text after the fourth
// number such as ":3389" ignored); each number contributes its low eight bits,
// the first octet in the most significant byte. False when fewer than four
// numbers are read.
bool ParseIpv4(const std::string& text, uint32_t* address);

// How the range search of the primary table ends for an address in no range.
// kProbeLimit is the plain bounded search: it stops only after count + 1
// probes. kRepeatedProbe stops as soon as a probe would repeat the previous
// one, after which the search could only repeat itself: same answers, about
// log2(count) + 2 probes. The lookups use kRepeatedProbe.
enum class RangeSearchEnd { kProbeLimit, kRepeatedProbe };

struct RangeSearchResult {
  bool found = false;
  uint32_t record = 0;  // the record holding the address, when found
  uint32_t probes = 0;  // records examined
};

// Binary search of the primary table for the record holding `address`. Not
// found when the table is not loaded, `count` is 0 or its records reach past
// the block.
RangeSearchResult SearchIpRanges(const IpLocationDb& db, uint32_t address,
                                 RangeSearchEnd end = RangeSearchEnd::kRepeatedProbe);

// UTF-8 text of the range holding `address`: its bytes up to the first NUL
// among them, at most 255. Empty when the address does not parse, no range
// holds it, or the record's text reaches past the block.
std::string FindInIpLocationDb(const IpLocationDb& db, const std::string& address);

// Fills `out` (128 bytes) with the NUL-terminated UTF-8 text of the end record
// covering `address` (at most 127 bytes; empty when the scan finds no record
// or the text reaches past the file) and returns true. False, `out` untouched,
// when the table is not loaded, the address does not parse, or its first
// number is outside 0 to 255.
bool FindInAreaIndexDb(const AreaIndexDb& db, const std::string& address, char out[128]);

// Location text in the local code page (GBK): the primary table's text, or
// the secondary table's when the primary has none; split at ASCII white
// space and joined without separator, each word that equals the word just
// before it left out. Empty when neither table knows the address. Takes
// `lookup_lock` for its whole run; the caller must not hold it.
std::string LookupIpLocation(const IpLocationDb& primary, const AreaIndexDb& secondary,
                             platform::Mutex& lookup_lock, const std::string& address)
    EXCLUDES(lookup_lock);
