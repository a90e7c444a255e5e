// The dump settings over arbitrary XML: the input is the whole "dump.xml"
// that ReadDumpSettings loads (through the XML value reader) into the
// settings, reporting to a run-log file of its own. The URL patterns it
// yields then go through MatchUrlPattern, and the input's first line through
// the dump file names.
//
// Properties: a non-empty logpath ends with "/"; the patterns are exactly the
// URL filter cut at ","; the settings start afresh (nothing of the previous
// value survives unless the file says it again); every pattern matches itself and itself followed
// by more bytes; a dump file name never leaves its directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "collection/collection_request.h"
#include "collection/dump.h"
#include "frame/config_values.h"
#include "fuzz/fuzz_env.h"

namespace {

CRunLogFile* g_log = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = fuzz::TempRoot();
  g_log = new CRunLogFile;
  g_log->Open(root + "/dccdbrun2.log");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = DumpSettingsPath(fuzz::TempRoot() + "/agent");
  if (!fuzz::WriteFile(path, data, size)) return 0;

  DumpSettings settings;
  settings.methodFilter = "stale\x01";
  settings.dump_filter = true;
  ReadDumpSettings(path, &settings, g_log);
  const std::string input(reinterpret_cast<const char*>(data), size);
  fuzz::Require(settings.methodFilter != "stale\x01" || input.find("stale") != std::string::npos,
                "a setting survived from before the read");
  fuzz::Require(!settings.dump_filter || input.find("dump_filter") != std::string::npos,
                "dump_filter set without its element");

  fuzz::Require(settings.logpath.empty() || settings.logpath.back() == '/',
                "logpath without its /");
  std::vector<std::string> expected;
  if (!settings.urlFilter.empty())
    SplitByChar(settings.urlFilter.data(), settings.urlFilter.size(), ',', expected);
  fuzz::Require(expected == settings.urlPatterns, "patterns are not the URL filter cut at commas");
  const std::vector<std::string> urls = {"", "/", "/index.php", "/a/b/c.asp?x=1",
                                         input.substr(0, 64)};
  size_t budget = 64;  // patterns examined per input, whatever the file holds
  for (const std::string& pattern : settings.urlPatterns) {
    if (budget-- == 0) break;
    fuzz::Require(MatchUrlPattern(pattern, pattern), "a pattern does not match itself");
    fuzz::Require(MatchUrlPattern(pattern + "/tail", pattern),
                  "a pattern does not match its extension");
    for (const std::string& url : urls) (void)MatchUrlPattern(url, pattern);
  }

  const std::string first_line = input.substr(0, input.find('\n'));
  for (const std::string& address : {first_line, settings.methodFilter, settings.logpath}) {
    const std::string name = DumpFileName(address);
    fuzz::Require(name.find('/') == std::string::npos && name != "." && name != "..",
                  "dump file name leaves its directory");
    fuzz::Require(name.size() == address.size(), "dump file name of another length");
  }
  return 0;
}
