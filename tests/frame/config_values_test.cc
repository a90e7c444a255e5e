// Install path, lock directories, XML values and the module's run-log file.
// The install path is kept per process, so its cases run in forked children.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/config_values.h"
#include "platform/registry.h"
#include "tests/support/frame_test_env.h"
#include "tests/support/queue_test_env.h"

namespace {

using frame_test::ReadFile;
using frame_test::TempRoot;
using frame_test::WriteFile;
using transport_test::RunInChild;

// The cases below expect an empty install path while HALVEX_APPPATH is unset or refused, so they
// are skipped on a machine that has this file.
bool HostHasAppPathFile() { return ::access("/etc/halvex/apppath", F_OK) == 0; }

// The steps share one child process because each depends on what the earlier reads left behind. A
// nonzero return tells which step failed, and the kept path and changed environment end with the
// child.
TEST(InstallPath, FirstNonEmptyValueIsKeptAndEmptyIsReadAgain) {
  if (HostHasAppPathFile()) GTEST_SKIP() << "/etc/halvex/apppath exists on this machine";
  const std::string win = TempRoot() + "/win_install";
  EXPECT_EQ(RunInChild([&] {
              setenv("HALVEX_WINDIR", win.c_str(), 1);
              unsetenv("HALVEX_APPPATH");
              // This empty result must not be kept, or the read of /opt/first further down would
              // still come back empty.
              if (!ReadInstallPath().empty()) return 1;
              // Without an install path the lock directory is the Windows
              // directory's Temp folder, created 0770.
              if (RunLogDirectory() != win + "/Temp") return 2;
              struct stat st;
              if (::stat((win + "/Temp").c_str(), &st) != 0 || (st.st_mode & 0777) != 0770)
                return 3;
              // A variable that is set but empty counts like an unset one and is not kept either.
              setenv("HALVEX_APPPATH", "", 1);
              if (!ReadInstallPath().empty()) return 4;
              setenv("HALVEX_APPPATH", "/opt/first", 1);
              if (ReadInstallPath() != "/opt/first") return 5;
              // From here the kept value wins over the environment, whether the variable is
              // changed or removed.
              setenv("HALVEX_APPPATH", "/opt/second", 1);
              if (ReadInstallPath() != "/opt/first") return 6;
              unsetenv("HALVEX_APPPATH");
              if (ReadInstallPath() != "/opt/first") return 7;
              if (RunLogDirectory() != "/opt/first/runlog") return 8;
              return 0;
            }),
            0);
}

// A value that is too long is neither cut nor kept: it reads as empty, and the shorter one set
// next in the same process is still picked up.
TEST(InstallPath, AValueLongerThanTheRegistryBufferReadsAsEmpty) {
  if (HostHasAppPathFile()) GTEST_SKIP() << "/etc/halvex/apppath exists on this machine";
  EXPECT_EQ(RunInChild([] {
              const std::string fits = "/" + std::string(258, 'a');    // 259 bytes
              const std::string longer = "/" + std::string(259, 'a');  // 260 bytes
              setenv("HALVEX_APPPATH", longer.c_str(), 1);
              if (!ReadInstallPath().empty()) return 1;
              setenv("HALVEX_APPPATH", fits.c_str(), 1);
              return ReadInstallPath() == fits ? 0 : 2;
            }),
            0);
}

class XmlTest : public ::testing::Test {
 protected:
  // Returning the path lets a table row create its file in place. The rows are all built before
  // the first read, so their file names must differ.
  std::string File(const char* name, const std::string& content) {
    std::string path = TempRoot() + "/" + name;
    WriteFile(path, content);
    return path;
  }
};

// A missing attribute of an existing element counts as found with empty text. A missing node, a
// rejected XPath and a file without a usable document count as not found.
TEST_F(XmlTest, TextAndAttributeReads) {
  const std::string doc = File("dump.xml",
                               "<?xml version=\"1.0\"?>\n<config>\n"
                               "  <packageNum>105</packageNum>\n"
                               "  <dump bool=\"1\" logpath=\"/var/dump\" empty=\"\"/>\n"
                               "  <mixed>a<b>b</b>c</mixed>\n"
                               "</config>\n");
  struct Case {
    const char* what;
    std::string file;
    const char* xpath;
    const char* attribute;  // null: read the text
    bool found;
    const char* text;
  };
  // The mixed node gives "abc" because the text inside its child b is joined between its own two
  // pieces. The binary row passes a length of 4, since its leading zero byte would end a C string.
  const Case cases[] = {
      {"node text", doc, "//config/packageNum", nullptr, true, "105"},
      {"text of the children", doc, "//config/mixed", nullptr, true, "abc"},
      {"attribute", doc, "//config/dump", "logpath", true, "/var/dump"},
      {"empty attribute", doc, "//config/dump", "empty", true, ""},
      {"missing attribute of an element", doc, "//config/dump", "nothing", true, ""},
      {"missing node", doc, "//config/none", nullptr, false, ""},
      {"missing node, attribute", doc, "//config/none", "bool", false, ""},
      {"XPath pugixml rejects", doc, "//config/[", nullptr, false, ""},
      {"XPath pugixml rejects, attribute", doc, "///", "bool", false, ""},
      {"missing file", TempRoot() + "/absent.xml", "//config/packageNum", nullptr, false, ""},
      {"empty file", File("empty.xml", ""), "//config/packageNum", nullptr, false, ""},
      {"unparsable file", File("bad.xml", "<config><packageNum>105</config"), "//config/packageNum",
       nullptr, false, ""},
      {"binary file", File("bin.xml", std::string("\0\xff\xfe<", 4)), "//config", "a", false, ""},
  };
  for (const Case& c : cases) {
    // The old content shows that a failed read empties the output instead of leaving it alone.
    std::string text = "stale";
    bool found = c.attribute == nullptr ? ReadXmlText(c.file, c.xpath, &text)
                                        : ReadXmlAttribute(c.file, c.xpath, c.attribute, &text);
    EXPECT_EQ(found, c.found) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
  }
}

// True when `line` starts with "YYYY/MM/DD hh:mm:ss" and four spaces.
bool HasPrefix(const std::string& line) {
  // A 'd' stands for one digit and other characters for themselves. Without the closing NUL the
  // shape is 19 + 4 = 23 characters, the same 23 that Messages cuts off.
  static const char kShape[] = "dddd/dd/dd dd:dd:dd    ";
  const size_t n = sizeof(kShape) - 1;
  if (line.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// Lines of the run-log file without their time prefix; a line without the
// prefix is marked.
std::vector<std::string> Messages(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  // A line of exactly 23 characters is an empty message, for which substr(23) gives "". A message
  // broken over two lines would show up as a "<no prefix>" entry.
  while (std::getline(in, line))
    out.push_back(HasPrefix(line) ? line.substr(23) : "<no prefix>" + line);
  return out;
}

class RunLogFileTest : public ::testing::Test {
 protected:
  RunLogFileTest() {
    // The log appends to what it finds, so each fixture object needs a path of its own: the
    // process id separates test runs and the serial separates tests within one.
    static int serial = 0;
    path_ = TempRoot() + "/runlog_" + std::to_string(getpid()) + "_" + std::to_string(serial++) +
            ".log";
  }
  ~RunLogFileTest() override { std::remove(path_.c_str()); }
  std::string path_;
};

TEST_F(RunLogFileTest, LinesOfEveryLengthAreWrittenWhole) {
  CRunLogFile log;
  ASSERT_TRUE(log.Open(path_));
  // With its NUL, 511 characters fill 512 bytes and 512 characters need one more. The last length,
  // 1023487, is the longest message that is still written whole.
  const size_t lengths[] = {0, 11, 511, 512, 600, 3000, 1999 * 512 - 1};
  for (size_t n : lengths) log.Write("%s", std::string(n, 'm').c_str());
  // Several long arguments: every formatting attempt sees all of them.
  const std::string a(700, 'a'), b(900, 'b');
  log.Write("%s|%d|%s|%s", a.c_str(), 42, b.c_str(), "end");
  log.Write("read xml ok %s", "/x/dump.xml");
  std::vector<std::string> expected;
  for (size_t n : lengths) expected.push_back(std::string(n, 'm'));
  expected.push_back(a + "|42|" + b + "|end");
  expected.push_back("read xml ok /x/dump.xml");
  EXPECT_EQ(Messages(path_), expected);
}

// At 1999 * 512 = 1023488 characters the message is one longer than the longest whole one, and
// falls back to a 511-character cut. The capital H shows that the beginning is kept.
TEST_F(RunLogFileTest, TooLongForTheLargestBufferKeepsTheFirst511) {
  CRunLogFile log;
  ASSERT_TRUE(log.Open(path_));
  std::string huge(1999 * 512, 'h');
  huge[0] = 'H';
  log.Write("%s", huge.c_str());
  EXPECT_EQ(Messages(path_), std::vector<std::string>({huge.substr(0, 511)}));
}

TEST_F(RunLogFileTest, SecondOpenFailsAndKeepsTheFirstFile) {
  CRunLogFile log;
  EXPECT_TRUE(log.Open(path_));
  // An object takes one file for its life: the second path is refused before a file is created
  // there.
  EXPECT_FALSE(log.Open(path_ + ".other"));
  log.Write("one");
  EXPECT_EQ(Messages(path_), std::vector<std::string>({"one"}));
  EXPECT_NE(::access((path_ + ".other").c_str(), F_OK), 0);

  // A file that cannot be opened: Open says so once, writes do nothing.
  CRunLogFile broken;
  EXPECT_FALSE(broken.Open(TempRoot() + "/no/such/dir/x.log"));
  broken.Write("lost");
  // The failed attempt uses up the object, so even a path that can be opened is refused.
  EXPECT_FALSE(broken.Open(path_));
}

TEST_F(RunLogFileTest, RestartsAfterTheLineThatReachesTheLimit) {
  // The line written: 19 bytes of date and time, four spaces, the message and
  // a line end.
  const long long line = 19 + 4 + 10 + 1;
  struct Case {
    const char* what;
    long long start;
    bool restarted;
  };
  // The new line takes 34 bytes. Starting 35 below the limit ends at limit - 1 and the file stays;
  // starting 34 below ends at the limit and the file is emptied.
  const Case cases[] = {
      {"ends one byte short", CRunLogFile::kLimitBytes - line - 1, false},
      {"ends exactly at the limit", CRunLogFile::kLimitBytes - line, true},
      {"crosses the limit", CRunLogFile::kLimitBytes - 5, true},
  };
  for (const Case& c : cases) {
    std::remove(path_.c_str());
    {
      // The inner scope closes this stream, so the filler is on disk before the log opens the
      // file.
      std::ofstream pre(path_, std::ios::binary);
      pre << std::string(static_cast<size_t>(c.start), 'o');
      ASSERT_TRUE(pre.good());
    }
    CRunLogFile log;
    ASSERT_TRUE(log.Open(path_));
    log.Write("0123456789");
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    if (c.restarted) {
      // The line that reaches the limit goes with the old content. The same open log then carries
      // on at the start of the emptied file.
      EXPECT_EQ(st.st_size, 0) << c.what;
      log.Write("first");
      EXPECT_EQ(Messages(path_), std::vector<std::string>({"first"})) << c.what;
    } else {
      EXPECT_EQ(st.st_size, c.start + line) << c.what;
    }
  }
}

TEST_F(RunLogFileTest, TwoProcessesAppendWithoutLosingLines) {
  const int kLines = 300;
  // Each process opens the file for itself after the fork, so the two share no log object or file
  // position.
  auto writer = [&](const char* tag) {
    CRunLogFile log;
    if (!log.Open(path_)) return 1;
    for (int i = 0; i < kLines; ++i) log.Write("%s %d", tag, i);
    return 0;
  };
  pid_t child = fork();
  // _exit skips the fixture's destructor, which would remove the file while the parent still
  // writes to it.
  if (child == 0) _exit(writer("child"));
  EXPECT_EQ(writer("parent"), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> lines = Messages(path_);
  EXPECT_EQ(lines.size(), 2u * kLines);
  int parent = 0, from_child = 0;
  // The processes may interleave in any order, but each one's numbers must rise without a gap. A
  // torn or mixed line matches neither expected text and fails in the second branch.
  for (const std::string& l : lines) {
    if (l.rfind("parent ", 0) == 0) {
      EXPECT_EQ(l, "parent " + std::to_string(parent++));
    } else {
      EXPECT_EQ(l, "child " + std::to_string(from_child++));
    }
  }
  EXPECT_EQ(parent, kLines);
  EXPECT_EQ(from_child, kLines);
}

TEST(RunLogFileInstance, OpensTheInstallPathsFileOnFirstUse) {
  EXPECT_EQ(RunInChild([] {
              const std::string app = TempRoot() + "/instance_app";
              // The directory has to exist and the variable has to be set before the first
              // Instance call, which opens the file.
              if (!platform::EnsureDirectory(app + "/runlog", 0770)) return 1;
              setenv("HALVEX_APPPATH", app.c_str(), 1);
              CRunLogFile& log = CRunLogFile::Instance();
              if (&log != &CRunLogFile::Instance()) return 2;
              log.Write("hello %d", 1);
              std::vector<std::string> lines = Messages(app + "/runlog/dccdbrun2.log");
              return lines == std::vector<std::string>({"hello 1"}) ? 0 : 3;
            }),
            0);
}

}  // namespace
