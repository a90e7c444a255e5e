// The directories and lock files the host makes before the module starts,
// on a real file system under the umask the unit sets.
#include "host/run/directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"
#include "transport/queue_catalogue.h"

namespace {

unsigned Mode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The feeds, another user in the host's group, lock the same files: 0660
// under the unit's umask 0027, and a 0640 file an earlier run left mended.
TEST(ModuleDirectories, LockFilesAreGroupWritableWhateverTheUmask) {
  testing_support::TempTree tree("directories_test");
  const host::ModuleDirectories dirs{tree.path() + "/app", tree.path() + "/work",
                                     tree.path() + "/win"};
  const mode_t before = ::umask(027);
  ASSERT_TRUE(host::PrepareModuleDirectories(dirs).empty());
  auto lock_file = [&](const transport::QueueDescription& queue) {
    return (queue.lock_directory == transport::LockDirectoryKind::kRunLog
                ? dirs.install_dir + "/runlog"
                : dirs.windows_dir + "/Temp") +
           "/" + queue.name;
  };
  for (const auto& queue : transport::kQueues) EXPECT_EQ(Mode(lock_file(queue)), 0660u);
  const std::string old = lock_file(transport::kQueues[1]);
  ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
  EXPECT_TRUE(host::PrepareModuleDirectories(dirs).empty());
  EXPECT_EQ(Mode(old), 0660u);
  ::umask(before);
  EXPECT_EQ(Mode(dirs.windows_dir + "/Temp"), 0770u);
}

}  // namespace
