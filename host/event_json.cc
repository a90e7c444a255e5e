/*
 * Turns a recorded row into one JSON object, matching values to the schema's column names by
 * position. Text goes through TextToUtf8, whose two flags decide whether the column is also named
 * under "gbk" and whether its original bytes are kept as Base64 under "raw". The writer escapes
 * newlines inside texts, so the result stays on one line; it carries no newline at its end.
 */
#include "host/event_json.h"

#include <json/json.h>
#include <openssl/evp.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sstream>

#include "host/text_decoding.h"

namespace host {

namespace {

std::string Base64(const std::string& bytes) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock adds: 5
  // bytes need 4 * 2 + 1 = 9, and the returned 8 cuts the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// One writer per thread: the builder's settings are parsed when it is made.
Json::StreamWriter& Writer() {
  thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;  // the texts are UTF-8 already; no \u escapes
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  return *writer;
}

}  // namespace

std::string Rfc3339Utc(int64_t unix_ms) {
  int64_t seconds = unix_ms / 1000;
  int64_t ms = unix_ms % 1000;
  // Division truncates toward zero, so -1 gives seconds 0 and ms -1; the borrow makes that
  // 1969-12-31T23:59:59.999Z.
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
  Json::Value line(Json::objectValue);
  line["seq"] = Json::Int64(row.seq);
  line["table"] = schema.name;
  line["time"] = row.recorded_ms ? Json::Value(Rfc3339Utc(*row.recorded_ms)) : Json::Value();
  if (!host_id.empty()) line["host_id"] = host_id;
  // The reference stays valid while "gbk" and "raw" are added to line, because jsoncpp keeps
  // members in a map.
  Json::Value& columns = line["columns"] = Json::Value(Json::objectValue);
  for (size_t i = 0; i < schema.columns.size(); ++i) {
    const char* name = schema.columns[i];
    const Value null;
    // A row shorter than the schema gets null for the columns it lacks.
    const Value& v = i < row.values.size() ? row.values[i] : null;
    switch (v.kind) {
      case Value::kInteger:
        columns[name] = Json::Int64(v.integer);
        break;
      case Value::kNull:
        columns[name] = Json::Value();
        break;
      case Value::kText: {
        bool as_gbk = false, lossless = true;
        const std::string utf8 = TextToUtf8(v.text, &as_gbk, &lossless);
        columns[name] = Json::Value(utf8.data(), utf8.data() + utf8.size());
        if (as_gbk) line["gbk"].append(name);
        if (!lossless) line["raw"][name] = Base64(v.text);
        break;
      }
    }
  }
  std::ostringstream out;
  Writer().write(line, &out);
  return out.str();
}

}  // namespace host
