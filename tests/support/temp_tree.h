// Temporary files for tests: one directory helper and whole-file reads and
// writes, shared by every test program.
#pragma once

#include <string>

namespace testing_support {

// A fresh directory below /tmp, removed with everything in it when the
// object goes. The path is empty (and the test fails) when it cannot be made.
class TempTree {
 public:
  explicit TempTree(const std::string& prefix = "filter_log_test");
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative, with the directories above it made.
  std::string Make(const std::string& relative) const;

 private:
  std::string path_;
};

// The whole file, written in binary (replacing what was there).
void WriteFile(const std::string& path, const std::string& bytes);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace testing_support
