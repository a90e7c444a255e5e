// The faster JSON reader against jsoncpp's Json::Reader (Features::all())
// over arbitrary bytes.
//
// Property: whenever ParseCommonJson accepts an input, jsoncpp accepts it too
// and builds an equal tree (types included); an input it declines is read by
// jsoncpp alone, so only acceptance needs the comparison. The input buffer is
// exactly the input's length, so ASan sees a read past it.
#include <cstddef>
#include <cstdint>

#include <json/json.h>

#include "frame/json_fast_reader.h"
#include "fuzz/fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* begin = reinterpret_cast<const char*>(data);
  Json::Value fast;
  if (!ParseCommonJson(begin, begin + size, &fast)) return 0;
  Json::Value reference;
  bool parsed = false;
  try {
    Json::Reader reader(Json::Features::all());
    parsed = reader.parse(begin, begin + size, reference, false);
  } catch (...) {
  }
  fuzz::Require(parsed, "the fast reader accepted what jsoncpp rejects");
  fuzz::Require(fast == reference, "the fast reader built another tree than jsoncpp");
  return 0;
}
