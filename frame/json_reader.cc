// The lenient JSON reader: the fast reader of json_fast_reader.h for the
// documents it takes, jsoncpp's Json::Reader for the rest.
#include "frame/json_reader.h"

#include <exception>

#include "frame/json_fast_reader.h"

bool ParseJsonLenient(const char* begin, const char* end, Json::Value* root) {
  if (root == nullptr || begin == nullptr || end < begin) return false;
  try {
    // The common case, several times faster, with the same result.
    if (ParseCommonJson(begin, end, root)) return true;
    // Features::all(): comments allowed, any value as the root. Comments are
    // not kept: nothing here writes them back.
    Json::Reader reader(Json::Features::all());
    return reader.parse(begin, end, *root, false);
  } catch (const std::exception&) {
    // Json::RuntimeError for nesting deeper than the reader's stack limit
    // (1000 levels), std::bad_alloc for a huge document.
    return false;
  } catch (...) {
    return false;
  }
}
