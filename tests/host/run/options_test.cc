// agent-host's run options through the real program: an option on the
// command line wins over the config file, which wins over the default; the
// file the package ships parses; values that would wrap or read as octal are
// refused wherever they come from.
#include "host/run/options.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/program_options.h"
#include "tests/support/host_sandbox.h"

namespace {

using namespace host_test;

// The [host] keys that --print-config shows, by name.
std::map<std::string, std::string> HostSettings(const std::string& printed) {
  std::map<std::string, std::string> settings;
  std::istringstream lines(printed);
  bool in_host = false;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] == '[') in_host = line == "[host]";
    const size_t eq = line.find(" = ");
    if (in_host && eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return settings;
}

TEST(HostOptions, OptionOverFileOverDefault) {
  Sandbox box;
  const std::string file = box.root + "/settings.toml";
  std::ofstream(file) << "[host]\nwarning_mask = 0x30ffff\nblock_timeout = 600\n"
                         "log_level = \"debug\"\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string mask, block, level;
  } cases[] = {
      {"defaults", {"--config", box.config}, {}, "0", "3600", "'info'"},
      {"file", {"--config", file}, {}, "3211263", "600", "'debug'"},
      {"options over the file",
       {"--config=" + file, "--block-timeout=5", "--log-level", "warning"},
       {},
       "3211263",
       "5",
       "'warning'"},
      {"file named by HALVEX_CONFIG",
       {"--warning-mask", "010"},
       {{"HALVEX_CONFIG", file}},
       "10",
       "600",
       "'debug'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {kAgentHost, "--print-config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = RunChild(args, c.env, box.root);
    ASSERT_EQ(o.status, 0) << c.what << "\n" << o.err;
    std::map<std::string, std::string> settings = HostSettings(o.out);
    EXPECT_EQ(settings["warning_mask"], c.mask) << c.what << "\n" << o.out;
    EXPECT_EQ(settings["block_timeout"], c.block) << c.what;
    EXPECT_EQ(settings["log_level"], c.level) << c.what;
  }
}

TEST(HostOptions, ShippedConfigParsesAndPointsAtTheStateDirectory) {
  Sandbox box;
  const Outcome o =
      RunChild({kAgentHost, "--print-config", "--config", FILTER_LOG_SOURCE_DIR "/etc/agent.toml"},
               {}, box.root);
  ASSERT_EQ(o.status, 0) << o.err;
  std::map<std::string, std::string> settings = HostSettings(o.out);
  EXPECT_EQ(settings["work_dir"], "'/var/lib/halvex/work'") << o.out;
  EXPECT_EQ(settings["db"], "'/var/lib/halvex/agent.db'");
}

// What --print-config shows is a config file that gives the same settings,
// unset ones (no idle exit, no objects left out) included.
TEST(HostOptions, PrintedSettingsReadBackTheSame) {
  Sandbox box;
  const Outcome first =
      RunChild({kAgentHost, "--print-config", "--config", box.config}, {}, box.root);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string printed = box.root + "/printed.toml";
  std::ofstream(printed) << first.out;
  const Outcome second =
      RunChild({kAgentHost, "--print-config", "--config", printed}, {}, box.root);
  ASSERT_EQ(second.status, 0) << second.err << first.out;
  std::ofstream(printed) << second.out;
  const Outcome again = RunChild({kAgentHost, "--print-config", "--config", printed}, {}, box.root);
  ASSERT_EQ(again.status, 0) << again.err << second.out;
  EXPECT_EQ(again.out, second.out);
  std::map<std::string, std::string> before = HostSettings(first.out);
  std::map<std::string, std::string> after = HostSettings(again.out);
  // The unset idle exit prints as "" before any file and as -1 after one.
  EXPECT_EQ(after["exit_when_idle"], "-1");
  before.erase("exit_when_idle");
  after.erase("exit_when_idle");
  EXPECT_EQ(after, before) << first.out << again.out;
}

TEST(HostOptions, BadValuesAreUsageErrorsWhereverTheyComeFrom) {
  Sandbox box;
  struct Case {
    std::string config;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"[host]\nwarning_mask = -1\n", {}, "--warning-mask: needs a 64-bit number"},
      {"[host]\nblock_timeout = 4294967296\n", {}, "--block-timeout: needs a 32-bit number"},
      {"", {"--block-timeout", "-1"}, "--block-timeout: needs a 32-bit number"},
      {"[host]\nbaseline_cache_mb = 0\n", {}, "--baseline-cache-mb"},
      {"[host]\nlog_level = \"loud\"\n", {}, "--log-level"},
      {"[host]\nwithout = [\"obj.m.none\"]\n", {}, "obj.m.none"},
  };
  for (const Case& c : cases) {
    const std::string file = box.root + "/bad.toml";
    std::ofstream(file) << c.config;
    std::vector<std::string> args = {kAgentHost, "--print-config", "--config", file};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = RunChild(args, {}, box.root);
    EXPECT_EQ(o.status, 2) << c.config << o.out;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << c.config << o.err;
  }
}

}  // namespace

// The allowlist file the package writes: its addresses join those of
// --allow and the config file; a missing file adds none; a bad line is
// refused with its number.
TEST(HostOptions, AllowFileAddsToTheAllowlist) {
  Sandbox box;
  const std::string list = box.root + "/allow";
  std::ofstream(list) << "# the installing session\n\n  198.51.100.7  \n2001:db8::/32 # office\n";
  const std::string config = box.root + "/agent.toml";
  std::ofstream(config) << "[enforce]\nallow = [\"192.0.2.0/24\"]\nallow_file = \"" << list
                        << "\"\n";
  {
    CLI::App app;
    host::RunOptions options;
    service::AddStandardOptions(app, {"agent-host", {"host", "enforce"}});
    host::AddRunOptions(app, &options);
    ASSERT_EQ(service::ParseCommandLine(app, {"--config", config}), std::nullopt);
    EXPECT_EQ(options.enforce.allow,
              (std::vector<std::string>{"192.0.2.0/24", "198.51.100.7", "2001:db8::/32"}));
  }
  std::vector<std::string> allow;
  std::string why;
  EXPECT_TRUE(host::ReadAllowFile(box.root + "/absent", &allow, &why)) << why;
  EXPECT_TRUE(allow.empty());
  std::ofstream(list) << "198.51.100.7\n\n10.0.0.0/33\n";
  EXPECT_FALSE(host::ReadAllowFile(list, &allow, &why));
  EXPECT_NE(why.find(list + " line 3"), std::string::npos) << why;
  // Through the program: the start is refused with the line.
  const Outcome o = RunChild({kAgentHost, "--config", config, "--print-config"}, {}, box.root);
  EXPECT_EQ(o.status, 2) << o.out;
  EXPECT_NE(o.err.find("line 3"), std::string::npos) << o.err;
}
