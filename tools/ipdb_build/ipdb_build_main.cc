// ipdb-build: makes the IP location files "hxip.dat" and "hxarea2.dat" from a
// text table of address ranges, and looks addresses up in such files.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "login_events/ip_location.h"
#include "login_events/ip_location_builder.h"
#include "platform/mutex.h"
#include "service/program_options.h"
#include "text/text_helpers.h"

namespace {

// CLI11 gets this text in the App constructor in main, while kTableHelp below is attached as the
// footer, so the two frame the option list in the help output.
const char kDescription[] =
    "Builds the IP location files of the application-filter log module, the\n"
    "primary table \"hxip.dat\" and the secondary table \"hxarea2.dat\", from a\n"
    "text table of address ranges, or looks addresses up in such files. The\n"
    "module reads them from ./config/other/ below the agent's working directory\n"
    "at start.";

// The non-ASCII sample words are spelled as UTF-8 byte escapes, so the printed bytes do not depend
// on the source file's encoding. A hex escape swallows every hex digit after it, so a digit or a
// letter from a to f must not directly follow one. The exit statuses at the end have to agree with
// the returns of UsageError, Lookup and Build.
const char kTableHelp[] =
    "TABLE (a file, or standard input when absent or \"-\") holds one range a line:\n"
    "\n"
    "    first_ip<TAB>last_ip<TAB>location words\n"
    "\n"
    "  first_ip, last_ip  dotted IPv4 (a.b.c.d, each 0-255), the range inclusive;\n"
    "                     the three fields may be separated by tabs or spaces\n"
    "  location words     the rest of the line, UTF-8, at most 127 bytes: words\n"
    "                     (country, province, city, carrier) separated by white\n"
    "                     space. The module joins them without separator and\n"
    "                     leaves out a word equal to the word before it, so\n"
    "                     \"China Beijing Beijing\" shows as \"ChinaBeijing\".\n"
    "\n"
    "Empty lines and lines starting with '#' are skipped. Ranges may come in any\n"
    "order but must not overlap. Addresses in no range have no location.\n"
    "\n"
    "Example:\n"
    "    # first        last             location\n"
    "    1.0.1.0        1.0.3.255        \xE4\xB8\xAD\xE5\x9B\xBD \xE7\xA6\x8F\xE5\xBB\xBA "
    "\xE7\xA6\x8F\xE5\xB7\x9E \xE7\x94\xB5\xE4\xBF\xA1\n"
    "    202.96.0.0     202.96.63.255    \xE4\xB8\xAD\xE5\x9B\xBD \xE5\x8C\x97\xE4\xBA\xAC "
    "\xE5\x8C\x97\xE4\xBA\xAC \xE8\x81\x94\xE9\x80\x9A\n"
    "\n"
    "Exit status: 0 done, 1 a bad table or a file error, 2 a usage error.\n";

// Returns the status as well as printing, so that main can end with a single return statement.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "ipdb-build: %s\n(see ipdb-build --help)\n", message.c_str());
  return 2;
}

int Lookup(const std::string& primary_path, const std::string& secondary_path,
           const std::vector<std::string>& addresses) {
  IpLocationDb primary;
  AreaIndexDb secondary;
  const bool have_primary = LoadIpLocationDb(primary_path, &primary);
  const bool have_secondary = LoadAreaIndexDb(secondary_path, &secondary);
  if (!have_primary) std::fprintf(stderr, "ipdb-build: %s not loaded\n", primary_path.c_str());
  if (!have_secondary) std::fprintf(stderr, "ipdb-build: %s not loaded\n", secondary_path.c_str());
  platform::Mutex lock;  // the lookups run on this thread alone
  for (const std::string& address : addresses) {
    // The module's text is GBK; the terminal wants UTF-8.
    const std::string location = LookupIpLocation(primary, secondary, lock, address);
    std::printf("%s\t%s\n", address.c_str(), LocalToUtf8(location).c_str());
  }
  return have_primary || have_secondary ? 0 : 1;
}

// Works wholly in memory: read the table, parse, sort and check, build both images, then write.
// The output paths are first used in the write calls, after all checks have passed.
int Build(const std::string& table_path, const std::string& primary_path,
          const std::string& secondary_path) {
  std::string text;
  if (table_path.empty() || table_path == "-") {
    // Stream buffer iterators copy every byte, whereas formatted extraction would drop the tabs
    // and line feeds that the table format depends on.
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(table_path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "ipdb-build: cannot open %s\n", table_path.c_str());
      return 1;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string name = table_path.empty() || table_path == "-" ? "<stdin>" : table_path;
  std::vector<IpLocationRange> ranges;
  std::string error;
  // The order matters: sorting needs the parsed ranges, and || skips it when parsing fails, so
  // error keeps the parser's message.
  if (!ParseIpRangeTable(text, &ranges, &error) || !SortAndCheckIpRanges(&ranges, &error)) {
    std::fprintf(stderr, "ipdb-build: %s: %s\n", name.c_str(), error.c_str());
    return 1;
  }
  std::string primary, secondary;
  // The chain stops at the first failure, so neither file is written unless both images were
  // built.
  if (!BuildIpLocationFile(ranges, &primary, &error) ||
      !BuildAreaIndexFile(ranges, &secondary, &error) ||
      !WriteIpLocationFile(primary_path, primary, &error) ||
      !WriteIpLocationFile(secondary_path, secondary, &error)) {
    std::fprintf(stderr, "ipdb-build: %s\n", error.c_str());
    return 1;
  }
  std::printf("%zu ranges: %s (%zu bytes), %s (%zu bytes)\n", ranges.size(), primary_path.c_str(),
              primary.size(), secondary_path.c_str(), secondary.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the option is registered, because capture_default_str records the value held at
  // that moment for the help text.
  std::string out_dir = ".";
  std::string primary_path, secondary_path;
  bool lookup = false;
  std::vector<std::string> operands;

  CLI::App app(kDescription, "ipdb-build");
  service::AddStandardOptions(app, {"ipdb-build", {}});
  app.add_option("-o,--out-dir", out_dir, "Directory of the two files")
      ->type_name("DIR")
      ->capture_default_str();
  app.add_option("--primary", primary_path, "The primary file. Empty: DIR/hxip.dat")
      ->type_name("FILE");
  app.add_option("--secondary", secondary_path, "The secondary file. Empty: DIR/hxarea2.dat")
      ->type_name("FILE");
  app.add_flag("--lookup", lookup,
               "Build nothing: look each ADDRESS up in the files as the module does and print "
               "\"ADDRESS<TAB>location\" (UTF-8)");
  // The meaning of the operands depends on --lookup, so their number is checked after parsing.
  app.add_option("operands", operands, "TABLE (at most one), or with --lookup the addresses")
      ->type_name("TABLE|ADDRESS");
  app.footer(kTableHelp);
  // A returned status ends the program here; an empty optional means carry on.
  if (std::optional<int> status = service::ParseCommandLine(app, argc, argv)) return *status;

  // An explicitly empty directory would otherwise turn the default path into "/hxip.dat", in the
  // root directory.
  if (out_dir.empty()) out_dir = ".";
  // With -o out and only --primary a.dat given, the paths become a.dat and out/hxarea2.dat: each
  // file's own option overrides the directory for that file alone.
  if (primary_path.empty()) primary_path = out_dir + "/hxip.dat";
  if (secondary_path.empty()) secondary_path = out_dir + "/hxarea2.dat";
  if (lookup) {
    if (operands.empty()) return UsageError("--lookup needs at least one address");
    return Lookup(primary_path, secondary_path, operands);
  }
  if (operands.size() > 1) return UsageError("one table at most");
  // With no operand the empty path makes Build read standard input, just as "-" does.
  return Build(operands.empty() ? std::string() : operands[0], primary_path, secondary_path);
}
