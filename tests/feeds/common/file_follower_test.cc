// The follower on real files: appends, rotation by rename, copytruncate, a
// file that appears later, restarts from a saved position (also across a
// rotation or a truncation that happened while no follower ran).
#include "feeds/common/file_follower.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using feeds::FileFollower;
using feeds::FilePosition;
using Lines = std::vector<std::string>;

// Drives feeds::FileFollower over real files in a fresh temporary directory for each test. A test
// plays the log writer through Append, Truncate and renames, drains the follower with Poll between
// those changes, and compares the lines, position() and counters() with what it expects. Restarts
// are played by carrying one follower's position, in its text form, into a second follower. The
// last test checks that text form alone, without any file.
class FileFollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array; the result
    // is copied into dir_ because the array ends with SetUp.
    char pattern[] = "/tmp/file_follower_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Only the name is set here. No file exists until a test appends to it, which the test of a
    // file that appears later relies on.
    log_ = dir_ + "/auth.log";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static void Append(const std::string& path, const std::string& text) {
    // The temporary stream creates a missing file and is closed at the end of the statement, so
    // the text has reached the file before the next poll. The path is opened anew each time: after
    // a rename, appending to log_ starts a new file.
    std::ofstream(path, std::ios::app | std::ios::binary) << text;
  }
  static uint64_t Inode(const std::string& path) {
    struct stat st;
    // 0 stands for a missing file, the same value position().inode has while the follower has
    // found none.
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Empties the file in place and keeps its inode, which is what separates a copytruncate from a
  // rotation by rename.
  static void Truncate(const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }
  static Lines Poll(FileFollower& follower) {
    Lines lines;
    // One call may stop at its batch budget, so polling goes on until a call hands out no line.
    while (follower.Poll([&](std::string_view line) { lines.emplace_back(line); }) > 0) {
    }
    return lines;
  }

  std::string dir_, log_;
};

TEST_F(FileFollowerTest, HandsOutCompleteLinesAndHoldsTheLineInProgress) {
  Append(log_, "one\ntwo\nthr");
  FileFollower follower(log_, {});
  EXPECT_EQ(Poll(follower), (Lines{"one", "two"}));
  EXPECT_EQ(follower.position().offset, 8u);  // after "two\n", not after "thr"
  Append(log_, "ee\n\nfour\n");
  // The held "thr" is completed by "ee", and the blank line counts as a line of its own.
  EXPECT_EQ(Poll(follower), (Lines{"three", "", "four"}));
  EXPECT_EQ(Poll(follower), Lines{});
  // With no line in progress the offset meets the file size: 11 + 9 = 20 bytes.
  EXPECT_EQ(follower.position().offset, fs::file_size(log_));
}

TEST_F(FileFollowerTest, RotationByRenameReadsTheOldFileToItsEndFirst) {
  Append(log_, "a\n");
  FileFollower follower(log_, {});
  EXPECT_EQ(Poll(follower), Lines{"a"});
  fs::rename(log_, log_ + ".1");
  Append(log_ + ".1", "b\nlast-without-feed");  // the writer still had the old file open
  EXPECT_EQ(Poll(follower), Lines{"b"});        // no new file yet: keep the old one
  Append(log_, "c\n");
  // The unterminated line comes out only now: a new file under the log's name means that the old
  // one is finished, so its rest counts as a whole line, ahead of the new file's lines.
  EXPECT_EQ(Poll(follower), (Lines{"last-without-feed", "c"}));
  EXPECT_EQ(follower.counters().rotations, 1u);
  EXPECT_EQ(follower.position().inode, Inode(log_));
  EXPECT_EQ(follower.position().offset, 2u);
}

TEST_F(FileFollowerTest, CopyTruncateIsReadAgainFromTheStart) {
  struct Case {
    const char* name;
    std::string before, after;  // content before the truncation, written after it
  };
  // In the first case the saved offset is 23 and the new file has 4 bytes, so the size gives the
  // truncation away. In the second the offset is 4 and the file already has 35 bytes.
  const Case cases[] = {
      {"shorter", "first line\nsecond line\n", "new\n"},
      // Rewritten past the old offset before the next poll: the size alone
      // cannot tell, the changed first bytes do.
      {"rewritten longer", "old\n", "rewritten line, longer than before\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a new file and a new follower, so the counters below start from zero.
    fs::remove(log_);
    Append(log_, c.before);
    FileFollower follower(log_, {});
    Poll(follower);
    Truncate(log_);
    Append(log_, c.after);
    Lines expected{c.after.substr(0, c.after.size() - 1)};
    EXPECT_EQ(Poll(follower), expected);
    EXPECT_EQ(follower.counters().truncations, 1u);
    EXPECT_EQ(follower.counters().rotations, 0u);
  }
}

TEST_F(FileFollowerTest, AFileThatAppearsLaterIsReadFromItsStart) {
  FileFollower::Options options;
  options.start_at_end = true;  // applies only to a file present at the start
  FileFollower follower(log_, options);
  EXPECT_EQ(Poll(follower), Lines{});
  EXPECT_EQ(follower.position().inode, 0u);
  Append(log_, "early\nlines\n");
  EXPECT_EQ(Poll(follower), (Lines{"early", "lines"}));
  // Deleted, then created again: the new file from its start too.
  fs::remove(log_);
  EXPECT_EQ(Poll(follower), Lines{});
  Append(log_, "again\n");
  EXPECT_EQ(Poll(follower), Lines{"again"});
}

TEST_F(FileFollowerTest, StartAtEndSkipsWhatIsThereAndTheRestOfItsLastLine) {
  Append(log_, "old\nold, in prog");
  FileFollower::Options options;
  options.start_at_end = true;
  FileFollower follower(log_, options);
  EXPECT_EQ(Poll(follower), Lines{});
  // The starting point lies inside "old, in prog". Without skipping to the next line feed, "ress"
  // would come out as a line.
  Append(log_, "ress\nnew\n");
  EXPECT_EQ(Poll(follower), Lines{"new"});
}

TEST_F(FileFollowerTest, OverlongLinesAreSkippedWholeAndCounted) {
  FileFollower::Options options;
  options.max_line_bytes = 10;
  Append(log_, "short\n" + std::string(25, 'x') + "\nafter\n0123456789\n");
  FileFollower follower(log_, options);
  // The limit is inclusive: the line of exactly 10 bytes passes, the one of 25 is dropped without
  // any piece of it appearing.
  EXPECT_EQ(Poll(follower), (Lines{"short", "after", "0123456789"}));
  EXPECT_EQ(follower.counters().overlong_lines, 1u);
}

TEST_F(FileFollowerTest, ABatchStopsAtItsByteBudgetAndTheNextGoesOn) {
  FileFollower::Options options;
  // Each line takes 3 bytes with its feed, so a budget of 4 covers one line and a part of the
  // next. The offset must then be 3, not 4, or the second line would lose its first byte.
  options.max_batch_bytes = 4;
  Append(log_, "aa\nbb\ncc\n");
  FileFollower follower(log_, options);
  Lines lines;
  auto collect = [&](std::string_view line) { lines.emplace_back(line); };
  EXPECT_EQ(follower.Poll(collect), 1u);
  EXPECT_EQ(follower.position().offset, 3u);
  while (follower.Poll(collect) > 0) {
  }
  EXPECT_EQ(lines, (Lines{"aa", "bb", "cc"}));
}

// A restart: the first follower's saved position, given to a second one,
// continues exactly after the last line handed out, whatever happened to the
// file while no follower ran.
TEST_F(FileFollowerTest, RestartFromTheSavedPositionNeitherRepeatsNorSkips) {
  struct Case {
    const char* name;
    // A plain function pointer: the lambdas below cannot capture, so the log's path is passed in.
    void (*while_down)(const std::string& log);
    Lines expected;
  };
  const Case cases[] = {
      {"appended", [](const std::string& log) { Append(log, "c\n"); }, {"part-c"}},
      {"rotated by rename",
       [](const std::string& log) {
         // The saved position must lead to the old file under its new name, so that "part-c" is
         // finished before "d" is read.
         fs::rename(log, log + ".1");
         Append(log + ".1", "c\n");
         Append(log, "d\n");
       },
       {"part-c", "d"}},
      {"truncated",
       [](const std::string& log) {
         // "new\n" is 4 bytes, exactly the saved offset, and the inode is unchanged. Neither shows
         // the truncation; the first bytes kept in the position do.
         Truncate(log);
         Append(log, "new\n");
       },
       {"new"}},
      {"replaced, old file deleted",
       [](const std::string& log) {
         fs::remove(log);
         Append(log, "fresh file\n");
       },
       {"fresh file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the renamed log of an earlier case as well, which could otherwise be met as a rotated
    // file.
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    // The position saved after "a" and "b" is 4. "part-" was never handed out, so the second
    // follower has to read it again from its first byte.
    Append(log_, "a\nb\npart-");
    FilePosition saved;
    {
      // The inner scope ends the first follower before the file changes, so nothing but the saved
      // text links the two.
      FileFollower first(log_, {});
      EXPECT_EQ(Poll(first), (Lines{"a", "b"}));
      ASSERT_TRUE(feeds::ParsePosition(feeds::FormatPosition(first.position()), &saved));
    }
    c.while_down(log_);
    FileFollower second(log_, {});
    second.Restore(saved);
    EXPECT_EQ(Poll(second), c.expected);
  }
}

TEST(FilePositionTest, ParsesOnlyWhatFormatMakes) {
  FilePosition position;
  position.device = 2049;
  // Larger than 32 bits can hold, so a narrowed inode would not survive the round trip.
  position.inode = 123456789012ull;
  position.offset = 77;
  // The length is given because the head is raw bytes, here with a control byte and one outside
  // ASCII: 7 + 2 = 9.
  position.head = std::string("Dec 23 \x01\xff", 9);
  FilePosition parsed;
  ASSERT_TRUE(feeds::ParsePosition(feeds::FormatPosition(position), &parsed));
  EXPECT_EQ(parsed.device, position.device);
  EXPECT_EQ(parsed.inode, position.inode);
  EXPECT_EQ(parsed.offset, position.offset);
  EXPECT_EQ(parsed.head, position.head);

  // Among these are a missing final feed, a zero inode, a negative number, a digit that is not
  // hexadecimal, half a byte, and text before or after the record.
  for (const char* bad : {"", "\n", "1 2\n", "1 2 3", "1 0 3 \n", "-1 2 3 \n", "1 2 3 4g\n",
                          "1 2 3 abc\n", "1 2 3 ab\nextra", " 1 2 3 \n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(feeds::ParsePosition(bad, &parsed));
    // parsed still held the inode of the successful parse above, so this also shows that a failed
    // parse clears its output.
    EXPECT_EQ(parsed.inode, 0u);
  }
  // Two hexadecimal digits make one byte, so this head is well formed but one byte over the limit.
  std::string too_long_head = "1 2 3 " + std::string(2 * (feeds::kHeadBytes + 1), 'a') + "\n";
  EXPECT_FALSE(feeds::ParsePosition(too_long_head, &parsed));
}

// Wait returns when the file may hold something new: an append, a rotation
// (a new file under the name), a file that appears. A waiter that misses the
// change would still return after the safety poll, so the lines must also
// come; the deadline is one only a hang reaches.
TEST_F(FileFollowerTest, WaitReturnsOnceTheLogChanges) {
  const struct {
    const char* what;
    std::function<void(const std::string& log)> change;
  } cases[] = {
      {"append", [](const std::string& log) { Append(log, "appended\n"); }},
      {"rotation",
       [](const std::string& log) {
         ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
         Append(log, "appended\n");
       }},
      {"removed, then created again",
       [](const std::string& log) {
         ASSERT_EQ(::unlink(log.c_str()), 0);
         Append(log, "appended\n");
       }},
  };
  for (const auto& c : cases) {
    fs::remove(log_ + ".1");
    fs::remove(log_);
    Append(log_, "first\n");
    FileFollower follower(log_, FileFollower::Options());
    ASSERT_EQ(Poll(follower), Lines{"first"}) << c.what;
    std::promise<Lines> arrived;
    std::thread waiter([&] {
      Lines lines;
      while (lines.empty()) {
        follower.Wait(std::chrono::hours(1));
        lines = Poll(follower);
      }
      arrived.set_value(lines);
    });
    c.change(log_);
    std::future<Lines> lines = arrived.get_future();
    ASSERT_EQ(lines.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.what;
    waiter.join();
    EXPECT_EQ(lines.get(), Lines{"appended"}) << c.what;
  }
}

}  // namespace
