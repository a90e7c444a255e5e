// ProcessWebRecord over arbitrary record bytes, with recording fakes of the
// event log output, the warning window (every warning enabled), the global
// configuration and the cloud centre.
//
// Properties: at most one event is logged and at most one text forwarded; a
// forwarded text is the record byte for byte, or the compact rewrite, which
// ends with a line feed and parses as a JSON object; the record's bytes are
// read only within their length (the input buffer is exactly that long, so
// ASan sees a stray read).
#include <cstddef>
#include <cstdint>
#include <string>

#include <json/json.h>

#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_fakes.h"
#include "web_events/web_record.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::TempRoot();
  setenv("TZ", "CST-8", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RecordingFakes fakes;

  // A third of the inputs without a cloud centre: the forwarding is skipped.
  const bool with_cloud = size % 3 != 0;
  ProcessWebRecord(fakes.context, with_cloud ? &fakes.cloud : nullptr,
                   reinterpret_cast<const char*>(data), size);

  fuzz::Require(fakes.log_out.web_events().size() <= 1, "more than one web event for one record");
  fuzz::Require(fakes.log_out.login_events().empty(), "a login event from a web record");
  const std::vector<std::string> texts = fakes.cloud.texts();
  fuzz::Require(texts.size() <= 1, "more than one forwarded text");
  fuzz::Require(with_cloud || texts.empty(), "forwarded without a cloud centre");
  if (!texts.empty()) {
    fuzz::Require(fakes.log_out.web_events().size() == 1, "forwarded a record that was not logged");
    const std::string record(reinterpret_cast<const char*>(data), size);
    if (texts[0] != record) {
      const std::string& t = texts[0];
      fuzz::Require(!t.empty() && t.back() == '\n', "rewritten record without its line feed");
      Json::Value root;
      Json::Reader reader;
      fuzz::Require(reader.parse(t, root, false) && root.isObject(),
                    "rewritten record is not a JSON object");
    }
  }
  return 0;
}
