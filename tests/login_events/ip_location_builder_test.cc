// Building the IP location files: the byte layouts, the range table, and the
// ipdb-build program run as its own process.
#include "login_events/ip_location_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "login_events/ip_location.h"
#include "platform/mutex.h"
#include "tests/support/ip_location_fixture.h"

namespace {

using namespace iptest;

// Least significant byte first, so Le(58) is 3A 00 00 00. The expected primary file uses it for
// each number, the expected secondary file for its first-octet table.
std::string Le(uint32_t v) {
  std::string s;
  for (int k = 0; k < 4; ++k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  return s;
}

// Most significant byte first, so Be(0x010000FF) is 01 00 00 FF. In the secondary file, N and the
// end addresses are stored this way round.
std::string Be(uint32_t v) {
  std::string s;
  for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  return s;
}

// Eight bytes in mixed order: the last address big-endian, the text offset t as 24 bits
// little-endian, then one length byte. EndRecord(0x020000FF, 2, 2) is 02 00 00 FF 02 00 00 02.
// Bits of t above the 24th are dropped.
std::string EndRecord(uint32_t last, uint32_t t, uint8_t l) {
  return Be(last) + std::string{static_cast<char>(t & 0xFF), static_cast<char>((t >> 8) & 0xFF),
                                static_cast<char>((t >> 16) & 0xFF), static_cast<char>(l)};
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files byte for byte, written out from the layouts by hand.
TEST(IpLocationBuilder, PrimaryLayout) {
  std::string file, error;
  ASSERT_TRUE(BuildIpLocationFile({{Ip(1, 0, 0, 0), Ip(1, 0, 0, 255), "ab", 0},
                                   {Ip(2, 0, 0, 0), Ip(2, 0, 0, 9), "cde", 0},
                                   {Ip(3, 0, 0, 0), Ip(3, 0, 0, 0), "ab", 0}},
                                  &file, &error))
      << error;
  // An 8-byte header (the count, then 0) and three 16-byte records put the first text at 8 + 48 =
  // 56. "ab" takes 56 and 57, so "cde" starts at 58, and the third record points back to 56
  // instead of storing "ab" again.
  const std::string want = Le(3) + Le(0) + Le(0x01000000) + Le(0x010000FF) + Le(56) + Le(2) +
                           Le(0x02000000) + Le(0x02000009) + Le(58) + Le(3) + Le(0x03000000) +
                           Le(0x03000000) + Le(56) + Le(2) +  // text shared
                           "abcde";
  EXPECT_EQ(file, want);
}

TEST(IpLocationBuilder, SecondaryLayout) {
  std::string file, error;
  ASSERT_TRUE(BuildAreaIndexFile(
      {{Ip(1, 0, 0, 0), Ip(1, 0, 0, 255), "ab", 0}, {Ip(1, 0, 1, 0), Ip(2, 0, 0, 255), "cd", 0}},
      &file, &error))
      << error;
  // End records: a gap up to 0.255.255.255, "ab", "cd" (touching, no gap).
  const uint32_t n = 2052 + 8 * 3;
  // N is 2052 + 24 = 2076. After its 4 bytes come 256 table entries of 4 bytes, so the end records
  // start at 1028 and the texts at 1028 + 24 = 1052, which is N - 1024.
  std::string want = Be(n);
  want += Le(0);  // octet 0: the gap record
  want += Le(1);  // octet 1: "ab", the first record ending at or above 1.0.0.0
  want += Le(2);  // octet 2: "cd" reaches into 2.x
  // The records are numbered 0 to 2, so 3 is one past the last and means that no record ends at or
  // above this octet.
  for (int a = 3; a < 256; ++a) want += Le(3);  // past the records
  want += EndRecord(0x00FFFFFF, 0, 0);
  want += EndRecord(0x010000FF, 0, 2);
  // Text offsets count from the start of the texts, not of the file: "cd" follows the two bytes of
  // "ab".
  want += EndRecord(0x020000FF, 2, 2);
  want += "abcd";
  // The texts end at 1052 + 4 = 1056 and the file at 2080, which leaves 1024 zero bytes.
  want.resize(n + 4, '\0');  // the file holds its N + 4 bytes
  EXPECT_EQ(file, want);
}

TEST(IpLocationBuilder, WholeAddressSpace) {
  TempDir dir;
  std::vector<IpLocationRange> ranges = {{Ip(128, 0, 0, 0), 0xFFFFFFFF, "high", 0},
                                         {0, Ip(127, 255, 255, 255), "low", 0}};
  const std::string primary = PrimaryBytes(ranges);
  AreaIndexDb secondary;
  ASSERT_TRUE(LoadSecondaryBytes(&dir, SecondaryBytes(ranges), &secondary));
  const IpLocationDb db = PrimaryOf(primary);
  struct Case {
    const char* address;
    const char* want;
  };
  // Both ends of each range, where an off-by-one in a comparison would show.
  for (const Case& c : {Case{"0.0.0.0", "low"}, Case{"127.255.255.255", "low"},
                        Case{"128.0.0.0", "high"}, Case{"255.255.255.255", "high"}}) {
    EXPECT_EQ(FindInIpLocationDb(db, c.address), c.want) << c.address;
    EXPECT_EQ(SecondaryText(secondary, c.address), c.want) << c.address;
  }
}

TEST(IpRangeTable, ParsesLines) {
  // Covers tabs and spaces as separators, a CRLF ending, a missing location and a last line
  // without a newline. A # opens a comment only as the first non-blank character of a line; within
  // the location it is text.
  const std::string table =
      "# first\tlast\tlocation\n"
      "\n"
      "   \t\n"
      "1.0.1.0\t1.0.3.255\t" IPT_CHINA_U8 " " IPT_FUJIAN_U8
      "\r\n"
      "  202.96.0.0   202.96.63.255    a  b\tc   \n"
      "10.0.0.0 10.0.0.255\n"
      "   # indented comment\n"
      "10.0.1.0\t10.0.1.255\t#not a comment";
  std::vector<IpLocationRange> ranges;
  std::string error;
  ASSERT_TRUE(ParseIpRangeTable(table, &ranges, &error)) << error;
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[0].first, Ip(1, 0, 1, 0));
  EXPECT_EQ(ranges[0].last, Ip(1, 0, 3, 255));
  EXPECT_EQ(ranges[0].location, IPT_CHINA_U8 " " IPT_FUJIAN_U8);
  // Comment and blank lines count too, so that an error names the line an editor shows.
  EXPECT_EQ(ranges[0].line, 4);
  // Blanks around the location are trimmed, those inside it are kept.
  EXPECT_EQ(ranges[1].location, "a  b\tc");
  EXPECT_EQ(ranges[2].location, "");
  EXPECT_EQ(ranges[3].location, "#not a comment");
}

TEST(IpRangeTable, RejectsBadLines) {
  struct Case {
    std::string table;
    const char* error_part;
  };
  // The limits are tried from just outside: octet 256, a four-digit octet, a UTF-8 sequence cut
  // after two of its three bytes, and 128 bytes of text. The NUL case passes its length, 20,
  // because a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"1.2.3\t1.2.3.4\tx\n", "line 1: first address \"1.2.3\""},
      {"ok 1.2.3.4\tx\n", "line 1: first address \"ok\""},
      {"1.2.3.4\t1.2.3.256\tx\n", "last address \"1.2.3.256\""},
      {"1.2.3.4\t1.2.3.4x\tx\n", "last address"},
      {"1.2.3.4\t0001.2.3.4\tx\n", "last address"},
      {"1.2.3.4\t-1.2.3.4\tx\n", "last address"},
      {"1.2.3.4\n", "last address \"\""},
      {"# c\n1.0.0.0\t1.0.0.9\t\xE4\xBD\n", "line 2: the location is not valid UTF-8"},
      {"1.0.0.0\t1.0.0.9\t" + std::string(128, 'x') + "\n",
       "128 bytes; the lookup keeps at most 127"},
      {std::string("1.0.0.0\t1.0.0.9\ta\0b\n", 20), "line 1: contains a NUL byte"},
  };
  for (const Case& c : cases) {
    std::vector<IpLocationRange> ranges;
    std::string error;
    EXPECT_FALSE(ParseIpRangeTable(c.table, &ranges, &error)) << c.error_part;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
  std::vector<IpLocationRange> ranges;
  std::string error;
  // 127 bytes is the longest location accepted.
  EXPECT_TRUE(ParseIpRangeTable("1.0.0.0\t1.0.0.9\t" + std::string(127, 'x'), &ranges, &error));
}

TEST(IpRangeTable, SortsAndRefusesOverlaps) {
  std::vector<IpLocationRange> ranges;
  std::string error;
  ASSERT_TRUE(ParseIpRangeTable("3.0.0.0 3.0.0.9 c\n1.0.0.0 1.0.0.9 a\n1.0.0.10 2.0.0.0 b\n",
                                &ranges, &error));
  ASSERT_TRUE(SortAndCheckIpRanges(&ranges, &error)) << error;
  EXPECT_EQ(ranges[0].location, "a");
  EXPECT_EQ(ranges[1].location, "b");  // touching ranges are fine
  EXPECT_EQ(ranges[2].location, "c");

  struct Case {
    const char* table;
    const char* error_part;
  };
  const Case cases[] = {
      {"1.0.0.0 1.0.0.9 a\n1.0.0.9 1.0.0.20 b\n", "line 2: range 1.0.0.9-1.0.0.20 overlaps line 1"},
      {"5.0.0.0 6.0.0.0 a\n1.0.0.0 5.0.0.0 b\n", "line 1: range 5.0.0.0-6.0.0.0 overlaps line 2"},
      {"1.0.0.0 1.0.0.9 a\n1.0.0.2 1.0.0.3 b\n", "overlaps line 1"},
      {"1.0.0.9 1.0.0.0 a\n", "line 1: first address 1.0.0.9 is above the last address 1.0.0.0"},
  };
  for (const Case& c : cases) {
    std::vector<IpLocationRange> r;
    // Parsing looks at each line alone, so reversed and overlapping ranges pass here and are
    // refused only by the check that follows.
    ASSERT_TRUE(ParseIpRangeTable(c.table, &r, &error));
    EXPECT_FALSE(SortAndCheckIpRanges(&r, &error)) << c.table;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

// ipdb-build as a site would run it: its files, read back by the module's loaders.
class IpdbBuildProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = FILTER_LOG_BINARY_DIR "/tools/ipdb_build/ipdb-build";
    ASSERT_EQ(access(program_.c_str(), X_OK), 0)
        << "build the ipdb-build target first: " << program_;
  }
  // Runs the program through the shell; returns its exit status.
  int Run(const std::string& args, std::string* out, std::string* err) {
    // The arguments reach the shell unquoted. A test can therefore add a redirection of its own,
    // such as "- < /dev/null", but paths must not contain spaces or shell characters.
    const std::string out_path = dir_.File("stdout.txt");
    const std::string err_path = dir_.File("stderr.txt");
    const int status =
        std::system((program_ + " " + args + " >" + out_path + " 2>" + err_path).c_str());
    *out = ReadAll(out_path);
    *err = ReadAll(err_path);
    // -1 keeps an abnormal end apart from the statuses the tests expect: 0, 1 and 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string program_;
  // GoogleTest builds a new fixture object for each test, so no test sees the files of another.
  TempDir dir_;
};

TEST_F(IpdbBuildProgram, BuildsFilesTheModuleReads) {
  const std::string table = dir_.File("ranges.txt");
  WriteBytes(table,
             "# site table\n"
             "1.0.1.0\t1.0.3.255\t" IPT_CHINA_U8 " " IPT_FUJIAN_U8 " " IPT_FUJIAN_U8
             " " IPT_TELECOM_U8
             "\n"
             "8.8.8.0\t8.8.8.255\t" IPT_USA_U8 " " IPT_USA_U8 "\n");
  const std::string primary_path = dir_.File("hxip.dat");
  const std::string secondary_path = dir_.File("hxarea2.dat");
  std::string out, err;
  ASSERT_EQ(Run("-o " + dir_.path() + " " + table, &out, &err), 0) << err;
  EXPECT_NE(out.find("2 ranges"), std::string::npos) << out;

  IpLocationDb primary;
  AreaIndexDb secondary;
  ASSERT_TRUE(LoadIpLocationDb(primary_path, &primary));
  ASSERT_TRUE(LoadAreaIndexDb(secondary_path, &secondary));
  platform::Mutex lock;
  // The table is UTF-8 and the lookup answers in GBK, with the words joined without spaces and the
  // repeated one given once.
  EXPECT_EQ(LookupIpLocation(primary, secondary, lock, "1.0.2.3"),
            IPT_CHINA_GBK IPT_FUJIAN_GBK IPT_TELECOM_GBK);
  // The port after the address is ignored.
  EXPECT_EQ(LookupIpLocation(primary, secondary, lock, "8.8.8.8:53"), IPT_USA_GBK);
  EXPECT_EQ(LookupIpLocation(primary, secondary, lock, "9.9.9.9"), "");
  // The secondary file alone knows the same ranges.
  EXPECT_EQ(LookupIpLocation(IpLocationDb(), secondary, lock, "1.0.2.3"),
            IPT_CHINA_GBK IPT_FUJIAN_GBK IPT_TELECOM_GBK);

  // --lookup prints what the module would show, in UTF-8.
  ASSERT_EQ(Run("-o " + dir_.path() + " --lookup 1.0.2.3 9.9.9.9", &out, &err), 0) << err;
  // An address without a location still gets its line, with nothing after the tab.
  EXPECT_EQ(out, "1.0.2.3\t" IPT_CHINA_U8 IPT_FUJIAN_U8 IPT_TELECOM_U8 "\n9.9.9.9\t\n");
}

TEST_F(IpdbBuildProgram, RefusesBadTablesAndLeavesFilesAlone) {
  const std::string table = dir_.File("bad.txt");
  WriteBytes(table, "1.0.0.0\t1.0.0.9\ta\n1.0.0.5\t1.0.0.6\tb\n");
  const std::string primary_path = dir_.File("hxip.dat");
  dir_.File("hxarea2.dat");
  // Known content at the output path, to show below that a refused table does not replace an
  // existing file.
  WriteBytes(primary_path, "old");
  std::string out, err;
  EXPECT_EQ(Run("-o " + dir_.path() + " " + table, &out, &err), 1);
  EXPECT_NE(err.find("line 2: range 1.0.0.5-1.0.0.6 overlaps line 1"), std::string::npos) << err;
  EXPECT_EQ(ReadAll(primary_path), "old");

  // Status 2 is for a wrong command line, 1 for a table that cannot be read or is refused.
  EXPECT_EQ(Run("--bogus", &out, &err), 2);
  EXPECT_EQ(Run("-o " + dir_.path() + " " + dir_.path() + "/missing.txt", &out, &err), 1);
  EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
}

TEST_F(IpdbBuildProgram, HelpDocumentsTheTable) {
  std::string out, err;
  ASSERT_EQ(Run("--help", &out, &err), 0);
  EXPECT_NE(out.find("first_ip<TAB>last_ip<TAB>location words"), std::string::npos);
  EXPECT_NE(out.find("hxip.dat"), std::string::npos);
  EXPECT_NE(out.find("hxarea2.dat"), std::string::npos);
}

TEST_F(IpdbBuildProgram, ReadsStandardInput) {
  const std::string primary_path = dir_.File("hxip.dat");
  dir_.File("hxarea2.dat");
  std::string out, err;
  // "-" reads the table from standard input. An empty table is no error and still produces a file
  // that loads.
  ASSERT_EQ(Run("-o " + dir_.path() + " - < /dev/null", &out, &err), 0) << err;
  IpLocationDb primary;
  ASSERT_TRUE(LoadIpLocationDb(primary_path, &primary));
  // Just the header: no records and no texts.
  EXPECT_EQ(primary.block().size(), 8u);  // count 0
}

}  // namespace
