// The recording fakes that the web and login record targets hand their
// processor: event log output, warning window and global configuration
// (every warning enabled), a cloud centre and an event context over them with
// one known location. Made fresh for each input, so nothing accumulates.
#pragma once

#include <cstdint>

#include "tests/support/fake_framework.h"

namespace fuzz {

struct RecordingFakes {
  RecordingFakes() {
    config.mask = ~uint64_t(0);
    context.locations = {{"1.2.3.4", "\xb1\xb1\xbe\xa9"},  // 北京
                         {"10.0.0.1", ""}};
  }
  RecordingFakes(const RecordingFakes&) = delete;
  RecordingFakes& operator=(const RecordingFakes&) = delete;

  testing_support::FakeLogOut log_out;
  testing_support::FakeWarningWindow warning;
  testing_support::FakeGlobalConfig config;
  testing_support::FakeCloudCenter cloud;
  testing_support::FakeEventContext context{&log_out, &warning, &config};
};

}  // namespace fuzz
