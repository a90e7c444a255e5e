// CheckHighRisk over requests built from arbitrary bytes: the input is split
// into parameters as a query string, a body and a cookie would be (the real
// SplitParams), so keys and values are arbitrary too; the raw input also goes
// through the two single-value checks.
//
// Properties: CheckHighRisk answers true exactly when its findings are not
// empty; the findings text is a list of JSON objects (it parses once wrapped
// in brackets); the request itself is left unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include <json/json.h>

#include "collection/collection_request.h"
#include "collection/high_risk.h"
#include "fuzz/fuzz_env.h"

namespace {

bool SameParams(const CollectionRequest& a, const CollectionRequest& b) {
  if (a.params.size() != b.params.size()) return false;
  for (size_t i = 0; i < a.params.size(); ++i) {
    if (a.params[i].kind != b.params[i].kind || a.params[i].key != b.params[i].key ||
        a.params[i].value != b.params[i].value)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  // Up to three texts separated by NUL: query, body, cookie.
  std::string parts[3];
  size_t part = 0;
  for (char c : input) {
    if (c == '\0' && part < 2) {
      ++part;
      continue;
    }
    parts[part].push_back(c);
  }
  CollectionRequest request;
  SplitParams(parts[0], "urlquery", request.params);
  SplitParams(parts[1], "postdata", request.params);
  SplitParams(parts[2], "cookie", request.params);
  const CollectionRequest before = request;

  std::string findings = "stale";
  const bool found = CheckHighRisk(request, findings);
  fuzz::Require(found == !findings.empty(), "CheckHighRisk result and findings disagree");
  fuzz::Require(SameParams(before, request), "CheckHighRisk changed the request");
  if (found) {
    Json::Value list;
    Json::Reader reader;
    const std::string wrapped = "[" + findings + "]";
    fuzz::Require(reader.parse(wrapped, list, false) && list.isArray() && list.size() > 0,
                  "findings are not a list of JSON objects");
  }

  std::string why = "untouched";
  if (!FindHighRiskStrings(input, why)) fuzz::Require(why == "untouched", "why changed on false");
  std::string fingerprint = "untouched";
  if (SqlFingerprint(input, fingerprint)) {
    fuzz::Require(!input.empty(), "fingerprint of an empty value");
  } else {
    fuzz::Require(fingerprint == "untouched", "fingerprint changed on false");
  }
  return 0;
}
