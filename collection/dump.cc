#include "collection/dump.h"

#include <json/json.h>

#include <chrono>

#include "collection/questionable_report.h"
#include "collection/record_member_text.h"
#include "frame/config_values.h"
#include "frame/json_reader.h"
#include "frame/json_writer.h"
#include "frame/report_limit.h"
#include "platform/append_file.h"
#include "platform/local_time.h"

namespace {

constexpr char kPostToCloud[] = "//halvex_config/post_to_cloud";
constexpr char kDumpDataCollection[] = "//halvex_config/dump_data_collection";
constexpr char kDumpFilter[] = "//halvex_config/dump_filter";

bool IsPlainAddressByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == ':' || c == '-' || c == '_';
}

// Reads the member as text and makes sure the document has it (null when it
// was missing), as the dump entry shows every member the writer looked up.
bool LookUpMember(Json::Value& doc, const char* name, std::string* text) {
  // False means the member has a type that cannot be read as text, which makes WriteDump drop the
  // whole record; a missing member is no failure.
  if (!ReadMemberText(doc, name, text)) return false;
  doc[name];  // adds a null member when missing
  return true;
}

}  // namespace

std::string DumpSettingsPath(const std::string& install_path) {
  return install_path + "/config/other/dump.xml";
}

void ReadDumpSettings(const std::string& xml_path, DumpSettings* settings, CRunLogFile* log) {
  *settings = DumpSettings();
  // The same string serves every read below, so its content counts only when the read just before
  // it returned true.
  std::string value;
  settings->post_to_cloud =
      ReadXmlAttribute(xml_path, kPostToCloud, "bool", &value) && value == "1";

  if (!ReadXmlAttribute(xml_path, kDumpDataCollection, "bool", &value)) {
    if (log != nullptr) log->Write("read xml error %s", xml_path.c_str());
    return;
  }
  if (log != nullptr) log->Write("read xml ok %s", xml_path.c_str());
  settings->dump_data_collection = value == "1";

  // Without a logpath there is nowhere to put files, so file dumping is turned off again. The
  // early return also leaves the filters at their defaults, while post_to_cloud keeps the value
  // read above.
  if (!ReadXmlAttribute(xml_path, kDumpDataCollection, "logpath", &value)) {
    settings->dump_data_collection = false;
    return;
  }
  settings->logpath = value;
  // DumpFilePath joins directory and name without adding a separator, so the slash has to be there
  // already.
  if (!settings->logpath.empty() && settings->logpath.back() != '/') settings->logpath += '/';

  settings->dump_filter = ReadXmlAttribute(xml_path, kDumpFilter, "bool", &value) && value == "1";
  if (ReadXmlAttribute(xml_path, kDumpFilter, "method", &value)) settings->methodFilter = value;
  if (ReadXmlAttribute(xml_path, kDumpFilter, "url", &value)) settings->urlFilter = value;
  if (!settings->urlFilter.empty()) {
    // SplitByChar appends, which is right here because the settings were reset at the top. It
    // keeps empty pieces: "/a,,/b" gives three patterns, and the empty one matches every URL.
    SplitByChar(settings->urlFilter.data(), settings->urlFilter.size(), ',', settings->urlPatterns);
  }
}

bool MatchUrlPattern(const std::string& url, const std::string& pattern) {
  const size_t n = url.size();
  const size_t m = pattern.size();
  size_t i = 0;  // position in the URL
  size_t j = 0;  // position in the pattern
  size_t k = 0;  // pattern position just after the last "*"
  while (i < n && j < m) {
    if (pattern[j] == '?') {
      ++i;
      ++j;
    } else if (pattern[j] == '*') {
      ++j;
      k = j;
    } else if (pattern[j] == url[i]) {
      ++i;
      ++j;
    } else {
      // A mismatch gives up the current attempt and restarts the part after the last star one URL
      // byte later. Pattern "/a*cd" on "/axccd": k is 3, "c" matches at 3, "d" fails at 4, so i =
      // 4 - (4 - 3) + 1 = 4 and j = 3, and "cd" then matches at 4 and 5.
      if (i == 0 && j == 0) return false;
      // Bytes i-(j-k) .. i-1 matched pattern k .. j-1 one to one, so this
      // cannot go below 0.
      i = i - (j - k) + 1;
      j = k;
    }
  }
  while (j < m && pattern[j] == '*') ++j;
  // If the URL ran out first, the pattern matches only when nothing but stars was left of it.
  return j == m;
}

// The mapping is not reversible: "a/b" and "a_b" both give "a_b" and so share one dump file.
std::string DumpFileName(const std::string& address) {
  std::string name(address);
  if (name == "." || name == "..") return std::string(name.size(), '_');
  for (char& c : name) {
    if (!IsPlainAddressByte(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

std::string DumpFilePath(const std::string& logpath, const std::string& peerip,
                         const std::string& ip) {
  return logpath + DumpFileName(peerip.empty() ? ip : peerip) + ".txt";
}

std::string ToTextModeBytes(const std::string& text) {
  std::string out;
  // Reserves room for one line break per 16 bytes; text with more breaks just makes the string
  // grow.
  out.reserve(text.size() + text.size() / 16 + 8);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

bool AppendToFile(const std::string& path, const char* bytes, size_t length) {
  const std::string data = ToTextModeBytes(std::string(bytes, length));
  return platform::AppendToFileCreating(path, data.data(), data.size(), kDumpFileMode);
}

std::string BuildDumpReport(const std::string& from) {
  Json::Value entry(Json::objectValue);
  // Built from a pointer range so that a NUL byte inside the text does not cut it short.
  entry["from"] = Json::Value(from.data(), from.data() + from.size());
  entry["key"] = "";
  entry["type"] = "dump";
  entry["why"] = "";
  Json::Value report(Json::objectValue);
  report["Array"].append(std::move(entry));
  report["ArrayCount"] = 1;
  report["QuestionableValue"] = 0;
  return WriteStyledJson(report);
}

void WriteDump(const DumpSettings& settings, fwbase::ICloudCenter* output, const std::string& text,
               const CollectionRequest& request, bool to_file, bool to_cloud) {
  try {
    Json::Value doc;
    if (!ParseJsonLenient(text.data(), text.data() + text.size(), &doc)) return;
    if (!doc.isObject() && !doc.isNull()) return;
    std::string ip;
    std::string peerip;
    if (!LookUpMember(doc, "ip", &ip) || !LookUpMember(doc, "peerip", &peerip)) return;
    const std::string path = DumpFilePath(settings.logpath, peerip, ip);

    // Declared outside the filter block because the cloud report uses it as "from"; without
    // dump_filter it stays empty.
    std::string method;
    if (settings.dump_filter) {
      std::string url;
      if (!LookUpMember(doc, "method", &method) || !LookUpMember(doc, "url", &url)) return;
      // The search runs inside the filter text, so "GET,POST" accepts "GET". A record with an
      // empty method passes too, since an empty string is found in any text.
      if (!settings.methodFilter.empty() &&
          settings.methodFilter.find(method) == std::string::npos) {
        return;
      }
      if (!settings.urlPatterns.empty()) {
        bool matched = false;
        for (const std::string& pattern : settings.urlPatterns) {
          if (MatchUrlPattern(url, pattern)) {
            matched = true;
            break;
          }
        }
        if (!matched) return;
      }
    }

    // Set only after the filters have passed; a "dumptime" that the record brought along is
    // overwritten.
    doc["dumptime"] = platform::FormatLocalTime(platform::NowSeconds());
    const std::string entry = WriteStyledJson(doc) + ",\n";
    if (to_file && !AppendToFile(path, entry.data(), entry.size())) {
      // The dump is still skipped, as before; a person learns why.
      static CReportLimit reports(std::chrono::seconds(60));
      unsigned left_out = 0;
      if (reports.Allow(&left_out)) {
        CRunLogFile::Instance().Write(
            "dump file %s not written (its directory missing, no permission, or not a "
            "regular file); %u more dumps lost since the last report",
            path.c_str(), left_out);
      }
    }
    // Independent of the append above: a failed file write does not hold back the event.
    if (to_cloud) SendCollectionEvent(output, request, BuildDumpReport(method));
  } catch (...) {
    // A record that cannot be dumped (allocation failure) is skipped; the
    // receiver goes on with the next step.
  }
}
