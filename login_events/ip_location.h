// IP location data: the primary table "hxip.dat" (binary search over address
// ranges) and the secondary table "hxarea2.dat" (first-octet index and a short
// scan), and the lookup that turns an address text into a location text.
//
// Thread safety: the tables are loaded once before the receivers start and are
// read-only afterwards. LookupIpLocation holds the caller's lookup mutex for
// its whole run. Every read is checked against the loaded block: damaged files
// yield no text, never a read outside the block.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The primary table: the whole file in one block.
class IpLocationDb {
 public:
  bool loaded() const { return !block_.empty(); }
  const std::vector<uint8_t>& block() const { return block_; }
  std::vector<uint8_t>& mutable_block() { return block_; }

 private:
  std::vector<uint8_t> block_;
};

// The secondary table: the whole file, the N-byte index, the first-octet table and N.
struct AreaIndexDb {
  std::vector<uint8_t> file;
  std::vector<uint8_t> index;
  uint32_t first_octet[256] = {};
  uint32_t n = 0;
  bool loaded = false;
};

// The process-wide secondary table.
AreaIndexDb& ProcessAreaIndexDb();

// Loaders: true when the file was read. A missing or empty file leaves the
// table unloaded.
bool LoadAreaIndexDb(const std::string& path);  // into ProcessAreaIndexDb()
bool LoadAreaIndexDb(const std::string& path, AreaIndexDb* db);
bool LoadIpLocationDb(const std::string& path, IpLocationDb* db);

// sscanf "%d.%d.%d.%d", each number contributing its low eight bits.
bool ParseIpv4(const std::string& text, uint32_t* address);
// UTF-8 text of the range holding `address`, or empty.
std::string FindInIpLocationDb(const IpLocationDb& db, const std::string& address);
// Fills `out` (128 bytes, NUL-terminated UTF-8, possibly empty); false when the
// table is not loaded or the address does not parse.
bool FindInAreaIndexDb(const AreaIndexDb& db, const std::string& address, char out[128]);

// Location text in the local code page (GBK), adjacent repeated words dropped
// and the words joined without separator; empty when neither table knows it.
std::string LookupIpLocation(const IpLocationDb& primary, const AreaIndexDb& secondary,
                             std::mutex& lookup_lock, const std::string& address);
