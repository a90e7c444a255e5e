// JSON reading shared by every subsystem: one entry that never throws and
// keeps the bytes of every string as they are (the module's texts are GBK).
#pragma once

#include <json/json.h>

// Json::Reader with comments allowed over [begin, end). False (and `root`
// unspecified) on a syntax error or on anything the reader throws (nesting
// deeper than its limit, for one). Inputs that ParseCommonJson reads to the
// same tree take its faster path.
bool ParseJsonLenient(const char* begin, const char* end, Json::Value* root);
