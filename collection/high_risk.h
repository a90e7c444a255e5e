// High-risk content checks over the normalised parameter values of a request.
#pragma once

#include <string>

#include "collection/collection_request.h"

// Sets `findings` to the findings text (styled JSON objects joined by ",");
// true when it is not empty. Runs on the collection receiver's thread.
bool CheckHighRisk(const CollectionRequest& request, std::string& findings);

// The matching high-risk strings, each followed by "||", in list order.
bool FindHighRiskStrings(const std::string& value, std::string& why);

// libinjection's verdict; on true `fingerprint` holds the fingerprint.
bool SqlFingerprint(const std::string& value, std::string& fingerprint);
