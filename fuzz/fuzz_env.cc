#include "fuzz/fuzz_env.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <unistd.h>

#include "frame/framework/fwbase.h"

namespace fuzz {
namespace {

std::string* g_root = nullptr;
pid_t g_owner = 0;

// Takes every run-log line instead of standard error (a line per damaged
// input would cost most of the run's time), reading each text whole so that
// ASan sees a text that is not terminated.
class QuietRunLog : public fwbase::IRunLogWriter {
 public:
  void write(uint32_t, const char* message, const char* location) override {
    if (message != nullptr) bytes_ += std::strlen(message);
    if (location != nullptr) bytes_ += std::strlen(location);
  }

 private:
  std::atomic<size_t> bytes_{0};
};

void RemoveRoot() {
  // A forked child (none today) must not remove its parent's directory.
  if (g_root != nullptr && getpid() == g_owner) RemoveTree(*g_root);
}

}  // namespace

const std::string& TempRoot() {
  if (g_root != nullptr) return *g_root;
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/filter_log_fuzz_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("cannot create the temporary directory");
  g_root = new std::string(pattern);
  g_owner = getpid();
  std::error_code ec;
  std::filesystem::create_directories(*g_root + "/agent/runlog", ec);
  std::filesystem::create_directories(*g_root + "/agent/config/other", ec);
  std::filesystem::create_directories(*g_root + "/windows/Temp", ec);
  setenv("HALVEX_APPPATH", (*g_root + "/agent").c_str(), 1);
  setenv("HALVEX_WINDIR", (*g_root + "/windows").c_str(), 1);
  std::atexit(RemoveRoot);
  static QuietRunLog* quiet = new QuietRunLog;  // outlives every report
  fwbase::IFWBase::instance().set_run_log(quiet);
  return *g_root;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(out);
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void Fail(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz
