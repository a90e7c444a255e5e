// Texts of the logs as the module's records carry them: GBK, bounded.
//
// nginx and ModSecurity write UTF-8 (or raw request bytes); the module reads
// GBK. Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace webfeed {

// The first `max_bytes` bytes of `utf8` or fewer, never ending inside a
// UTF-8 sequence, converted to GBK: every character GBK cannot hold and every
// invalid byte becomes "?".
std::string ToGbk(std::string_view utf8, size_t max_bytes);

// A record's JSON object, written member by member in the order given (the
// module's reader takes any order) as one line without a line feed. Texts
// are cut and made GBK as ToGbk does, then written byte for byte with only
// '"', '\\' and control bytes escaped, as the module's own writer does.
class RecordWriter {
 public:
  RecordWriter();
  // A text member from `utf8`, cut to `max_bytes`.
  void Text(std::string_view name, std::string_view utf8, size_t max_bytes);
  void Number(std::string_view name, int64_t value);
  // A member holding an object; the members that follow go into it until
  // Close.
  void Open(std::string_view name);
  void Close();
  // The line, every open object closed.
  std::string Finish();

 private:
  void Name(std::string_view name);
  std::string line_;
  int depth_ = 1;
  bool first_ = true;
};

}  // namespace webfeed
