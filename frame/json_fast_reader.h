// A faster reader for the JSON that the producers write, beside jsoncpp's
// Json::Reader (Features::all()), whose result is the reference. It builds
// the same Json::Value for the inputs where the two readers cannot differ,
// and declines every other input, which the caller then reads with jsoncpp:
// comments, text after the root, control bytes or NUL, any "\u" escape
// (jsoncpp's surrogate handling is its own), numbers other than integers of
// at most 64 bits (jsoncpp's number decoding is its own), nesting deeper than
// kMaxFastJsonDepth, and whatever rapidjson rejects. A differential test and a
// fuzz target compare the two readers. Pure; any thread; never throws except
// std::bad_alloc.
#pragma once

#include <json/json.h>

// Objects and arrays nested deeper than this go to jsoncpp (whose own limit,
// 1000, then applies).
constexpr int kMaxFastJsonDepth = 64;

// True with `*root` set as Json::Reader would set it from [begin, end);
// false when the input is declined, and `*root` may then hold part of a tree:
// the caller parses again with jsoncpp, which replaces it.
bool ParseCommonJson(const char* begin, const char* end, Json::Value* root);
