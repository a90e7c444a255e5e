// ProcessLoginRecord over arbitrary record bytes, with recording fakes of
// the event log output, the warning window (every warning enabled), the
// global configuration and the cloud centre. No RPC facility is registered,
// so a brute-force record to be blocked takes the path where the blacklist
// manager cannot be reached.
//
// Properties: at most one login event is logged; every forwarded text is the
// record byte for byte, and at most one is sent; the record's bytes are read
// only within their length.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_fakes.h"
#include "login_events/login_record.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::TempRoot();
  setenv("TZ", "CST-8", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RecordingFakes fakes;
  fakes.context.loopback_blocking = size > 0 && (data[0] & 1) != 0;

  ProcessLoginRecord(fakes.context, &fakes.cloud, reinterpret_cast<const char*>(data), size);

  fuzz::Require(fakes.log_out.login_events().size() <= 1,
                "more than one login event for one record");
  fuzz::Require(fakes.log_out.web_events().empty(), "a web event from a login record");
  const std::vector<std::string> texts = fakes.cloud.texts();
  fuzz::Require(texts.size() <= 1, "more than one forwarded text");
  if (!texts.empty()) {
    fuzz::Require(texts[0] == std::string(reinterpret_cast<const char*>(data), size),
                  "login record not forwarded byte for byte");
  }
  return 0;
}
