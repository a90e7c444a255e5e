// The config file the package ships: every program reads it as it is, and
// the keys it documents (commented, at their defaults) are real settings of
// the program that owns the section, with values it accepts.
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_sandbox.h"

namespace {

using namespace host_test;

const std::string kShipped = FILTER_LOG_SOURCE_DIR "/etc/agent.toml";

// "# key = value  # note" as "key = value"; empty for any other line.
std::string DocumentedSetting(const std::string& line) {
  if (line.rfind("# ", 0) != 0) return "";
  std::string setting = line.substr(2);
  const size_t eq = setting.find(" = ");
  if (eq == std::string::npos || eq == 0) return "";
  for (size_t i = 0; i < eq; ++i)
    if (!(std::islower(static_cast<unsigned char>(setting[i])) || setting[i] == '_')) return "";
  const size_t note = setting.find("  #");
  if (note != std::string::npos) setting.erase(note);
  while (!setting.empty() && setting.back() == ' ') setting.pop_back();
  return setting;
}

// The shipped file with the documented keys of `sections` uncommented.
std::string Uncommented(const std::set<std::string>& sections) {
  std::ifstream in(kShipped);
  std::ostringstream out;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '[') section = line.substr(1, line.find(']') - 1);
    const std::string setting = DocumentedSetting(line);
    if (sections.count(section) != 0 && !setting.empty()) line = setting;
    out << line << "\n";
  }
  return out.str();
}

TEST(ShippedConfig, EveryProgramReadsItAndTheDocumentedKeysAreReal) {
  Sandbox box;
  const std::string documented = box.root + "/documented.toml";
  // The sections whose programs are all built here.
  std::ofstream(documented) << Uncommented({"host", "enforce", "decisions", "metrics", "dashboard",
                                            "retention", "login_feed", "web_feed"});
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
