// web-feed's converters on arbitrary log lines: an audit document, a JSON
// access line and a "combined" access line. Beyond not crashing, every record
// they make must be one the module reads: a collection record that
// ParseRecord accepts, a web record that is a JSON object with an "http"
// object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <json/json.h>

#include "collection/collection_request.h"
#include "feeds/web/access_record.h"
#include "feeds/web/audit_record.h"
#include "frame/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::string record;
  if (webfeed::ConvertAuditDocument(line, webfeed::kDefaultMaxSeverity, &record) ==
      webfeed::AuditOutcome::kRecord) {
    Json::Value root;
    if (!ParseJsonLenient(record.data(), record.data() + record.size(), &root) ||
        !root.isObject() || !root["http"].isObject()) {
      std::abort();
    }
  }
  for (webfeed::AccessFormat format :
       {webfeed::AccessFormat::kJson, webfeed::AccessFormat::kCombined}) {
    if (!webfeed::ConvertAccessLine(line, format, &record)) continue;
    CollectionRequest request;
    if (!ParseRecord(record, request)) std::abort();
  }
  return 0;
}
