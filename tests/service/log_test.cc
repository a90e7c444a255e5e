/*
 * Captures stderr around calls to a rate-limited log and compares the whole text, so a suppressed
 * line, a doubled line or a wrong prefix all fail the test.
 */
#include "service/log.h"

#include <gtest/gtest.h>

namespace {

TEST(RateLimitedLogTest, OneLinePerKeyPerInterval) {
  service::InitLog("log-test", service::LogLevel::kInfo);
  // An hour cannot run out during the test, so the second "a" is held back by its key while "b"
  // still passes.
  service::RateLimitedLog limited(std::chrono::hours(1));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(limited.Log(service::LogLevel::kWarning, "a", "first %d", 1));
  EXPECT_FALSE(limited.Log(service::LogLevel::kWarning, "a", "again"));
  EXPECT_TRUE(limited.Log(service::LogLevel::kWarning, "b", "other key"));
  EXPECT_FALSE(limited.Log(service::LogLevel::kDebug, "c", "below the level"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "log-test: warning: first 1\nlog-test: warning: other key\n");

  // With a zero interval the same key passes twice in a row.
  service::RateLimitedLog quick(std::chrono::nanoseconds(0));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(quick.Log(service::LogLevel::kError, "k", "x"));
  EXPECT_TRUE(quick.Log(service::LogLevel::kError, "k", "y"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "log-test: error: x\nlog-test: error: y\n");
}

}  // namespace
