#include "frame/config_values.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include <pugixml.hpp>

#include "frame/report_limit.h"
#include "frame/result_code.h"
#include "platform/local_time.h"
#include "platform/registry.h"
#include "platform/safe_file.h"

namespace {

// Mode of the Windows directory's "Temp" folder when this module creates it.
constexpr unsigned kTempDirectoryMode = 0770;
// The registry value is read into 260 bytes, its terminator included.
constexpr size_t kInstallPathRoom = 260;

// Appends the text of every text and CDATA node below `node`, in document order.
void AppendTextContent(const pugi::xml_node& node, std::string* out) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out->append(child.value());
    } else if (child.type() == pugi::node_element) {
      AppendTextContent(child, out);
    }
  }
}

// Loads `file` and selects the single node of `xpath` below its root element.
// False for a missing or unparsable file, an empty document, an XPath that
// pugixml rejects, or no such node.
bool SelectNode(const std::string& file, const std::string& xpath, pugi::xml_document* doc,
                pugi::xpath_node* found) {
  // Read through a checked descriptor: a FIFO or link in the file's place
  // is not followed, nor waited on.
  constexpr size_t kMaxBytes = size_t{64} << 20;
  std::string content;
  if (!platform::ReadRegularFile(file, &content, kMaxBytes)) return false;
  if (!doc->load_buffer(content.data(), content.size())) return false;
  pugi::xml_node root = doc->document_element();
  if (!root) return false;
  *found = root.select_node(xpath.c_str());
  return static_cast<bool>(*found);
}

}  // namespace

std::string ReadInstallPath() {
  static platform::Mutex mutex;
  static std::string cached;
  size_t too_long = 0;
  std::string relative;
  std::string result;
  {
    platform::MutexLock lock(&mutex);
    if (!cached.empty()) return cached;
    std::string value = platform::ReadAppPathValue();
    // A value with a zero byte ends there, as a C string would.
    size_t zero = value.find('\0');
    if (zero != std::string::npos) value.resize(zero);
    // The value is read into 260 bytes with its terminator: a longer one does
    // not fit, which is a read error, and errors give an empty path (never a
    // cut one that would name another directory).
    if (value.size() > kInstallPathRoom - 1) {
      too_long = value.size();
      value.clear();
    } else if (!value.empty() && value[0] != '/') {
      relative = value;
    }
    cached = value;
    result = cached;
  }
  // Both cases stay as they are (an empty or the given path), but a person
  // must hear of them: nothing else shows why the queues and the store are
  // not where they were expected. Outside the lock: the run log may ask for
  // the install path.
  static CReportLimit reports(std::chrono::seconds(60));
  unsigned left_out = 0;
  if (too_long > 0 && reports.Allow(&left_out)) {
    ReportToRunLog(kRunLogError, nullptr, __FUNCTION__, __FILE__, __LINE__,
                   "install path of %zu bytes is longer than 259 bytes and is not used; the "
                   "queues' lock files fall back to the Windows directory",
                   too_long);
  } else if (!relative.empty() && reports.Allow(&left_out)) {
    ReportToRunLog(kRunLogError, nullptr, __FUNCTION__, __FILE__, __LINE__,
                   "install path \"%s\" is relative: processes started in other directories "
                   "use other lock files and another store",
                   relative.c_str());
  }
  return result;
}

std::string WindowsTempDirectory() {
  std::string dir = platform::WindowsDirectory() + "/Temp";
  platform::EnsureDirectory(dir, kTempDirectoryMode);
  return dir;
}

std::string RunLogDirectory() {
  std::string install = ReadInstallPath();
  if (install.empty()) return WindowsTempDirectory();
  return install + "/runlog";
}

bool ReadXmlText(const std::string& file, const std::string& xpath, std::string* text) {
  text->clear();
  try {
    pugi::xml_document doc;
    pugi::xpath_node found;
    if (!SelectNode(file, xpath, &doc, &found)) return false;
    if (found.attribute()) {
      text->assign(found.attribute().value());
    } else if (found.node().type() == pugi::node_pcdata ||
               found.node().type() == pugi::node_cdata) {
      text->assign(found.node().value());
    } else {
      AppendTextContent(found.node(), text);
    }
    return true;
  } catch (...) {
    // pugixml's xpath_exception, or memory: not found.
    text->clear();
    return false;
  }
}

bool ReadXmlAttribute(const std::string& file, const std::string& xpath,
                      const std::string& attribute, std::string* text) {
  text->clear();
  try {
    pugi::xml_document doc;
    pugi::xpath_node found;
    if (!SelectNode(file, xpath, &doc, &found)) return false;
    // Found when the element exists; a missing attribute reads as empty.
    text->assign(found.node().attribute(attribute.c_str()).value());
    return true;
  } catch (...) {
    text->clear();
    return false;
  }
}

CRunLogFile& CRunLogFile::Instance() {
  static CRunLogFile* instance = [] {
    // Built and opened once; destroyed with the other function-local statics
    // when the module is unloaded.
    static CRunLogFile file;
    file.Open(ReadInstallPath() + "/runlog/dccdbrun2.log");
    return &file;
  }();
  return *instance;
}

CRunLogFile::~CRunLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool CRunLogFile::Open(const std::string& path) {
  platform::MutexLock lock(&mutex_);
  if (opened_) return false;
  path_ = path;
  OpenFile();
  opened_ = true;
  return fd_ >= 0;
}

void CRunLogFile::OpenFile() {
  // Not through a link, not a FIFO (a FIFO would hang the first writer), and
  // not readable by everyone: the lines carry addresses and names.
  fd_ = platform::OpenRegularFile(path_, O_WRONLY | O_APPEND | O_CREAT, 0640);
}

void CRunLogFile::Write(const char* format, ...) {
  constexpr size_t kStep = 512;
  constexpr size_t kMaxSteps = 1999;

  struct tm now;
  platform::LocalTime(platform::NowSeconds(), &now);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%4d/%02d/%02d %02d:%02d:%02d  ", now.tm_year + 1900,
                now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);

  char first[kStep];
  std::memset(first, 0, sizeof first);
  va_list args;
  va_start(args, format);
  va_list attempt;
  va_copy(attempt, args);
  // No format writes an empty message (`first` is zeroed).
  int n = format != nullptr ? std::vsnprintf(first, sizeof first, format, attempt) : 0;
  va_end(attempt);

  // A text that did not fit gets the first k * 512-byte buffer that holds it;
  // each formatting attempt formats from a fresh copy of the arguments.
  std::unique_ptr<char[]> larger;
  const char* message = first;
  if (n >= static_cast<int>(kStep)) {
    const size_t steps = (static_cast<size_t>(n) + 1 + kStep - 1) / kStep;
    if (steps <= kMaxSteps) {
      larger.reset(new (std::nothrow) char[steps * kStep]);
      if (larger) {
        std::memset(larger.get(), 0, steps * kStep);
        va_copy(attempt, args);
        int m = std::vsnprintf(larger.get(), steps * kStep, format, attempt);
        va_end(attempt);
        if (m >= 0 && static_cast<size_t>(m) < steps * kStep) message = larger.get();
      }
    }
  }
  va_end(args);

  platform::MutexLock lock(&mutex_);
  if (fd_ < 0) return;
  std::string line;
  line.reserve(std::strlen(prefix) + 2 + std::strlen(message) + 1);
  line.append(prefix).append("  ").append(message).append("\n");
  const char* at = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd_, at, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    at += written;
    left -= static_cast<size_t>(written);
  }
  const off_t position = ::lseek(fd_, 0, SEEK_END);
  if (position >= static_cast<off_t>(kLimitBytes)) {
    // The old content is given up: start the same file anew.
    ::close(fd_);
    std::remove(path_.c_str());
    OpenFile();
  }
}
