#include "feeds/web/record_text.h"

#include <algorithm>
#include <cstddef>

#include "frame/json_writer.h"
#include "platform/code_page.h"

namespace webfeed {

namespace {

// The length of the first `max_bytes` bytes of `utf8` or fewer that ends on
// a character's start (continuation bytes 10xxxxxx are backed off, so that no
// sequence is cut; a lead byte left without its continuation would only
// become "?").
size_t CutLength(std::string_view utf8, size_t max_bytes) {
  if (utf8.size() <= max_bytes) return utf8.size();
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  return end;
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string ToGbk(std::string_view utf8, size_t max_bytes) {
  const std::string_view cut = utf8.substr(0, CutLength(utf8, max_bytes));
  // GBK holds ASCII as it is; most of a request is ASCII, and a conversion
  // through iconv costs about a microsecond per text.
  if (IsAscii(cut)) return std::string(cut);
  std::string out;
  if (!platform::Utf8ToGbk(std::string(cut), &out)) out.clear();
  return out;
}

RecordWriter::RecordWriter() {
  line_.reserve(1024);
  line_.push_back('{');
}

void RecordWriter::Name(std::string_view name) {
  if (!first_) line_.push_back(',');
  first_ = false;
  AppendJsonString(name, &line_);
  line_.push_back(':');
}

void RecordWriter::Text(std::string_view name, std::string_view utf8, size_t max_bytes) {
  Name(name);
  const std::string_view cut = utf8.substr(0, CutLength(utf8, max_bytes));
  if (IsAscii(cut)) {
    AppendJsonString(cut, &line_);
  } else {
    AppendJsonString(ToGbk(cut, max_bytes), &line_);
  }
}

void RecordWriter::Number(std::string_view name, int64_t value) {
  Name(name);
  line_ += std::to_string(value);
}

void RecordWriter::Open(std::string_view name) {
  Name(name);
  line_.push_back('{');
  ++depth_;
  first_ = true;
}

void RecordWriter::Close() {
  if (depth_ == 0) return;
  line_.push_back('}');
  --depth_;
  first_ = false;
}

std::string RecordWriter::Finish() {
  while (depth_ > 0) Close();
  return std::move(line_);
}

}  // namespace webfeed
