// Building the two IP location files ("hxip.dat" and "hxarea2.dat", layouts in
// ip_location.h) from a table of address ranges, so that a site can make its
// own files and tests can make small ones. Pure functions from ranges to file
// bytes, plus the parser of the text table that `ipdb-build` reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct IpLocationRange {
  uint32_t first = 0;    // first address of the range
  uint32_t last = 0;     // last address, inclusive
  std::string location;  // UTF-8 words separated by white space
  int line = 0;          // line of the table it came from (0: not from a table); for messages
};

// The longest location the lookup keeps whole: the secondary table's text
// buffer holds 127 bytes and a NUL (the primary's 255).
constexpr size_t kMaxIpLocationBytes = 127;

// Parses a range table, one range a line:
//   first_ip <white space> last_ip <white space> location words
// Addresses are dotted IPv4 (four numbers 0-255). The location is the rest of
// the line with surrounding white space removed: UTF-8, at most 127 bytes, no
// NUL. Empty lines and lines whose first non-blank character is '#' are
// skipped; a trailing CR is ignored. Appends to *ranges in table order; false
// with *error naming the first bad line ("line 3: ...").
bool ParseIpRangeTable(const std::string& text, std::vector<IpLocationRange>* ranges,
                       std::string* error);

// Sorts the ranges by first address and checks that first <= last and that no
// two ranges overlap; false with *error naming both lines otherwise.
bool SortAndCheckIpRanges(std::vector<IpLocationRange>* ranges, std::string* error);

// The bytes of the primary file for ranges sorted and checked as above.
// Identical texts are stored once. False with *error when the file would
// exceed the 32-bit offsets.
bool BuildIpLocationFile(const std::vector<IpLocationRange>& ranges, std::string* file,
                         std::string* error);

// The bytes of the secondary file for ranges sorted and checked as above.
// Gaps between ranges get end records with an empty text, so that a gap is
// never attributed to the range after it; each first-octet entry names the
// first end record whose last address is at or above that octet's first
// address. The text area is padded so the file holds its N + 4 bytes.
// Identical texts are stored once. False with *error when a text is longer
// than 255 bytes or the texts exceed the 24-bit offsets.
bool BuildAreaIndexFile(const std::vector<IpLocationRange>& ranges, std::string* file,
                        std::string* error);

// Writes `bytes` to `path` through a temporary file beside it and a rename,
// so that a reader never sees half a file. False with *error on failure.
bool WriteIpLocationFile(const std::string& path, const std::string& bytes, std::string* error);

// "a.b.c.d" of an address, for messages.
std::string FormatIpv4(uint32_t address);
