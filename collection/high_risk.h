// High-risk content checks over the normalised parameter values of a request.
#pragma once

#include <string>

#include "collection/collection_request.h"

// Sets `findings` to the findings text: for every parameter in order, whose
// value is normalised on a copy (the request is not changed), a
// "high_risk_string" and then a "sql_fingerprint" finding where they apply,
// each an object {"from","key","type","why"} in the StyledWriter layout with
// the key's bytes copied unchanged, joined by ",". True when it is not empty.
// Never throws. Runs on the collection receiver's thread (the string list is
// built on first use and read-only after).
bool CheckHighRisk(const CollectionRequest& request, std::string& findings);

// The matching high-risk strings (case-sensitive substrings over all bytes),
// each followed by "||", in list order. False, `why` untouched, when none.
bool FindHighRiskStrings(const std::string& value, std::string& why);

// libinjection's verdict over all bytes of `value`; on true `fingerprint`
// holds the fingerprint, on false it is untouched. An empty value is false.
bool SqlFingerprint(const std::string& value, std::string& fingerprint);
