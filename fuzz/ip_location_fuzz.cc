// Both IP location loaders and the lookups over arbitrary files.
//
// Input: a 4-byte little-endian length P, then P bytes of the primary file
// ("hxip.dat") and the rest as the secondary file ("hxarea2.dat"); a P beyond
// the input gives the primary everything. Both files are written to disk and
// loaded by the real loaders, then looked up with fixed addresses, addresses
// taken from the files' own record fields (so that ranges are hit), and
// malformed address texts.
//
// Properties: the early-ending range search gives the same answer as the
// search bounded by count + 1 probes, in at most log2(count) + 2 probes; the
// primary text is at most 255 bytes, the secondary text NUL-terminated within
// its 128-byte buffer; the buffer is untouched when the lookup says false.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_env.h"
#include "login_events/ip_location.h"
#include "platform/mutex.h"

namespace {

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

std::string Dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

unsigned Log2Ceil(uint64_t n) {
  unsigned bits = 0;
  while ((uint64_t(1) << bits) < n) ++bits;
  return bits;
}

void Check(const IpLocationDb& primary, const AreaIndexDb& secondary, platform::Mutex& lock,
           const std::string& address) {
  uint32_t numeric = 0;
  if (ParseIpv4(address, &numeric)) {
    const RangeSearchResult fast = SearchIpRanges(primary, numeric, RangeSearchEnd::kRepeatedProbe);
    const RangeSearchResult full = SearchIpRanges(primary, numeric, RangeSearchEnd::kProbeLimit);
    fuzz::Require(fast.found == full.found, "the two range searches disagree on found");
    if (fast.found) fuzz::Require(fast.record == full.record, "the two range searches disagree");
    const uint64_t count = primary.block().size() >= 8 ? Le32(primary.block().data()) : 0;
    fuzz::Require(fast.probes <= Log2Ceil(count + 1) + 2, "range search took too many probes");
  }

  const std::string text = FindInIpLocationDb(primary, address);
  fuzz::Require(text.size() <= 255, "primary text longer than 255 bytes");

  char out[128];
  std::memset(out, 'x', sizeof out);
  if (FindInAreaIndexDb(secondary, address, out)) {
    fuzz::Require(std::memchr(out, '\0', sizeof out) != nullptr, "secondary text not terminated");
  } else {
    for (char c : out) fuzz::Require(c == 'x', "secondary buffer written on false");
  }

  (void)LookupIpLocation(primary, secondary, lock, address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = fuzz::TempRoot();
  static const std::string primary_path = dir + "/hxip.dat";
  static const std::string secondary_path = dir + "/hxarea2.dat";

  size_t primary_size = size;
  const uint8_t* primary_bytes = data;
  if (size >= 4) {
    primary_bytes = data + 4;
    primary_size = Le32(data) <= size - 4 ? Le32(data) : size - 4;
  } else {
    primary_size = size;
  }
  const uint8_t* secondary_bytes = primary_bytes + primary_size;
  const size_t secondary_size = size - static_cast<size_t>(secondary_bytes - data);

  if (!fuzz::WriteFile(primary_path, primary_bytes, primary_size) ||
      !fuzz::WriteFile(secondary_path, secondary_bytes, secondary_size))
    return 0;

  IpLocationDb primary;
  AreaIndexDb secondary;
  const bool primary_loaded = LoadIpLocationDb(primary_path, &primary);
  const bool secondary_loaded = LoadAreaIndexDb(secondary_path, &secondary);
  fuzz::Require(primary_loaded == (primary_size > 0) && primary.loaded() == primary_loaded,
                "primary loader result");
  fuzz::Require(secondary.loaded == secondary_loaded, "secondary loaded flag");
  if (secondary_loaded) {
    fuzz::Require(secondary.n >= 1024 && uint64_t(secondary.n) + 4 <= secondary.file.size(),
                  "secondary loaded with an unsound header");
  }

  std::vector<std::string> addresses = {
      "0.0.0.0",
      "255.255.255.255",
      "1.2.3.4",
      "10.0.0.1",
      "127.0.0.1",
      "192.168.1.1:3389",
      "  8.8.8.8",
      "300.1.1.1",
      "-1.2.3.4",
      "1.2.3",
      "",
      "a.b.c.d",
      "4294967295.1.1.1",
  };
  // Addresses from the primary's first records and the secondary's first end
  // records, and their neighbours.
  for (size_t i = 0; i < 4; ++i) {
    const size_t at = 8 + 16 * i;
    if (at + 8 <= primary_size) {
      for (uint32_t a : {Le32(primary_bytes + at), Le32(primary_bytes + at + 4)}) {
        addresses.push_back(Dotted(a));
        addresses.push_back(Dotted(a + 1));
        addresses.push_back(Dotted(a - 1));
      }
    }
    if (secondary_loaded) {
      const size_t end_at = 4 + 1024 + 8 * i;
      if (end_at + 4 <= secondary_size) {
        const uint32_t a = Be32(secondary_bytes + end_at);
        addresses.push_back(Dotted(a));
        addresses.push_back(Dotted(a + 1));
      }
    }
  }

  platform::Mutex lock;
  for (const std::string& address : addresses) Check(primary, secondary, lock, address);
  return 0;
}
