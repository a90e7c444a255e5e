// What status says of the feeds, from a config file, a state directory and
// followed logs of the test's own.
#include "host/monitor/feed_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "feeds/common/file_follower.h"
#include "feeds/common/state_directory.h"
#include "tests/support/temp_tree.h"

namespace {

TEST(FeedStatus, PositionsSayHowFarBehindEachFeedIs) {
  testing_support::TempTree tree("feed_status_test");
  const std::string dir = tree.path() + "/feeds";
  const std::string auth = tree.path() + "/auth.log";
  const std::string access = tree.path() + "/access.json";
  std::ofstream(auth) << std::string(30, 'x');
  std::ofstream(access) << "{}\n";
  const std::string config = tree.path() + "/agent.toml";
  std::ofstream(config) << "[login_feed]\nfile = \"" << auth << "\"\nstate_dir = \"" << dir
                        << "\"\n[web_feed]\nstate_dir = \"" << dir << "\"\nmodsec_log = \"\"\n"
                        << "access_log = \"" << access << "\"\n";
  feeds::StateDirectory state(dir);
  std::string error;
  ASSERT_TRUE(state.Prepare(&error)) << error;
  struct stat st;
  ASSERT_EQ(stat(auth.c_str(), &st), 0);
  feeds::FilePosition position;
  position.device = st.st_dev;
  position.inode = st.st_ino;
  position.offset = 10;
  position.head = std::string(30, 'x');  // the file's first bytes, as the follower keeps them
  ASSERT_TRUE(
      state.Save(feeds::StateDirectory::NameForPath(auth), feeds::FormatPosition(position), &error))
      << error;

  const auto status = host::ReadFeedStatus(config, 0);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].name, "login-feed");
  ASSERT_EQ(status[0].positions.size(), 1u);
  EXPECT_NE(status[0].positions[0].find(auth + ": 20 bytes behind"), std::string::npos)
      << status[0].positions[0];
  EXPECT_EQ(status[1].name, "web-feed");
  ASSERT_EQ(status[1].positions.size(), 1u) << "modsec_log \"\" is off";
  EXPECT_EQ(status[1].positions[0], access + ": no position saved yet");

  // The journal instead of a file; a config file that is not there.
  std::ofstream(config) << "[login_feed]\nstate_dir = \"" << dir << "\"\n";
  EXPECT_EQ(host::ReadFeedStatus(config, 0)[0].positions[0], "journal: no position saved yet");
  const auto defaults = host::ReadFeedStatus(tree.path() + "/absent.toml", 0);
  EXPECT_NE(defaults[0].positions.back().find("not readable"), std::string::npos);
}

}  // namespace
