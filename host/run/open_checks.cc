/*
 * Compares what this process holds now with what the module should have opened, and returns one
 * line of text per gap. Each queue in the catalogue is looked up by its /dev/shm path in a
 * snapshot of the memory mappings, and the baseline store is judged by an open descriptor on its
 * LOCK file. The open and access probes run after a gap is found and serve to word the reason.
 */
#include "host/run/open_checks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "transport/queue_catalogue.h"

namespace host {

namespace {

// The files this process has mapped (the paths in /proc/self/maps).
std::set<std::string> MappedFiles() {
  std::set<std::string> files;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    // Keeps the text from the first slash on. A mapping whose file was unlinked ends in "
    // (deleted)" there, so it does not match the plain path.
    if (slash != std::string::npos) files.insert(line.substr(slash));
  }
  return files;
}

// The files this process holds open (the targets of /proc/self/fd).
std::set<std::string> OpenFiles() {
  std::set<std::string> files;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    std::error_code failed;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), failed);
    // A descriptor can close between listing and reading its link; it is then skipped.
    if (!failed) files.insert(target.string());
  }
  return files;
}

// Why `path` does not open for reading and writing ("missing" included).
std::string OpenFailure(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    return "opens, but the module did not map it";
  }
  return std::strerror(errno);
}

}  // namespace

std::vector<std::string> CheckModuleOpened(const ModuleDirectories& dirs) {
  std::vector<std::string> problems;
  const std::set<std::string> mapped = MappedFiles();
  for (const transport::QueueDescription& queue : transport::kQueues) {
    const std::string block = std::string("/dev/shm/") + queue.name;
    if (mapped.count(block) != 0) continue;
    problems.push_back("queue " + std::string(queue.name) + " is not open: " + block + ": " +
                       OpenFailure(block));
  }
  if (!dirs.install_dir.empty()) {
    const std::string store = BaselineStorePath(dirs.install_dir);
    std::error_code ignored;
    // Links in /proc/self/fd show resolved paths, so symlinks in the store path are resolved
    // before comparing.
    const std::string lock = std::filesystem::weakly_canonical(store + "/LOCK", ignored).string();
    if (OpenFiles().count(lock) == 0) {
      const bool exists = access(store.c_str(), F_OK) == 0;
      problems.push_back("baseline store " + store + " is not open: " +
                         (exists ? std::string("the module could not open it (see the run log)")
                                 : std::string(std::strerror(errno))));
    }
  }
  return problems;
}

}  // namespace host
