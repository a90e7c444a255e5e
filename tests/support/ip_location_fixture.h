// Small IP location files built for a test in a temporary directory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "login_events/ip_location.h"
#include "login_events/ip_location_builder.h"

#include "tests/support/temp_tree.h"

namespace iptest {

// UTF-8 words and their GBK bytes, as the lookups hand them back.
#define IPT_CHINA_U8 "\xE4\xB8\xAD\xE5\x9B\xBD"  // 中国
#define IPT_CHINA_GBK "\xD6\xD0\xB9\xFA"
#define IPT_FUJIAN_U8 "\xE7\xA6\x8F\xE5\xBB\xBA"  // 福建
#define IPT_FUJIAN_GBK "\xB8\xA3\xBD\xA8"
#define IPT_TELECOM_U8 "\xE7\x94\xB5\xE4\xBF\xA1"  // 电信
#define IPT_TELECOM_GBK "\xB5\xE7\xD0\xC5"
#define IPT_USA_U8 "\xE7\xBE\x8E\xE5\x9B\xBD"  // 美国
#define IPT_USA_GBK "\xC3\xC0\xB9\xFA"
#define IPT_BEIJING_U8 "\xE5\x8C\x97\xE4\xBA\xAC"  // 北京
#define IPT_BEIJING_GBK "\xB1\xB1\xBE\xA9"

inline uint32_t Ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// A temporary directory, removed with its files at the end of the test.
class TempDir : public testing_support::TempTree {
 public:
  TempDir() : TempTree("ip_location_test") {}
  // Path of `name` inside the directory.
  std::string File(const std::string& name) const { return path() + "/" + name; }
};

inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string PrimaryBytes(std::vector<IpLocationRange> ranges) {
  std::string error, bytes;
  EXPECT_TRUE(SortAndCheckIpRanges(&ranges, &error)) << error;
  EXPECT_TRUE(BuildIpLocationFile(ranges, &bytes, &error)) << error;
  return bytes;
}

inline std::string SecondaryBytes(std::vector<IpLocationRange> ranges) {
  std::string error, bytes;
  EXPECT_TRUE(SortAndCheckIpRanges(&ranges, &error)) << error;
  EXPECT_TRUE(BuildAreaIndexFile(ranges, &bytes, &error)) << error;
  return bytes;
}

inline IpLocationDb PrimaryOf(const std::string& bytes) {
  IpLocationDb db;
  db.mutable_block().assign(bytes.begin(), bytes.end());
  return db;
}

// Loads secondary-table bytes through the real loader (via a file).
inline bool LoadSecondaryBytes(TempDir* dir, const std::string& bytes, AreaIndexDb* db) {
  const std::string path = dir->File("hxarea2.dat");
  WriteBytes(path, bytes);
  return LoadAreaIndexDb(path, db);
}

// The secondary table's text for `address`, or "<false>" when it refuses.
inline std::string SecondaryText(const AreaIndexDb& db, const std::string& address) {
  char buffer[128];
  std::memset(buffer, 0x55, sizeof(buffer));
  if (!FindInAreaIndexDb(db, address, buffer)) return "<false>";
  return std::string(buffer, strnlen(buffer, sizeof(buffer)));
}

}  // namespace iptest
