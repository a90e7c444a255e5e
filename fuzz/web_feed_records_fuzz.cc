// web-feed's converters on arbitrary log lines: an audit document, a JSON
// access line and a "combined" access line, read with nobody and with every
// address trusted as a proxy (so that every X-Forwarded-For chain is walked).
// Beyond not crashing, every record they make must be one the module reads:
// a collection record that ParseRecord accepts, a web record (the audit's,
// and the CC detector's of any access line) that is a JSON object with an
// "http" object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <json/json.h>

#include "collection/collection_request.h"
#include "feeds/web/access_record.h"
#include "feeds/web/audit_record.h"
#include "feeds/web/cc_detector.h"
#include "frame/json_reader.h"

namespace {

void CheckWebRecord(const std::string& record) {
  Json::Value root;
  if (!ParseJsonLenient(record.data(), record.data() + record.size(), &root) || !root.isObject() ||
      !root["http"].isObject()) {
    std::abort();
  }
}

webfeed::AddressPrefixes Everyone() {
  webfeed::AddressPrefixes everyone;
  std::string why;
  everyone.Add("0.0.0.0/0", &why);
  everyone.Add("::/0", &why);
  return everyone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const webfeed::AddressPrefixes nobody, everyone = Everyone();
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::string record;
  for (const webfeed::AddressPrefixes* trusted : {&nobody, &everyone}) {
    if (webfeed::ConvertAuditDocument(line, webfeed::kDefaultMaxSeverity, &record, *trusted) ==
        webfeed::AuditOutcome::kRecord) {
      CheckWebRecord(record);
    }
    for (webfeed::AccessFormat format :
         {webfeed::AccessFormat::kJson, webfeed::AccessFormat::kCombined}) {
      webfeed::AccessRequest access;
      if (webfeed::ReadAccessLine(line, format, *trusted, &access) == webfeed::AccessRead::kBad)
        continue;
      CheckWebRecord(webfeed::CcRecordOf(access, 1001, webfeed::CcDetector::Settings{}, false,
                                         access.time_ms));
      if (!webfeed::ConvertAccessLine(line, format, &record, *trusted)) continue;
      CollectionRequest request;
      if (!ParseRecord(record, request)) std::abort();
    }
  }
  return 0;
}
