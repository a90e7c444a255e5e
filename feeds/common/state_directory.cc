/*
 * Keeps short texts under plain file names, one directory per object. Prepare comes first: it
 * makes the directory exist and belong to this user alone, and Load and Save then build their
 * paths inside it. Save writes a sibling file ending in ".tmp" and renames it into place, so Load
 * opens either the earlier or the newer file. The object holds nothing but the path; each call
 * opens and closes its own descriptors, and failures come back as false.
 */
#include "feeds/common/state_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/registry.h"

namespace feeds {

namespace {

// The name is joined to the directory path, so it must stay one component: the dot test covers "."
// and "..", and a NUL byte would cut the path short at c_str().
bool ValidName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Reads errno, so call it right after the failed call, before a close or unlink can change the
// value.
std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // One write may take only part of the text: if 60 of 100 bytes go out, the next turn sends 40
    // from offset 60. An empty text succeeds without a write.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

StateDirectory::StateDirectory(std::string path) : path_(std::move(path)) {}

bool StateDirectory::Prepare(std::string* error) {
  if (!platform::EnsureDirectory(path_, 0700)) {
    *error = "cannot create the state directory " + path_ + " (or it is not a directory)";
    return false;
  }
  // One that existed before keeps whatever owner and mode it had: another
  // user's directory is refused, a wider mode narrowed to 0700.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // EnsureDirectory followed links: a directory that O_NOFOLLOW does not
    // open is a link to one.
    const bool link = errno == ELOOP || errno == ENOTDIR;
    *error = ErrnoText("cannot open the state directory", path_) +
             (link ? " (a symbolic link is not taken)" : "");
    return false;
  }
  struct stat st;
  // Owner and mode are checked and changed through the open descriptor, so both concern the same
  // directory even if the path is replaced meanwhile.
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    *error = ErrnoText("cannot stat the state directory", path_);
  } else if (st.st_uid != ::geteuid()) {
    *error = "the state directory " + path_ + " belongs to user " + std::to_string(st.st_uid) +
             ", not to this process's (" + std::to_string(::geteuid()) +
             "): another user could replace the saved positions; chown it or choose another";
    ok = false;
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = ErrnoText(std::string("cannot narrow the mode ") + mode + " to 0700 of", path_);
    ok = false;
  }
  ::close(fd);
  return ok;
}

bool StateDirectory::Load(const std::string& name, std::string* text) const {
  if (!ValidName(name)) return false;
  const std::string file = path_ + "/" + name;
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string content;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    content.append(buffer, static_cast<size_t>(n));
    // Tested after each chunk: a file of exactly 65536 bytes loads, one byte more fails, and
    // content exceeds the limit by one chunk at most. On failure *text stays untouched.
    if (content.size() > kMaxText) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return false;
  *text = std::move(content);
  return true;
}

bool StateDirectory::Save(const std::string& name, const std::string& text, std::string* error) {
  if (!ValidName(name)) {
    *error = "invalid state name \"" + name + "\"";
    return false;
  }
  const std::string file = path_ + "/" + name;
  const std::string temporary = file + ".tmp";
  // A temporary left by a crash (or planted) is removed, never written through.
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = ErrnoText("cannot create", temporary);
    return false;
  }
  bool ok = WriteAll(fd, text);
  if (!ok) *error = ErrnoText("cannot write", temporary);
  // The data has to be on disk before the rename; otherwise a crash could leave the name pointing
  // at a file whose contents never arrived.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    *error = ErrnoText("cannot flush", temporary);
  }
  // close stands first in the condition so that it runs even after a failure; testing `ok` second
  // keeps the earlier error message.
  if (::close(fd) != 0 && ok) {
    ok = false;
    *error = ErrnoText("cannot close", temporary);
  }
  if (ok && ::rename(temporary.c_str(), file.c_str()) != 0) {
    ok = false;
    *error = ErrnoText("cannot rename over", file);
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself reaches the disk only with the directory.
  int dir = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

std::string StateDirectory::NameForPath(const std::string& path) {
  std::string name = "file-";
  uint32_t hash = 2166136261u;  // FNV-1a: keeps "/a_b" and "/a/b" apart
  for (unsigned char c : path) {
    // The hash covers the original bytes, including those replaced or cut off below. Both "/a_b"
    // and "/a/b" become "_a_b" here, and only the suffix tells them apart.
    hash = (hash ^ c) * 16777619u;
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-';
    name += plain ? static_cast<char>(c) : '_';
  }
  // Cut before the suffix is added, so the hash survives: the result has at most 160 + 9 = 169
  // characters.
  if (name.size() > 160) name.resize(160);
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "-%08x", static_cast<unsigned>(hash));
  return name + suffix;
}

}  // namespace feeds
