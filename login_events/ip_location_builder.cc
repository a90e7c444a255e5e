/*
 * Turns a text table of address ranges into the bytes of the two lookup files and writes them to
 * disk. ParseIpRangeTable fills a vector of ranges, SortAndCheckIpRanges puts it in address order,
 * and each of the two builders then makes its file from that same vector. The builders do not
 * check the order again, so sorting and checking must come first. The steps share no state beyond
 * the vector and the strings passed in, and each reports failure by returning false with a message
 * in *error.
 */
#include "login_events/ip_location_builder.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>

#include "platform/code_page.h"

namespace {

// Writes the low byte first whatever the host's own byte order: 0x01020304 becomes 04 03 02 01.
void PutLe32(std::string* out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out->push_back(static_cast<char>((v >> s) & 0xFF));
}

void PutBe32(std::string* out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<char>((v >> s) & 0xFF));
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

// Strict dotted IPv4: four numbers of one to three digits, each 0-255.
bool ParseDotted(const std::string& text, uint32_t* address) {
  uint32_t value = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    uint32_t number = 0;
    size_t digits = 0;
    // Reads up to four digits, one more than allowed, so that an overlong number reaches the check
    // below and is refused. The number stays at or below 9999 and cannot overflow.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      number = number * 10 + static_cast<uint32_t>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || number > 255) return false;
    value = (value << 8) | number;
  }
  if (i != text.size()) return false;
  *address = value;
  return true;
}

// Next run of non-blank characters from *pos, skipping blanks before it.
std::string NextField(const std::string& line, size_t* pos) {
  while (*pos < line.size() && IsBlank(line[*pos])) ++*pos;
  const size_t start = *pos;
  while (*pos < line.size() && !IsBlank(line[*pos])) ++*pos;
  return line.substr(start, *pos - start);
}

std::string LineName(int line) { return line > 0 ? "line " + std::to_string(line) : "a range"; }

// Stores each distinct text once; returns its offset within the text area.
class TextArea {
 public:
  // The offset is the size of the area before the text is appended: "ab" then "cde" get 0 and 2,
  // and a second "ab" gets 0 again. Offsets are relative to the text area, not to the file.
  uint64_t Add(const std::string& text) {
    auto it = offsets_.find(text);
    if (it != offsets_.end()) return it->second;
    const uint64_t offset = bytes_.size();
    bytes_ += text;
    offsets_.emplace(text, offset);
    return offset;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::map<std::string, uint64_t> offsets_;
};

}  // namespace

std::string FormatIpv4(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF,
                (address >> 8) & 0xFF, address & 0xFF);
  return text;
}

bool ParseIpRangeTable(const std::string& text, std::vector<IpLocationRange>* ranges,
                       std::string* error) {
  size_t begin = 0;
  int number = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    // Counts skipped lines too, so messages match the line numbers of the table.
    ++number;
    const std::string where = "line " + std::to_string(number) + ": ";
    // Tested before comments are skipped, so a NUL inside a '#' line also fails the table.
    if (line.find('\0') != std::string::npos) {
      *error = where + "contains a NUL byte";
      return false;
    }
    size_t pos = 0;
    const std::string first_text = NextField(line, &pos);
    // Only the first field can start a comment; a '#' later in the line belongs to the location.
    if (first_text.empty() || first_text[0] == '#') continue;
    const std::string last_text = NextField(line, &pos);
    IpLocationRange range;
    range.line = number;
    if (!ParseDotted(first_text, &range.first)) {
      *error =
          where + "first address \"" + first_text + "\" is not dotted IPv4 (a.b.c.d, each 0-255)";
      return false;
    }
    // A missing last address arrives here as an empty field and is refused, since an address needs
    // digits.
    if (!ParseDotted(last_text, &range.last)) {
      *error =
          where + "last address \"" + last_text + "\" is not dotted IPv4 (a.b.c.d, each 0-255)";
      return false;
    }
    while (pos < line.size() && IsBlank(line[pos])) ++pos;
    size_t stop = line.size();
    while (stop > pos && IsBlank(line[stop - 1])) --stop;
    range.location = line.substr(pos, stop - pos);
    if (!platform::IsWellFormedUtf8(range.location)) {
      *error = where + "the location is not valid UTF-8";
      return false;
    }
    if (range.location.size() > kMaxIpLocationBytes) {
      *error = where + "the location is " + std::to_string(range.location.size()) +
               " bytes; the lookup keeps at most " + std::to_string(kMaxIpLocationBytes);
      return false;
    }
    // Ranges are appended as they are read, so those before a bad line stay in *ranges when the
    // parse fails.
    ranges->push_back(std::move(range));
  }
  return true;
}

bool SortAndCheckIpRanges(std::vector<IpLocationRange>* ranges, std::string* error) {
  for (const IpLocationRange& r : *ranges) {
    if (r.first > r.last) {
      *error = LineName(r.line) + ": first address " + FormatIpv4(r.first) +
               " is above the last address " + FormatIpv4(r.last);
      return false;
    }
  }
  // Ranges with equal first addresses keep their table order, so the overlap message below blames
  // the later line and names the earlier one as the range it overlaps.
  std::stable_sort(
      ranges->begin(), ranges->end(),
      [](const IpLocationRange& a, const IpLocationRange& b) { return a.first < b.first; });
  // Comparing neighbours is enough: with first <= last in each range and each range starting above
  // the one before, no two distant ranges can meet.
  for (size_t k = 1; k < ranges->size(); ++k) {
    const IpLocationRange& a = (*ranges)[k - 1];
    const IpLocationRange& b = (*ranges)[k];
    if (b.first <= a.last) {
      *error = LineName(b.line) + ": range " + FormatIpv4(b.first) + "-" + FormatIpv4(b.last) +
               " overlaps " + LineName(a.line) + " (" + FormatIpv4(a.first) + "-" +
               FormatIpv4(a.last) + ")";
      return false;
    }
  }
  return true;
}

bool BuildIpLocationFile(const std::vector<IpLocationRange>& ranges, std::string* file,
                         std::string* error) {
  // The texts follow the 8-byte header and the 16-byte records. Two ranges put them at 40; if both
  // share one 6-byte text, both records hold offset 40 and the file is 46 bytes.
  const uint64_t texts_at = 8 + 16 * static_cast<uint64_t>(ranges.size());
  TextArea texts;
  std::vector<uint64_t> offsets;
  offsets.reserve(ranges.size());
  for (const IpLocationRange& r : ranges) offsets.push_back(texts.Add(r.location));
  // Checked before anything is written, because the casts below would silently cut larger counts
  // and offsets to 32 bits.
  if (ranges.size() > UINT32_MAX || texts_at + texts.bytes().size() > UINT32_MAX) {
    *error = "the primary file would exceed 4 GiB";
    return false;
  }
  std::string out;
  out.reserve(texts_at + texts.bytes().size());
  PutLe32(&out, static_cast<uint32_t>(ranges.size()));
  PutLe32(&out, 0);  // reserved
  for (size_t k = 0; k < ranges.size(); ++k) {
    PutLe32(&out, ranges[k].first);
    PutLe32(&out, ranges[k].last);
    PutLe32(&out, static_cast<uint32_t>(texts_at + offsets[k]));
    PutLe32(&out, static_cast<uint32_t>(ranges[k].location.size()));
  }
  out += texts.bytes();
  file->swap(out);
  return true;
}

bool BuildAreaIndexFile(const std::vector<IpLocationRange>& ranges, std::string* file,
                        std::string* error) {
  struct EndRecord {
    uint32_t last;
    uint64_t offset;
    uint64_t length;
  };
  TextArea texts;
  std::vector<EndRecord> records;
  uint64_t next_first = 0;  // the first address not yet covered by a record
  for (const IpLocationRange& r : ranges) {
    if (r.location.size() > 255) {
      *error = LineName(r.line) + ": the location is longer than 255 bytes";
      return false;
    }
    if (r.first > next_first) records.push_back({r.first - 1, 0, 0});  // a gap: no text
    records.push_back({r.last, texts.Add(r.location), r.location.size()});
    next_first = static_cast<uint64_t>(r.last) + 1;
  }
  // An offset never exceeds the total size, so this one test covers the three offset bytes of each
  // record.
  if (texts.bytes().size() > 0xFFFFFF) {
    *error = "the locations take more than 16 MiB, beyond the 24-bit text offsets";
    return false;
  }
  // Records fill index positions [1024, N - 1028), so N = 2052 + 8 * records;
  // the file must hold N + 4 bytes, that is at least 1028 bytes of texts.
  const uint64_t n = 2052 + 8 * static_cast<uint64_t>(records.size());
  if (n > UINT32_MAX) {
    *error = "the secondary file would exceed 4 GiB";
    return false;
  }
  std::string out;
  out.reserve(n + 4 + texts.bytes().size());
  PutBe32(&out, static_cast<uint32_t>(n));
  size_t k = 0;
  for (uint32_t a = 0; a < 256; ++a) {
    const uint32_t low = a << 24;
    while (k < records.size() && records[k].last < low) ++k;
    PutLe32(&out, static_cast<uint32_t>(k));
  }
  for (const EndRecord& r : records) {
    PutBe32(&out, r.last);
    out.push_back(static_cast<char>(r.offset & 0xFF));
    out.push_back(static_cast<char>((r.offset >> 8) & 0xFF));
    out.push_back(static_cast<char>((r.offset >> 16) & 0xFF));
    out.push_back(static_cast<char>(r.length));
  }
  out += texts.bytes();
  // With one record N is 2060 and the texts start at 1036, so a short text area is filled with
  // zeros until the file holds 2064 bytes.
  if (out.size() < n + 4) out.resize(n + 4, '\0');
  file->swap(out);
  return true;
}

bool WriteIpLocationFile(const std::string& path, const std::string& bytes, std::string* error) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
      *error = "cannot create " + temporary;
      return false;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Forces buffered bytes out so that a failed write shows in the stream state tested next; the
    // destructor could not report it.
    out.flush();
    if (!out) {
      *error = "cannot write " + temporary;
      std::remove(temporary.c_str());
      return false;
    }
  }
  // The block above has closed the stream, so the rename acts on a finished file. On failure the
  // temporary file is removed.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + temporary + " to " + path;
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}
