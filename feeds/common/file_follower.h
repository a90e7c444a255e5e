// Follows a log file by name, as `tail -F` does, and hands out its complete
// lines in batches together with the position just after the last one, so
// that a feed can save that position once the lines' records are written.
//
// What it copes with:
//  - rotation by rename (logrotate's default): when the name points to a new
//    file, the old one is read to its end first, then the new one from its
//    start;
//  - truncation in place (copytruncate): a file shorter than what was read,
//    or whose first bytes changed, is read again from its start;
//  - a file that does not exist yet, or disappears for a while: it is read
//    from its start once it (re)appears;
//  - a restart: Restore() with a saved position continues in the same file
//    at the same byte; when that file has been rotated away meanwhile, it is
//    found again in the same directory by its device and inode and read to
//    its end before the current file.
// Lines end at "\n" (which is not handed out). A line longer than
// max_line_bytes is skipped whole and counted. When a rotated file ends
// without a final line feed, that last piece is handed out as a line.
//
// A file is identified by device, inode and its first bytes (up to
// kHeadBytes), so that a file truncated and rewritten past the old offset
// between two polls is still noticed.
//
// Thread safety: one object per thread. Failure: an unreadable file behaves
// as a missing one (Poll hands out nothing); nothing throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace feeds {

struct FilePosition {
  uint64_t device = 0;
  uint64_t inode = 0;   // 0: no position
  uint64_t offset = 0;  // byte after the last line handed out
  std::string head;     // the file's first bytes (at most kHeadBytes) as read
};

constexpr size_t kHeadBytes = 64;

// One line of text: "device inode offset head-in-hex\n".
std::string FormatPosition(const FilePosition& position);
// False for anything FormatPosition does not make (the position is then unset).
bool ParsePosition(const std::string& text, FilePosition* position);

class FileFollower {
 public:
  struct Options {
    size_t max_line_bytes = 16 * 1024;
    size_t max_batch_bytes = 1 << 20;  // bytes read by one Poll at most
    // Without a restored position, a file that exists at the first Poll is
    // read from its end (new lines only) instead of its start.
    bool start_at_end = false;
  };
  struct Counters {
    uint64_t lines = 0;
    uint64_t overlong_lines = 0;
    uint64_t rotations = 0;    // switched to a new file under the name
    uint64_t truncations = 0;  // read the same file again from its start
    uint64_t bytes_read = 0;   // every byte read, those of skipped lines too
  };
  using LineHandler = std::function<void(std::string_view line)>;

  FileFollower(std::string path, Options options);
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Where to continue; call before the first Poll.
  void Restore(const FilePosition& position);

  // Reads what was appended since the last call (at most max_batch_bytes),
  // following rotation and truncation, and calls `handler` for each complete
  // line in order. Returns the number of lines handed out; 0 when there was
  // nothing new (the caller then waits before polling again). A batch that
  // stopped at max_batch_bytes returns with more to read.
  size_t Poll(const LineHandler& handler);

  // Waits until the file may hold something new for Poll, at most
  // `longest`: inotify on the file and on its directory (new, renamed or
  // removed names) wakes it, and no more than kSafetyPoll passes without a
  // return, for file systems whose changes inotify does not see. Without
  // inotify (no instance could be made) it sleeps min(longest, fallback).
  // Returns at once when the file under the name is not the one read or
  // holds bytes past what was read, and once StopWaiting was called.
  // Spurious returns are fine.
  void Wait(std::chrono::milliseconds longest, std::chrono::milliseconds fallback = kFallbackPoll);
  static constexpr std::chrono::milliseconds kSafetyPoll{5000};
  static constexpr std::chrono::milliseconds kFallbackPoll{250};

  // Makes every Wait of the process, now and later, return at once (for a
  // stop). Async-signal-safe: a stop signal's handler calls it.
  static void StopWaiting();

  // The position after the last line handed out (inode 0 before any file was
  // found, unless a position was restored).
  FilePosition position() const;

  const Counters& counters() const { return counters_; }
  const std::string& path() const { return path_; }

 private:
  bool OpenPath();
  bool OpenRestored(int fd, uint64_t device, uint64_t inode, uint64_t size);
  void ReadAvailable(const LineHandler& handler, size_t* budget, size_t* lines);
  bool CheckRewritten();
  bool PathReplaced() const;
  // True when the name holds another file than the one read, or this one
  // has bytes past read_offset_ (or fewer).
  bool ChangedSinceRead() const;
  void Rewind();
  void Close();

  std::string path_;
  Options options_;
  Counters counters_;
  int fd_ = -1;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  uint64_t offset_ = 0;       // after the last complete (or skipped) line
  uint64_t read_offset_ = 0;  // after the last byte read
  std::string pending_;       // bytes of the line in progress
  bool skipping_ = false;     // inside an overlong line, or a line begun before start_at_end
  std::string head_;
  bool started_ = false;
  bool have_restored_ = false;
  FilePosition restored_;
  int inotify_fd_ = -1;  // -1: not made yet, or inotify_failed_
  bool inotify_failed_ = false;
  int file_watch_ = -1;  // the watch of the file under the name
};

}  // namespace feeds
