/*
 * Gives each test its own directory and moves whole files in and out of it as raw bytes; a failed
 * directory or write is recorded as a non-fatal test failure, so the test runs on.
 */
#include "tests/support/temp_tree.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace testing_support {

TempTree::TempTree(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  // Fills in the X's inside pattern and returns a pointer into it, hence the copy to path_.
  const char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr) << "cannot create a directory like " << pattern;
  if (made != nullptr) path_ = made;
}

TempTree::~TempTree() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempTree::Make(const std::string& relative) const {
  const std::string full = path_ + "/" + relative;
  std::error_code ignored;
  // Only the parents are made: "a/b.txt" creates a, not b.txt.
  std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ignored);
  return full;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testing_support
