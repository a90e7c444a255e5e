// Configuration values shared by several subsystems: the installation
// directory, single values of XML configuration files, and the module's own
// run-log file.
#pragma once

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include "platform/mutex.h"

// The agent's installation directory ("apppath"); empty when unknown or
// longer than 259 bytes (the value does not fit the 260-byte read). The
// first non-empty value read is kept for the life of the process; until then
// every call reads again. Thread-safe.
std::string ReadInstallPath();

// Directory of the queue lock files: install path + "/runlog", or, when the
// install path is empty, WindowsTempDirectory().
std::string RunLogDirectory();
// The Windows directory followed by "/Temp" (created, mode 0770, when missing).
std::string WindowsTempDirectory();

// One value of an XML file, selected by an XPath such as "//config/packageNum".
// Each call loads the whole file; every failure gives found = false and an
// empty text. Stateless; any thread.
bool ReadXmlText(const std::string& file, const std::string& xpath, std::string* text);
bool ReadXmlAttribute(const std::string& file, const std::string& xpath,
                      const std::string& attribute, std::string* text);

// A line-oriented log file, appended to, written out with every line and
// started anew once it reaches 10,485,760 bytes. Created with mode 0640; a
// symbolic link, FIFO or other non-regular file at its path is not opened.
// Thread safety: Open and the writing of a line are serialised by the
// object's mutex.
class CRunLogFile {
 public:
  static constexpr long long kLimitBytes = 10485760;

  // The process-wide instance, opened on install path + "/runlog/dccdbrun2.log"
  // when first used.
  static CRunLogFile& Instance();

  CRunLogFile() = default;
  ~CRunLogFile();
  CRunLogFile(const CRunLogFile&) = delete;
  CRunLogFile& operator=(const CRunLogFile&) = delete;
  // False when Open ran before (the first file stays) or the file did not open.
  bool Open(const std::string& path);
  // printf-style; no result. A file that did not open makes it a no-op.
  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  // Opens path_ into fd_ (-1 on failure).
  void OpenFile() REQUIRES(mutex_);

  platform::Mutex mutex_;
  int fd_ GUARDED_BY(mutex_) = -1;
  std::string path_ GUARDED_BY(mutex_);
  bool opened_ GUARDED_BY(mutex_) = false;
};
