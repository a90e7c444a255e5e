#include "host/format/event_json.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "frame/json_writer.h"
#include "host/format/text_decoding.h"

namespace host {

namespace {

std::string Base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The line is written straight into a string, in the bytes jsoncpp's
// StreamWriter gives with no indentation and emitUTF8 (keys of an object in
// byte order, no spaces, texts copied but for their escapes): the same
// bytes without the tree of Json::Values and the stream, which were most of
// the forwarder's time per row. The texts are quoted by AppendJsonString
// (frame/json_writer.h), whose escapes are those of jsoncpp's writers;
// tests/host/event_json_test.cc holds the line to jsoncpp's output.
// Per table: its columns' indices in the byte order of their names, and
// each column's name quoted (what "columns", "gbk" and "raw" write).
struct Layout {
  std::vector<size_t> sorted;
  std::vector<std::string> quoted;
};

const Layout& LayoutOf(Table table) {
  static const std::vector<Layout> layouts = [] {
    std::vector<Layout> all;
    for (Table t : AllTables()) {
      const TableSchema& schema = SchemaOf(t);
      Layout layout;
      for (size_t i = 0; i < schema.columns.size(); ++i) {
        layout.sorted.push_back(i);
        layout.quoted.emplace_back();
        AppendJsonString(std::string_view(schema.columns[i]), &layout.quoted.back());
      }
      std::sort(layout.sorted.begin(), layout.sorted.end(), [&](size_t a, size_t b) {
        return std::strcmp(schema.columns[a], schema.columns[b]) < 0;
      });
      if (static_cast<size_t>(t) >= all.size()) all.resize(static_cast<size_t>(t) + 1);
      all[static_cast<size_t>(t)] = std::move(layout);
    }
    return all;
  }();
  return layouts[static_cast<size_t>(table)];
}

}  // namespace

std::string Rfc3339Utc(int64_t unix_ms) {
  int64_t seconds = unix_ms / 1000;
  int64_t ms = unix_ms % 1000;
  if (ms < 0) ms += 1000, --seconds;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03" PRId64 "Z",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buffer;
}

std::string EventJsonLine(const RecordedRow& row, const std::string& host_id) {
  const TableSchema& schema = SchemaOf(row.table);
  const Layout& layout = LayoutOf(row.table);
  const size_t n = schema.columns.size();
  // The texts as UTF-8, in the schema's order (that of "gbk"): a valid
  // UTF-8 text is used where it is, a converted one kept in `converted`.
  struct Text {
    const std::string* utf8 = nullptr;
    bool gbk = false, lossless = true;
  };
  thread_local std::vector<Text> texts;
  thread_local std::vector<std::string> converted;
  texts.assign(n, Text());
  if (converted.size() < n) converted.resize(n);
  bool any_gbk = false, any_raw = false;
  size_t size = 96 + host_id.size();
  for (size_t i = 0; i < n && i < row.values.size(); ++i) {
    const Value& v = row.values[i];
    size += layout.quoted[i].size() + 24;
    if (v.kind != Value::kText) continue;
    Text& t = texts[i];
    if (IsUtf8(v.text)) {
      t.utf8 = &v.text;
    } else {
      converted[i] = TextToUtf8(v.text, &t.gbk, &t.lossless);
      t.utf8 = &converted[i];
    }
    any_gbk |= t.gbk;
    any_raw |= !t.lossless;
    size += t.utf8->size() + (t.lossless ? 0 : v.text.size() * 4 / 3 + 16);
  }
  std::string out;
  out.reserve(size);
  out.append("{\"columns\":{");
  const char* comma = "";
  for (size_t i : layout.sorted) {
    out.append(comma);
    comma = ",";
    out.append(layout.quoted[i]);
    out.push_back(':');
    const Value null;
    const Value& v = i < row.values.size() ? row.values[i] : null;
    if (v.kind == Value::kInteger)
      out.append(std::to_string(v.integer));
    else if (v.kind == Value::kText)
      AppendJsonString(*texts[i].utf8, &out);
    else
      out.append("null");
  }
  out.push_back('}');
  if (any_gbk) {
    out.append(",\"gbk\":[");
    comma = "";
    for (size_t i = 0; i < n; ++i) {
      if (!texts[i].gbk) continue;
      out.append(comma);
      comma = ",";
      out.append(layout.quoted[i]);
    }
    out.push_back(']');
  }
  if (!host_id.empty()) {
    out.append(",\"host_id\":");
    AppendJsonString(host_id, &out);
  }
  if (any_raw) {
    out.append(",\"raw\":{");
    comma = "";
    for (size_t i : layout.sorted) {
      if (texts[i].utf8 == nullptr || texts[i].lossless) continue;
      out.append(comma);
      comma = ",";
      out.append(layout.quoted[i]);
      out.push_back(':');
      AppendJsonString(Base64(row.values[i].text), &out);
    }
    out.push_back('}');
  }
  out.append(",\"seq\":");
  out.append(std::to_string(row.seq));
  out.append(",\"table\":");
  AppendJsonString(std::string_view(schema.name), &out);
  out.append(",\"time\":");
  if (row.recorded_ms)
    AppendJsonString(Rfc3339Utc(*row.recorded_ms), &out);
  else
    out.append("null");
  out.push_back('}');
  return out;
}

}  // namespace host
