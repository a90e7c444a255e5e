// The config file the package ships: every program reads it as it is, and
// the keys it documents (commented, at their defaults) are real settings of
// the program that owns the section, with values it accepts.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_sandbox.h"

namespace {

using namespace host_test;

const std::string kShipped = FILTER_LOG_SOURCE_DIR "/etc/agent.toml";

// The shipped file with the documented keys of `sections` uncommented.
std::string Uncommented(const std::set<std::string>& sections) {
  std::ifstream in(kShipped);
  std::ostringstream out;
  const std::regex key(R"(^# ([a-z_]+ = .*?)(\s+#.*)?$)");
  std::string section;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!line.empty() && line[0] == '[') section = line.substr(1, line.find(']') - 1);
    // An empty list stands for "none"; the reader takes a list of one or more.
    if (sections.count(section) != 0 && std::regex_match(line, m, key) &&
        m[1].str().find("= []") == std::string::npos)
      line = m[1].str();
    out << line << "\n";
  }
  return out.str();
}

TEST(ShippedConfig, EveryProgramReadsItAndTheDocumentedKeysAreReal) {
  Sandbox box;
  const std::string documented = box.root + "/documented.toml";
  // The sections whose programs are all built here.
  std::ofstream(documented) << Uncommented({"host", "retention", "login_feed", "web_feed"});
  const std::vector<std::string> programs = {kAgentHost, kBinaryDir + "/login-feed",
                                             kBinaryDir + "/web-feed"};
  for (const std::string& program : programs) {
    for (const std::string& file : {kShipped, documented}) {
      const Outcome o = RunChild({program, "--config", file, "--print-config"}, {}, box.root);
      EXPECT_EQ(o.status, 0) << program << " " << file << "\n" << o.err;
    }
  }
}

}  // namespace
