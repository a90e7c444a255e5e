// The baseline store's budget as the host hands it to the module.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(BaselineCacheMegabytes, ReadsADecimalValueAndFallsBackOnAnythingElse) {
  const struct {
    const char* value;  // null: unset
    unsigned expected;
  } cases[] = {
      {nullptr, 64},
      {"", 64},
      {"1", 1},
      {"256", 256},
      {"1048576", 1048576},
      {"0", 64},
      {"-5", 64},
      {"12x", 64},
      {" 8", 64},
      {"1048577", 64},
      {"99999999999999999999", 64},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("HALVEX_BASELINE_CACHE_MB");
    } else {
      setenv("HALVEX_BASELINE_CACHE_MB", c.value, 1);
    }
    EXPECT_EQ(platform::BaselineCacheMegabytes(64), c.expected) << (c.value ? c.value : "unset");
  }
  unsetenv("HALVEX_BASELINE_CACHE_MB");
}

}  // namespace
