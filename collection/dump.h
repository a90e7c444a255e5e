// Dump settings ("dump.xml") and the dump writer: copies of collection
// records appended to one file per client address and/or sent to the cloud
// centre as collection events of their own.
//
// Settings are read once at initialisation (on the thread that starts the
// collection receiver); WriteDump runs on the collection receiver's thread.
// Dump files are not locked; each is opened, appended to and closed once per
// entry.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "collection/collection_request.h"
#include "frame/config_values.h"
#include "frame/framework/objects.h"

struct DumpSettings {
  bool post_to_cloud = false;         // every valid record goes to the dump writer only
  bool dump_data_collection = false;  // every valid record is appended to its dump file
  bool dump_filter = false;           // the method and URL filters apply
  std::string logpath;                // directory of the dump files; ends with "/" when not empty
  std::string methodFilter;           // must contain the record's method (when not empty)
  std::string urlFilter;              // comma-separated patterns
  std::vector<std::string> urlPatterns;
};

// Dump files hold cookies and request bodies: owner and group only.
constexpr unsigned kDumpFileMode = 0640;

// install_path + "/config/other/dump.xml".
std::string DumpSettingsPath(const std::string& install_path);

// Replaces `settings` with what the file at `xml_path` says. A file that does
// not load, or lacks "//halvex_config/dump_data_collection", writes
// "read xml error <path>" to `log` (when not null) and leaves the file and
// filter settings empty (post_to_cloud is read first, on its own); otherwise
// "read xml ok <path>" is written. A flag is set only by the text "1".
void ReadDumpSettings(const std::string& xml_path, DumpSettings* settings, CRunLogFile* log);

// "?" matches one byte, "*" any run of bytes; a pattern matches once it is
// used up, whatever follows in the URL. Byte-exact.
bool MatchUrlPattern(const std::string& url, const std::string& pattern);

// The file name part for a client address: the address itself when it is a
// plain address (only digits, letters, ".", ":", "-", "_", and neither "."
// nor ".."); otherwise every other byte (every byte of "." and "..") is
// replaced with "_", so the file always lies directly in logpath.
std::string DumpFileName(const std::string& address);
// logpath + DumpFileName(peerip, or ip when peerip is empty) + ".txt".
std::string DumpFilePath(const std::string& logpath, const std::string& peerip,
                         const std::string& ip);

// The bytes a Windows text-mode stream leaves in a file: every "\n" becomes
// "\r\n".
std::string ToTextModeBytes(const std::string& text);

// Appends the bytes (in text mode, see ToTextModeBytes) to `path`, creating
// it with kDumpFileMode. True when the file was opened; a file that cannot be
// opened is skipped silently.
bool AppendToFile(const std::string& path, const char* bytes, size_t length);

// The dump report handed to the collection event when post_to_cloud is set:
// styled JSON {"Array":[{"from":from,"key":"","type":"dump","why":""}],
// "ArrayCount":1,"QuestionableValue":0}.
std::string BuildDumpReport(const std::string& from);

// Dumps one valid record: re-parses `text`; applies the filters when
// dump_filter is set; adds "dumptime" (local time now) and writes the styled
// entry followed by ",\n" to the record's dump file when `to_file`; sends a
// collection event of `request` with the dump report to `output` (may be
// null) when `to_cloud`. A record that does not parse is neither dumped nor
// sent. No result; never throws.
void WriteDump(const DumpSettings& settings, fwbase::ICloudCenter* output, const std::string& text,
               const CollectionRequest& request, bool to_file, bool to_cloud);
