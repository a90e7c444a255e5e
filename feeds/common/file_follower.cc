// The feeds' own file glue: POSIX open/read/fstat on the followed file.
#include "feeds/common/file_follower.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace feeds {

namespace {

// A directory holding more entries than this is not searched for a rotated
// file: the search is a convenience at start, not worth an unbounded scan.
constexpr size_t kMaxDirectoryEntries = 10000;

std::string ReadAt(int fd, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, &bytes[done], length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string FormatPosition(const FilePosition& position) {
  char numbers[80];
  std::snprintf(numbers, sizeof numbers, "%" PRIu64 " %" PRIu64 " %" PRIu64 " ", position.device,
                position.inode, position.offset);
  std::string text = numbers;
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned char c : position.head) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text + "\n";
}

bool ParsePosition(const std::string& text, FilePosition* position) {
  *position = FilePosition();
  unsigned long long device = 0, inode = 0, offset = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%llu %llu %llu %n", &device, &inode, &offset, &used) != 3 ||
      used <= 0 || text[0] < '0' || text[0] > '9')
    return false;
  FilePosition parsed;
  parsed.device = device;
  parsed.inode = inode;
  parsed.offset = offset;
  size_t i = static_cast<size_t>(used);
  while (i + 1 < text.size() && text[i] != '\n') {
    int high = HexValue(text[i]), low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return false;
    parsed.head += static_cast<char>(high * 16 + low);
    i += 2;
  }
  if (i + 1 != text.size() || text[i] != '\n' || parsed.head.size() > kHeadBytes ||
      parsed.inode == 0)
    return false;
  *position = std::move(parsed);
  return true;
}

FileFollower::FileFollower(std::string path, Options options)
    : path_(std::move(path)), options_(options) {}

FileFollower::~FileFollower() {
  Close();
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
}

void FileFollower::Restore(const FilePosition& position) {
  if (position.inode == 0) return;
  restored_ = position;
  have_restored_ = true;
}

void FileFollower::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FilePosition FileFollower::position() const {
  if (fd_ < 0 && have_restored_) return restored_;
  FilePosition position;
  position.device = device_;
  position.inode = inode_;
  position.offset = offset_;
  position.head = head_;
  return position;
}

void FileFollower::Rewind() {
  offset_ = read_offset_ = 0;
  pending_.clear();
  skipping_ = false;
  head_.clear();
  if (fd_ >= 0) ::lseek(fd_, 0, SEEK_SET);
}

bool FileFollower::OpenPath() {
  // O_NONBLOCK: a FIFO planted under the name must not block the open.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const bool first = !started_;
  started_ = true;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (have_restored_) {
    have_restored_ = false;
    if (OpenRestored(fd, st.st_dev, st.st_ino, size)) return true;
  }
  Close();
  fd_ = fd;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  Rewind();
  if (first && options_.start_at_end && size > 0) {
    // Only what is written from now on; the rest of a line in progress is
    // not a line of its own.
    offset_ = read_offset_ = size;
    skipping_ = ReadAt(fd_, size - 1, 1) != "\n";
    head_ = ReadAt(fd_, 0, static_cast<size_t>(std::min<uint64_t>(size, kHeadBytes)));
    ::lseek(fd_, static_cast<off_t>(size), SEEK_SET);
  }
  return true;
}

// Continues at the restored position: in the file under the name when it is
// still the same one, else in the rotated file found again by its identity.
// False (fd left to the caller) when the restored file is gone or changed.
bool FileFollower::OpenRestored(int fd, uint64_t device, uint64_t inode, uint64_t size) {
  int old_fd = -1;
  uint64_t old_size = 0;
  if (device == restored_.device && inode == restored_.inode) {
    old_fd = fd;
    old_size = size;
  } else {
    DIR* dir = ::opendir(DirectoryOf(path_).c_str());
    size_t seen = 0;
    while (dir != nullptr && seen++ < kMaxDirectoryEntries) {
      struct dirent* entry = ::readdir(dir);
      if (entry == nullptr) break;
      struct stat st;
      if (entry->d_ino != restored_.inode ||
          ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(st.st_mode) || st.st_dev != restored_.device || st.st_ino != restored_.inode)
        continue;
      old_fd =
          ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
      old_size = static_cast<uint64_t>(st.st_size);
      break;
    }
    if (dir != nullptr) ::closedir(dir);
    if (old_fd < 0) return false;
  }
  const bool same =
      old_size >= restored_.offset && ReadAt(old_fd, 0, restored_.head.size()) == restored_.head;
  if (!same) {
    if (old_fd != fd) ::close(old_fd);
    if (old_fd == fd) ++counters_.truncations;
    return false;
  }
  if (old_fd != fd) ::close(fd);
  Close();
  fd_ = old_fd;
  device_ = restored_.device;
  inode_ = restored_.inode;
  offset_ = read_offset_ = restored_.offset;
  pending_.clear();
  skipping_ = false;
  head_ = restored_.head;
  ::lseek(fd_, static_cast<off_t>(offset_), SEEK_SET);
  return true;
}

void FileFollower::ReadAvailable(const LineHandler& handler, size_t* budget, size_t* lines) {
  char buffer[64 * 1024];
  while (*budget > 0) {
    ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, *budget));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    *budget -= static_cast<size_t>(n);
    counters_.bytes_read += static_cast<uint64_t>(n);
    const char* begin = buffer;
    const char* end = buffer + n;
    while (begin < end) {
      const char* newline = static_cast<const char*>(std::memchr(begin, '\n', end - begin));
      const char* stop = newline != nullptr ? newline : end;
      if (!skipping_) {
        if (pending_.size() + (stop - begin) > options_.max_line_bytes) {
          ++counters_.overlong_lines;
          pending_.clear();
          skipping_ = true;
        } else if (newline != nullptr && pending_.empty()) {
          handler(std::string_view(begin, newline - begin));  // no copy on the usual path
          ++*lines;
          ++counters_.lines;
        } else {
          pending_.append(begin, stop);
          if (newline != nullptr) {
            handler(pending_);
            ++*lines;
            ++counters_.lines;
            pending_.clear();
          }
        }
      }
      if (newline == nullptr) break;
      skipping_ = false;
      offset_ = read_offset_ + static_cast<uint64_t>(newline + 1 - buffer);
      begin = newline + 1;
    }
    read_offset_ += static_cast<uint64_t>(n);
  }
}

// True (and rewound) when the open file is shorter than what was read, or
// its first bytes are not those read before: it was truncated, perhaps
// rewritten since.
bool FileFollower::CheckRewritten() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  bool rewritten = static_cast<uint64_t>(st.st_size) < read_offset_;
  if (!rewritten) {
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(read_offset_, kHeadBytes));
    if (head_.size() < wanted) {
      if (head_.empty() || ReadAt(fd_, 0, head_.size()) == head_) {
        head_ = ReadAt(fd_, 0, wanted);
      } else {
        rewritten = true;
      }
    } else {
      rewritten = ReadAt(fd_, 0, head_.size()) != head_;
    }
  }
  if (!rewritten) return false;
  ++counters_.truncations;
  Rewind();
  return true;
}

bool FileFollower::PathReplaced() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return false;  // gone for now: keep the old file
  return static_cast<uint64_t>(st.st_dev) != device_ || static_cast<uint64_t>(st.st_ino) != inode_;
}

bool FileFollower::ChangedSinceRead() const {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return false;  // nothing there to read
  if (fd_ < 0) return true;                           // a file to open
  if (static_cast<uint64_t>(st.st_dev) != device_ || static_cast<uint64_t>(st.st_ino) != inode_)
    return true;
  return static_cast<uint64_t>(st.st_size) != read_offset_;
}

namespace {

// The process's stop: StopWaiting writes to it once, and every Wait polls
// its read end, which is never drained.
int g_stop_pipe[2] = {-1, -1};
std::once_flag g_stop_pipe_once;
volatile sig_atomic_t g_stop_waiting = 0;

void MakeStopPipe() {
  if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_stop_pipe[0] = g_stop_pipe[1] = -1;
}

}  // namespace

void FileFollower::StopWaiting() {
  g_stop_waiting = 1;
  if (g_stop_pipe[1] >= 0) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_stop_pipe[1], &byte, 1);
    errno = saved;
  }
}

void FileFollower::Wait(std::chrono::milliseconds longest, std::chrono::milliseconds fallback) {
  std::call_once(g_stop_pipe_once, MakeStopPipe);
  if (g_stop_waiting != 0) return;
  if (inotify_fd_ < 0 && !inotify_failed_) {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) {
      inotify_failed_ = true;
    } else {
      const size_t slash = path_.find_last_of('/');
      const std::string dir = slash == std::string::npos ? "."
                              : slash == 0               ? "/"
                                                         : path_.substr(0, slash);
      // A directory that cannot be watched leaves the file's own watch and
      // the safety poll.
      ::inotify_add_watch(inotify_fd_, dir.c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR);
    }
  }
  if (inotify_fd_ < 0 || g_stop_pipe[0] < 0) {
    std::this_thread::sleep_for(std::min(longest, fallback));
    return;
  }
  // The file under the name now (after a rotation, another inode: a watch of
  // its own; the same inode gives back the same watch).
  file_watch_ = ::inotify_add_watch(inotify_fd_, path_.c_str(), IN_MODIFY | IN_ATTRIB);
  // Watches first, then the look: a change after the look wakes the poll.
  if (ChangedSinceRead()) return;
  struct pollfd wait[2] = {};
  wait[0].fd = inotify_fd_;
  wait[0].events = POLLIN;
  wait[1].fd = g_stop_pipe[0];
  wait[1].events = POLLIN;
  const auto timeout = std::min(longest, kSafetyPoll);
  if (::poll(wait, 2, static_cast<int>(timeout.count())) > 0 && (wait[0].revents & POLLIN) != 0) {
    alignas(struct inotify_event) char events[4096];
    while (::read(inotify_fd_, events, sizeof events) > 0) {
    }
  }
}

size_t FileFollower::Poll(const LineHandler& handler) {
  size_t lines = 0;
  if (fd_ < 0 && !OpenPath()) {
    started_ = true;
    return 0;
  }
  size_t budget = options_.max_batch_bytes;
  for (int round = 0; round < 8 && budget > 0; ++round) {
    // Before reading on: bytes past the old offset of a rewritten file are
    // no continuation of what was read.
    CheckRewritten();
    ReadAvailable(handler, &budget, &lines);
    if (budget == 0) break;  // more to read: the caller polls again at once
    if (CheckRewritten()) continue;
    if (!PathReplaced()) break;
    // Everything the old file holds has been read; its last piece without a
    // line feed will get none now.
    if (!pending_.empty() && !skipping_) {
      handler(pending_);
      ++lines;
      ++counters_.lines;
    }
    Close();
    if (!OpenPath()) break;
    ++counters_.rotations;
  }
  return lines;
}

}  // namespace feeds
