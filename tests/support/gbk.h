// Test helper: the GBK bytes of a UTF-8 text, through the platform's code page
// conversion, so that expected texts can be written readably in UTF-8.
#pragma once

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/code_page.h"

inline std::string Gbk(const std::string& utf8) {
  std::string out;
  EXPECT_TRUE(platform::Utf8ToGbk(utf8, &out)) << utf8;
  EXPECT_EQ(std::count(out.begin(), out.end(), '?'), std::count(utf8.begin(), utf8.end(), '?'))
      << "not representable in GBK: " << utf8;
  return out;
}
