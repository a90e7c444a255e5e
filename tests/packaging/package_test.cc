// The Debian package end to end: built from this tree, installed with dpkg,
// run, removed and purged (package_round_trip.sh says how the machine is kept
// out of it). Needs root, as CI runs; fails with the script's message
// otherwise.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

// Runs tests/packaging/SCRIPT on the build tree, under a hang guard far
// above the time it takes; its output and whether it exited 0.
std::string RunScript(const std::string& script, int timeout_s, bool* ok,
                      const std::string& arguments = "") {
  const std::string command = "timeout " + std::to_string(timeout_s) +
                              " bash " FILTER_LOG_SOURCE_DIR "/tests/packaging/" + script + " " +
                              FILTER_LOG_BINARY_DIR + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  if (pipe == nullptr) {
    *ok = false;
    return "cannot start " + script;
  }
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return output;
}

TEST(DebianPackage, InstallsRunsRemovesAndPurgesCleanly) {
  bool ok = false;
  const std::string output = RunScript("package_round_trip.sh", 300, &ok);  // ~15 s
  ASSERT_TRUE(ok) << output;
  EXPECT_NE(output.find("package round trip: ok"), std::string::npos) << output;
}

TEST(DebianPackage, LintianFindsNoErrorsOrWarnings) {
  bool ok = false;
  const std::string output = RunScript("lintian_check.sh", 600, &ok);  // ~30 s
  ASSERT_TRUE(ok) << output;
  EXPECT_NE(output.find("lintian check: ok"), std::string::npos) << output;
}

// In a booted Debian 12 container (container_test.sh): the install protects
// sshd from a real attacker at once; a reinstall and an upgrade keep the
// services and the blocks; remove takes the kernel table away, purge the
// users, the state and the enable links.
TEST(BootedDebian, InstallProtectsSshdUpgradesKeepItRemoveAndPurgeUndoIt) {
  bool ok = false;
  const std::string output = RunScript("container_test.sh", 900, &ok, "install");  // ~90 s
  ASSERT_TRUE(ok) << output;
  EXPECT_NE(output.find("container test: install ok"), std::string::npos) << output;
}

// The same container: agent-host writes a journal line for the ban, and
// puts its table and blocks back after systemctl restart nftables.
TEST(BootedDebian, BansAreJournaledAndAnNftablesRestartIsRepaired) {
  bool ok = false;
  const std::string output = RunScript("container_test.sh", 900, &ok, "repair");
  ASSERT_TRUE(ok) << output;
  EXPECT_NE(output.find("container test: repair ok"), std::string::npos) << output;
}

}  // namespace
