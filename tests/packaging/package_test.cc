// The Debian package end to end: built from this tree, installed with dpkg,
// run, removed and purged (package_round_trip.sh says how the machine is kept
// out of it). Needs root, as CI runs; fails with the script's message
// otherwise.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(DebianPackage, InstallsRunsRemovesAndPurgesCleanly) {
  // timeout: a hang guard, far above the ~15 s the round trip takes.
  const std::string command = std::string("timeout 300 bash " FILTER_LOG_SOURCE_DIR
                                          "/tests/packaging/package_round_trip.sh ") +
                              FILTER_LOG_BINARY_DIR + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("package round trip: ok"), std::string::npos) << output;
}

}  // namespace
