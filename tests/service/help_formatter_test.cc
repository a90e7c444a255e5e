// --help wrapped to the terminal's width.
#include "service/help_formatter.h"

#include <stdlib.h>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "service/program_options.h"

namespace {

TEST(HelpFormatter, WrapsAtSpacesWithTheIndent) {
  EXPECT_EQ(service::WrapText("aa bb cc dd", 5, 2), "aa bb\n  cc\n  dd");
  EXPECT_EQ(service::WrapText("averylongword x", 5, 0), "averylongword\nx");
  EXPECT_EQ(service::WrapText("one\ntwo three", 20, 4), "one\n    two three");
  EXPECT_EQ(service::WrapText("", 20, 4), "");
}

// A program's whole --help at 60 columns: no line wider, nothing lost.
TEST(HelpFormatter, HelpFitsTheWidthFromColumns) {
  setenv("COLUMNS", "60", 1);
  CLI::App app{
      "A program whose description is long enough to need more than one line of "
      "sixty columns to be shown",
      "test-prog"};
  service::AddStandardOptions(app, {"test-prog", {"host"}});
  int seconds = 3600;
  app.add_option("--ban-time", seconds,
                 "Block time in seconds for a request that gives none; a long text that would "
                 "run far past the edge of any terminal if it were not wrapped at all")
      ->capture_default_str();
  app.add_subcommand("status",
                     "Is a host running; its queues and recorder; the rows of the "
                     "last hour, and more words to wrap");
  const std::string help = app.help();
  unsetenv("COLUMNS");
  std::istringstream lines(help);
  for (std::string line; std::getline(lines, line);)
    EXPECT_LE(line.size(), 60u) << "\"" << line << "\"\n" << help;
  // Every word is there, in order, whatever the breaks.
  std::istringstream words(help);
  std::string flat;
  for (std::string word; words >> word;) flat += word + " ";
  EXPECT_NE(flat.find("--ban-time"), std::string::npos) << help;
  EXPECT_NE(flat.find("if it were not wrapped at all"), std::string::npos) << help;
  EXPECT_NE(flat.find("more words to wrap"), std::string::npos) << help;
}

}  // namespace
