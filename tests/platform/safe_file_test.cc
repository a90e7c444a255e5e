// Symbolic links and FIFOs put where the module and the host open files:
// nothing is followed, nothing hangs, nothing but a regular file is used.
#include "platform/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "frame/config_values.h"
#include "login_events/ip_location.h"
#include "platform/append_file.h"
#include "tests/support/temp_tree.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempTree;
using testing_support::WriteFile;

// One place a file is opened; true when it was used.
struct Opener {
  const char* what;
  std::function<bool(const std::string& path)> open;
};

const Opener kOpeners[] = {
    {"dump file",
     [](const std::string& path) {
       return platform::AppendToFileCreating(path, "dumped\n", 7, 0640);
     }},
    {"run log (dccdbrun2.log)",
     [](const std::string& path) {
       CRunLogFile file;
       const bool opened = file.Open(path);
       file.Write("line");
       return opened;
     }},
    {"XML value (dump.xml, statistical.xml)",
     [](const std::string& path) {
       std::string text;
       return ReadXmlText(path, "//config/packageNum", &text);
     }},
    {"IP location data (hxip.dat)",
     [](const std::string& path) {
       IpLocationDb db;
       return LoadIpLocationDb(path, &db);
     }},
    {"area data (hxarea2.dat)",
     [](const std::string& path) {
       AreaIndexDb db;
       return LoadAreaIndexDb(path, &db);
     }},
    {"whole-file read",
     [](const std::string& path) {
       std::string content;
       return platform::ReadRegularFile(path, &content, 1 << 20);
     }},
};

TEST(SafeFile, LinksAndFifosAtEveryPathAreNeitherFollowedNorWaitedOn) {
  for (const Opener& opener : kOpeners) {
    SCOPED_TRACE(opener.what);
    TempTree tree;
    const std::string target = tree.Make("target");
    const std::string secret = "<config><packageNum>7</packageNum></config>";
    WriteFile(target, secret);
    // A link to an existing file: not followed (the file keeps its bytes).
    const std::string link = tree.Make("link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(opener.open(link));
    EXPECT_EQ(ReadFile(target), secret);
    // A dangling link: nothing is created at its target.
    const std::string dangling = tree.Make("dangling");
    ASSERT_EQ(::symlink(tree.Make("created").c_str(), dangling.c_str()), 0);
    EXPECT_FALSE(opener.open(dangling));
    EXPECT_NE(::access(tree.Make("created").c_str(), F_OK), 0);
    // A FIFO nobody writes: refused at once rather than blocking.
    const std::string fifo = tree.Make("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(opener.open(fifo));
    // A directory.
    EXPECT_FALSE(opener.open(tree.path()));
  }
}

// The files the host creates under RestrictNewFileModes are not readable by
// other users; the run log is 0640 whatever the umask.
TEST(SafeFile, NewFilesAreNotReadableByOthers) {
  TempTree tree;
  const mode_t saved = ::umask(022);
  CRunLogFile log;
  ASSERT_TRUE(log.Open(tree.Make("dccdbrun2.log")));
  platform::RestrictNewFileModes();
  const int fd = platform::OpenRegularFile(tree.Make("agent.db"), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ::umask(saved);
  struct stat st;
  ASSERT_EQ(::stat(tree.Make("dccdbrun2.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(tree.Make("agent.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
