// The directory where a feed keeps what it must remember across restarts
// (the position in each followed file, the journal cursor): small text
// files, one per name, each replaced atomically.
//
// Save writes a fresh temporary file (mode 0600, never following a symbolic
// link), flushes it to disk, renames it over the old one and flushes the
// directory, so that after a crash the name holds either the old or the new
// text, never a mixture. The directory is created with mode 0700: a position
// is no secret, but a file that another user could replace would let them
// make the feed skip entries.
//
// Thread safety: one object per feed thread; distinct names may be saved from
// different objects at once.
#pragma once

#include <string>

namespace feeds {

class StateDirectory {
 public:
  explicit StateDirectory(std::string path);

  // Creates the directory (and its parents) when missing, mode 0700; an
  // existing one of this process's user with another mode gets 0700. False
  // with a readable `*error` when it cannot be created, is not a directory
  // (a symbolic link included) or belongs to another user.
  bool Prepare(std::string* error);

  // The saved text of `name`; false when there is none (or it cannot be
  // read, or is longer than kMaxText: a damaged file is no position).
  bool Load(const std::string& name, std::string* text) const;

  // Replaces the text of `name` as described above. False with `*error` when
  // any step fails; the previous text then stays in place.
  bool Save(const std::string& name, const std::string& text, std::string* error);

  // A name for the state of a followed file: "file-" and the path with every
  // byte other than [A-Za-z0-9._-] written as "_". Two feeds following one
  // path in one directory share it; give them distinct directories.
  static std::string NameForPath(const std::string& path);

  const std::string& path() const { return path_; }

  static constexpr size_t kMaxText = 64 * 1024;

 private:
  std::string path_;
};

}  // namespace feeds
