#include "service/program_options.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"

namespace {

// A program with one setting in each of two sections and a list.
struct Program {
  // Parsing writes straight into the members below, whose initial values are the defaults, so a
  // Program must stay in place while its app is in use.
  CLI::App app{"test program", "test-prog"};
  int ban_time = 3600;
  std::string db = "agent.db";
  std::vector<std::string> allow;
  bool monitor = false;

  Program() {
    // Options without a group belong to the first section: db and monitor are read from [host],
    // ban_time and allow from [enforce]. The dash in --ban-time becomes an underscore in the file.
    service::AddStandardOptions(app, {"test-prog", {"host", "enforce"}});
    app.add_option("--db", db, "Database")->capture_default_str();
    app.add_option("--ban-time", ban_time, "Seconds")->capture_default_str()->group("enforce");
    app.add_option("--allow", allow, "CIDR")->group("enforce");
    app.add_flag("--monitor", monitor, "Monitor only");
  }
};

class ProgramOptionsTest : public ::testing::Test {
 protected:
  // A value inherited from the caller's environment could name a config file of its own. Clearing
  // it again in TearDown keeps one test's setting out of the next.
  void SetUp() override { unsetenv("HALVEX_CONFIG"); }
  void TearDown() override { unsetenv("HALVEX_CONFIG"); }
  // The path is the same on each call, so a test that needs two files at once must name the second
  // itself, as full.toml is below.
  std::string WriteConfig(const std::string& text) {
    const std::string path = dir_ + "/agent.toml";
    testing_support::WriteFile(path, text);
    return path;
  }
  testing_support::TempTree tree_{"program_options_test"};
  // Must stay declared after tree_, since members are initialised in that order and this one reads
  // the tree's path.
  const std::string dir_ = tree_.path();
};

TEST_F(ProgramOptionsTest, OptionOverFileOverDefault) {
  const std::string empty = WriteConfig("");
  const std::string path = dir_ + "/full.toml";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // parser opens it.
  std::ofstream(path) << "[host]\ndb = \"from-file.db\"\n"
                         "[enforce]\nban_time = 60\nallow = [\"10.0.0.0/8\", \"::1/128\"]\n"
                         "[login_feed]\nmax_retry = 3\n";  // another program's section
  struct Case {
    std::vector<std::string> args;
    std::string db;
    int ban_time;
    size_t allowed;
  } cases[] = {
      {{"--config", empty}, "agent.db", 3600, 0},
      {{"--config", path}, "from-file.db", 60, 2},
      {{"--config=" + path, "--ban-time", "5"}, "from-file.db", 5, 2},
      {{"--config", path, "--db=x.db", "--allow", "1.2.3.4"}, "x.db", 60, 1},
  };
  // A new Program per case starts from the defaults again. In the last case the single --allow
  // replaces the file's two ranges instead of adding to them, which gives 1 and not 3, while
  // ban_time stays at the file's 60.
  for (const Case& c : cases) {
    Program program;
    EXPECT_EQ(service::ParseCommandLine(program.app, c.args), std::nullopt);
    EXPECT_EQ(program.db, c.db);
    EXPECT_EQ(program.ban_time, c.ban_time);
    EXPECT_EQ(program.allow.size(), c.allowed);
  }
  Program missing;
  testing::internal::CaptureStderr();
  EXPECT_EQ(service::ParseCommandLine(missing.app, {"--config", dir_ + "/absent.toml"}),
            std::optional<int>(1))
      << "a named config file that is missing is an error";
  testing::internal::GetCapturedStderr();
}

TEST_F(ProgramOptionsTest, EnvironmentNamesTheFile) {
  // setenv copies the string, so passing a pointer into a temporary is fine here.
  setenv("HALVEX_CONFIG", WriteConfig("[enforce]\nban_time = 7\n").c_str(), 1);
  Program program;
  EXPECT_EQ(service::ParseCommandLine(program.app, {}), std::nullopt);
  EXPECT_EQ(program.ban_time, 7);

  // A missing file named by the variable ends with status 1, just as one named by --config does.
  setenv("HALVEX_CONFIG", (dir_ + "/absent.toml").c_str(), 1);
  Program missing;
  testing::internal::CaptureStderr();
  EXPECT_EQ(service::ParseCommandLine(missing.app, {}), std::optional<int>(1));
  testing::internal::GetCapturedStderr();
}

TEST_F(ProgramOptionsTest, BadFilesAndArguments) {
  struct Case {
    const char* what;
    std::string config;  // empty: no file
    std::vector<std::string> args;
    // Status 1 is for a file that cannot be read as TOML, 2 for a key, value or argument the
    // program does not accept, and 0 for help and version, which end the run without an error.
    int status;
  } cases[] = {
      {"unknown key", "[host]\nno_such = 1\n", {}, 2},
      {"key in the wrong section", "[host]\nban_time = 1\n", {}, 2},
      {"key outside a section", "ban_time = 1\n", {}, 2},
      {"not TOML", "[host\n", {}, 1},
      {"value of the wrong type", "[enforce]\nban_time = \"soon\"\n", {}, 2},
      {"unknown option", "", {"--no-such"}, 2},
      {"missing value", "", {"--ban-time"}, 2},
      {"help", "", {"--help"}, 0},
      {"version", "", {"--version"}, 0},
  };
  for (const Case& c : cases) {
    Program program;
    std::vector<std::string> args = c.args;
    // Goes last so that the bare --ban-time is followed by another option and not by something
    // that could serve as its value. Cases with no config text get an empty file.
    args.push_back("--config=" + WriteConfig(c.config));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::optional<int> status = service::ParseCommandLine(program.app, args);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // Both captures have ended by now, so a failure message reaches the real output and can
    // include the parser's own text.
    EXPECT_EQ(status, std::optional<int>(c.status)) << c.what << "\n" << err;
    if (c.status == 0) {
      EXPECT_FALSE(out.empty()) << c.what << ": printed on stdout";
      EXPECT_TRUE(err.empty()) << c.what;
    } else {
      EXPECT_FALSE(err.empty()) << c.what << ": a message on stderr";
    }
  }
}

// A value of the wrong TOML type is refused with the section, the key and
// what was expected, even where CLI11 would have taken its text.
TEST_F(ProgramOptionsTest, ValuesOfTheWrongTypeAreRefusedByName) {
  struct Case {
    const char* config;
    const char* message;
  } cases[] = {
      {"[host]\ndb = 5\n", "[host] db: a string is expected"},
      {"[host]\ndb = true\n", "[host] db: a string is expected"},
      {"[host]\ndb = [\"a.db\"]\n", "[host] db: one value is expected"},
      {"[enforce]\nallow = \"10.0.0.0/8\"\n", "[enforce] allow: a list is expected"},
      {"[enforce]\nallow = [\"10.0.0.0/8\", 5]\n", "[enforce] allow: a string is expected"},
      {"[enforce]\nban_time = \"600\"\n", "[enforce] ban_time: a number is expected"},
      {"[enforce]\nban_time = [600]\n", "[enforce] ban_time: one value is expected"},
      {"[host]\nmonitor = 1\n", "[host] monitor: true or false is expected"},
      {"[host]\nmonitor = \"yes\"\n", "[host] monitor: true or false is expected"},
  };
  for (const Case& c : cases) {
    Program program;
    testing::internal::CaptureStderr();
    const std::optional<int> status =
        service::ParseCommandLine(program.app, {"--config=" + WriteConfig(c.config)});
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, std::optional<int>(2)) << c.config;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.config << "\n" << err;
  }
  // The right types still read.
  Program program;
  EXPECT_EQ(service::ParseCommandLine(
                program.app, {"--config=" + WriteConfig("[host]\ndb = \"a.db\"\nmonitor = true\n"
                                                        "[enforce]\nban_time = 600\n"
                                                        "allow = [\"10.0.0.0/8\"]\n")}),
            std::nullopt);
  EXPECT_EQ(program.db, "a.db");
  EXPECT_EQ(program.ban_time, 600);
  EXPECT_TRUE(program.monitor);
  EXPECT_EQ(program.allow.size(), 1u);
}

TEST_F(ProgramOptionsTest, PrintedConfigReadsBackTheSame) {
  Program first;
  // The space and the double quote in the database name force the printed value to be quoted and
  // escaped properly, or it would not read back.
  ASSERT_EQ(service::ParseCommandLine(
                first.app, {"--config=" + WriteConfig(""), "--db", "a b\".db", "--ban-time=9",
                            "--allow", "10.1.0.0/16", "--allow", "fd00::/8", "--monitor"}),
            std::nullopt);
  const std::string printed = service::ResolvedConfig(first.app);
  EXPECT_NE(printed.find("[enforce]\nban_time = 9\n"), std::string::npos) << printed;

  Program second;
  // No other option is given, so whatever differs from the defaults in second came from the
  // printed text.
  ASSERT_EQ(service::ParseCommandLine(second.app, {"--config", WriteConfig(printed)}), std::nullopt)
      << printed;

  // An empty list prints as [] and reads back as the empty default.
  Program defaults;
  ASSERT_EQ(service::ParseCommandLine(defaults.app, {"--config=" + WriteConfig("")}), std::nullopt);
  const std::string empty_list = service::ResolvedConfig(defaults.app);
  EXPECT_NE(empty_list.find("allow = []"), std::string::npos) << empty_list;
  Program reread;
  EXPECT_EQ(service::ParseCommandLine(reread.app, {"--config", WriteConfig(empty_list)}),
            std::nullopt)
      << empty_list;
  EXPECT_TRUE(reread.allow.empty());

  // A flag turned off in the file stays off, and prints so.
  Program off;
  ASSERT_EQ(
      service::ParseCommandLine(off.app, {"--config", WriteConfig("[host]\nmonitor = false\n")}),
      std::nullopt);
  EXPECT_FALSE(off.monitor);
  EXPECT_NE(service::ResolvedConfig(off.app).find("monitor = false"), std::string::npos);
  // The defaults are agent.db, 3600, an empty list and false, so none of these four checks could
  // pass if its setting were lost on the way.
  EXPECT_EQ(second.db, "a b\".db");
  EXPECT_EQ(second.ban_time, 9);
  EXPECT_EQ(second.allow, (std::vector<std::string>{"10.1.0.0/16", "fd00::/8"}));
  EXPECT_TRUE(second.monitor);
}

}  // namespace

// A text that looks like a number prints quoted, and a fraction bare, so
// that the printed file passes the type checks it is read back with.
TEST_F(ProgramOptionsTest, PrintedNumberLikeTextsReadBackAsTexts) {
  Program first;
  ASSERT_EQ(service::ParseCommandLine(first.app, {"--config=" + WriteConfig(""), "--db", "5"}),
            std::nullopt);
  const std::string printed = service::ResolvedConfig(first.app);
  EXPECT_NE(printed.find("db = '5'\n"), std::string::npos) << printed;
  Program second;
  ASSERT_EQ(service::ParseCommandLine(second.app, {"--config", WriteConfig(printed)}), std::nullopt)
      << printed;
  EXPECT_EQ(second.db, "5");
}
