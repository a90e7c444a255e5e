// The queues' names, block sizes and lock directories are a contract with
// every writer process: pinned here by literal values, not by the table the
// code uses.
#include "transport/queue_catalogue.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tests/support/queue_test_env.h"

using namespace transport_test;

namespace {

TEST(QueueCatalogue, NamesBlockSizesAndLockDirectoriesOfTheThreeQueues) {
  struct Expected {
    const char* alias;
    const char* name;
    uint64_t block_size;
    uint32_t capacity_words;
    std::string lock_directory;
  };
  const Expected expected[] = {
      {"web", "WebLogMessageQueue_V2", 10485760, 2621432, RunLogDir()},
      {"login", "LoginLogQueue", 1048576, 262136, WindowsTemp()},
      {"collection", "CollectionSharedMemory", 10485760, 2621432, RunLogDir()},
  };
  ASSERT_EQ(sizeof transport::kQueues / sizeof transport::kQueues[0], 3u);
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.alias);
    const transport::QueueDescription* by_alias = transport::FindQueue(e.alias);
    ASSERT_NE(by_alias, nullptr);
    EXPECT_EQ(transport::FindQueue(e.name), by_alias);
    EXPECT_STREQ(by_alias->name, e.name);
    EXPECT_EQ(by_alias->block_size, e.block_size);
    EXPECT_EQ((by_alias->block_size - 32) / 4, e.capacity_words);
    EXPECT_EQ(transport::LockDirectory(by_alias->lock_directory), e.lock_directory);
  }
  EXPECT_EQ(RunLogDir(), AppPath() + "/runlog");
  // The login queue's lock directory is made owner and group only.
  struct stat st;
  ASSERT_EQ(::stat(WindowsTemp().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
}

TEST(QueueCatalogue, WindowsDirectoryDefaultsOutsideWorldWritablePlaces) {
  EXPECT_EQ(RunInChild([] {
              ::unsetenv("HALVEX_WINDIR");
              return platform::WindowsDirectory() == "/var/lib/halvex" ? 0 : 1;
            }),
            0);
}

}  // namespace
