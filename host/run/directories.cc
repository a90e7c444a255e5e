#include "host/run/directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "transport/queue_catalogue.h"

namespace host {

namespace {

std::string Reason(const std::string& path) { return path + ": " + std::strerror(errno); }

// The lock directory of `queue`, as the module forms it.
std::string LockDirectoryOf(const transport::QueueDescription& queue,
                            const ModuleDirectories& dirs) {
  if (queue.lock_directory == transport::LockDirectoryKind::kRunLog && !dirs.install_dir.empty())
    return dirs.install_dir + "/runlog";
  return dirs.windows_dir + "/Temp";
}

}  // namespace

namespace {

// Creates `dir` and its missing parents; no check of the result's rights.
bool MakeTree(const std::string& dir, unsigned mode, std::string* error) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *error = "cannot create " + dir + ": " + std::strerror(ENOTDIR);
    return false;
  }
  if (errno != ENOENT) {
    *error = "cannot create " + Reason(dir);
    return false;
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeTree(dir.substr(0, slash), mode, error))
    return false;
  if (mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    *error = "cannot create " + Reason(dir);
    return false;
  }
  // mkdir is narrowed by the umask; the mode is meant as given.
  if (chmod(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    *error = "cannot set the mode of " + Reason(dir);
    return false;
  }
  return true;
}

}  // namespace

bool MakeDirectory(const std::string& dir, unsigned mode, std::string* error) {
  if (dir.empty()) {
    *error = "(empty path): no directory named";
    return false;
  }
  if (!MakeTree(dir, mode, error)) return false;
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    *error = "cannot write in " + Reason(dir);
    return false;
  }
  return true;
}

std::vector<std::string> PrepareModuleDirectories(const ModuleDirectories& dirs) {
  std::vector<std::string> problems;
  std::string error;
  auto make = [&](const std::string& dir, unsigned mode) {
    if (MakeDirectory(dir, mode, &error)) return true;
    problems.push_back(error);
    return false;
  };
  if (dirs.install_dir.empty()) {
    problems.push_back(
        "no installation directory (--install-dir, HALVEX_APPPATH or /etc/halvex/apppath): "
        "the web and collection queues would lock in " +
        dirs.windows_dir + "/Temp and the baseline store would be /data/collection2");
  } else {
    // Below a directory that failed, only the same failure again.
    if (make(dirs.install_dir, 0750)) {
      make(dirs.install_dir + "/runlog", 0770);
      make(dirs.install_dir + "/data/collection2", 0700);
    }
  }
  if (make(dirs.windows_dir, 0750)) make(dirs.windows_dir + "/Temp", 0770);
  make(dirs.work_dir + "/config/other", 0750);
  if (!problems.empty()) return problems;
  // The module opens each queue's lock file before its block; opening it
  // here, before the module runs, drops no lock of the module's. The
  // writers (the feeds, another user of the group) lock it too: mode 0660
  // whatever the umask, also for a file of ours an earlier run made 0640.
  for (const transport::QueueDescription& queue : transport::kQueues) {
    const std::string path = LockDirectoryOf(queue, dirs) + "/" + queue.name;
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    struct stat st;
    if (fd < 0) {
      problems.push_back("lock file of queue " + std::string(queue.name) + ": cannot open " +
                         Reason(path));
    } else if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) != 0660 &&
               fchmod(fd, 0660) != 0) {
      problems.push_back("lock file of queue " + std::string(queue.name) + ": cannot make " + path +
                         " 0660: " + std::strerror(errno));
    }
    if (fd >= 0) close(fd);
  }
  return problems;
}

std::string BaselineStorePath(const std::string& install_dir) {
  return install_dir + "/data/collection2/dccdb";
}

}  // namespace host
