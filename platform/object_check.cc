/*
 * Judges from a file's metadata whether a file found under a shared name may be used, and measures
 * open files. The descriptor form of IsOwnObject passes fstat's answer to the form that judges a
 * stat record, and FileStillHolds compares through FileSize.
 */
#include "platform/object_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// The effective group is compared first because the list from getgroups need not contain it. When
// either getgroups call fails, no supplementary group matches and the answer is no.
bool InOurGroups(gid_t gid) {
  if (gid == getegid()) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<size_t>(i)] == gid) return true;
  }
  return false;
}

}  // namespace

bool IsOwnObject(const struct stat& st, std::string* why) {
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return false;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0 && !InOurGroups(st.st_gid)) {
    *why = "owned by user " + std::to_string(st.st_uid) + " and group " +
           std::to_string(st.st_gid) + ", neither this process's nor root";
    return false;
  }
  // Leaves only the bits outside 0660: mode 0640 gives 0 and passes, 0664 leaves 0004 and fails,
  // and so does a set-id or execute bit.
  if ((st.st_mode & 07777 & ~static_cast<mode_t>(0660)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *why = std::string("mode ") + mode + " grants more than read and write to owner and group";
    return false;
  }
  return true;
}

bool IsOwnObject(int fd, std::string* why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = std::string("fstat failed: ") + std::strerror(errno);
    return false;
  }
  return IsOwnObject(st, why);
}

bool FileSize(int fd, unsigned long long* size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return false;
  *size = static_cast<unsigned long long>(st.st_size);
  return true;
}

bool FileStillHolds(int fd, unsigned long long size) {
  unsigned long long actual = 0;
  return FileSize(fd, &actual) && actual >= size;
}

}  // namespace platform
