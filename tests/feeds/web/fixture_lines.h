// Test helper: the lines of a fixture made by fixtures/make_fixtures.sh from a
// real nginx with ModSecurity and the Core Rule Set.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

inline std::vector<std::string> FixtureLines(const std::string& name) {
  const std::string path = std::string(FILTER_LOG_SOURCE_DIR) + "/tests/feeds/web/fixtures/" + name;
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << "cannot read " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}
