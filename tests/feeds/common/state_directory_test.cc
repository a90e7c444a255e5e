// The state directory on a real file system: texts survive, modes, no
// symbolic link is followed, damaged or foreign files are no state.
#include "feeds/common/state_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using feeds::StateDirectory;

// Gives each fixture test a fresh directory under /tmp, so StateDirectory meets real modes, owners
// and links. The tests plant files or links beside the state, call Prepare, Save and Load, then
// look at the disk itself as well as at the returned text. The naming test at the end needs no
// directory.
class StateDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/state_directory_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // lstat reports a link itself, not its target. A missing path gives 0, which can match neither
  // 0700 nor 0600.
  static unsigned Mode(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::string root_;
};

TEST_F(StateDirectoryTest, SavedTextsComeBackWithPrivateModes) {
  // Neither level exists yet, so Prepare has to create both.
  StateDirectory state(root_ + "/feeds/positions");
  std::string error, text;
  ASSERT_TRUE(state.Prepare(&error)) << error;
  EXPECT_EQ(Mode(state.path()), 0700u);
  EXPECT_FALSE(state.Load("login", &text));
  ASSERT_TRUE(state.Save("login", "first\n", &error)) << error;
  ASSERT_TRUE(state.Save("login", "second\n", &error)) << error;
  ASSERT_TRUE(state.Load("login", &text));
  EXPECT_EQ(text, "second\n");
  EXPECT_EQ(Mode(state.path() + "/login"), 0600u);
  EXPECT_FALSE(fs::exists(state.path() + "/login.tmp"));
  // A second object on the same directory (a restart) reads the same.
  StateDirectory again(state.path());
  ASSERT_TRUE(again.Load("login", &text));
  EXPECT_EQ(text, "second\n");
}

// A directory that existed before: a wider mode is narrowed, another user's
// directory and a link to a directory are refused and left as they were.
TEST_F(StateDirectoryTest, ExistingDirectoriesAreNarrowedOrRefused) {
  const std::string wide = root_ + "/wide";
  ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask: under 077 it would already be 0700 and nothing would be left
  // to narrow.
  ASSERT_EQ(::chmod(wide.c_str(), 0755), 0);
  std::string error;
  ASSERT_TRUE(StateDirectory(wide).Prepare(&error)) << error;
  EXPECT_EQ(Mode(wide), 0700u);

  const std::string foreign = root_ + "/foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  // Picks a user that is surely not the one running the test.
  const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
  ASSERT_EQ(::chown(foreign.c_str(), other, static_cast<gid_t>(-1)), 0)
      << "needs root to give the directory to another user (CI runs as root)";
  error.clear();
  EXPECT_FALSE(StateDirectory(foreign).Prepare(&error));
  EXPECT_NE(error.find("belongs to user " + std::to_string(other)), std::string::npos) << error;

  const std::string link = root_ + "/link";
  // The link's target passed Prepare above, so only the link itself can be the reason for the
  // refusal.
  ASSERT_EQ(::symlink(wide.c_str(), link.c_str()), 0);
  error.clear();
  EXPECT_FALSE(StateDirectory(link).Prepare(&error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
}

TEST_F(StateDirectoryTest, SymbolicLinksAreReplacedOrRefusedNeverFollowed) {
  StateDirectory state(root_);
  std::string error, text;
  ASSERT_TRUE(state.Prepare(&error));
  const std::string victim = root_ + "/victim";
  std::ofstream(victim) << "precious";
  // Both the final and the temporary name lead to the victim, so a write through either would
  // destroy "precious".
  fs::create_symlink(victim, root_ + "/pos");
  fs::create_symlink(victim, root_ + "/pos.tmp");
  EXPECT_FALSE(state.Load("pos", &text));  // a link is no state
  ASSERT_TRUE(state.Save("pos", "mine\n", &error)) << error;
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "precious");
  EXPECT_FALSE(fs::is_symlink(root_ + "/pos"));
  ASSERT_TRUE(state.Load("pos", &text));
  EXPECT_EQ(text, "mine\n");
}

TEST_F(StateDirectoryTest, BadNamesAndOversizedFilesAreRefused) {
  StateDirectory state(root_);
  std::string error, text;
  for (const char* name : {"", ".hidden", "../escape", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(state.Save(name, "x", &error));
    EXPECT_FALSE(state.Load(name, &text));
  }
  // One byte over the limit.
  std::ofstream(root_ + "/big") << std::string(StateDirectory::kMaxText + 1, '1');
  EXPECT_FALSE(state.Load("big", &text));
  // A file in place of the directory.
  std::ofstream(root_ + "/plain") << "x";
  StateDirectory not_a_directory(root_ + "/plain");
  EXPECT_FALSE(not_a_directory.Prepare(&error));
  EXPECT_FALSE(error.empty());
}

TEST(StateNameTest, DistinctPathsGetDistinctPlainNames) {
  const std::string a = StateDirectory::NameForPath("/var/log/auth.log");
  const std::string b = StateDirectory::NameForPath("/var/log/auth_log");
  // With slashes turned into underscores this path also reads _var_log_auth.log, so what follows
  // that part must tell it from the first.
  const std::string c = StateDirectory::NameForPath("/var/log_auth.log");
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a.rfind("file-_var_log_auth.log-", 0), 0u);
  EXPECT_EQ(a.find('/'), std::string::npos);
  // The name must be repeatable, or a restart would not find its saved state.
  EXPECT_EQ(a, StateDirectory::NameForPath("/var/log/auth.log"));
}

}  // namespace
