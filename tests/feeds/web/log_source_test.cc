// A followed log into a queue: sampling, bad and overlong lines counted, a
// full queue waited out with the record kept, positions saved per batch and
// continued after a restart, nothing saved when the feed stops mid-batch.
// Real files, follower and state directory; the queue is a scripted stand-in
// (the sink on a real queue block is tested with the sink).
#include "feeds/web/log_source.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using webfeed::Conversion;
using webfeed::LogSource;

// Accepts records, or answers "full" while `full_answers` lasts.
class ScriptedQueue : public feeds::IRecordQueue {
 public:
  transport::AppendResult Append(const std::string& record) override {
    if (full_answers > 0) {
      --full_answers;
      return transport::AppendResult::kFull;
    }
    records.push_back(record);
    return transport::AppendResult::kOk;
  }
  void Signal() override {}
  int full_answers = 0;
  std::vector<std::string> records;
};

class ScriptedPause : public feeds::IPause {
 public:
  bool Pause(std::chrono::milliseconds) override {
    ++pauses;
    return !stopping;
  }
  int pauses = 0;
  bool stopping = false;
};

// "r:X" makes the record X, "-" no record, anything else is bad.
Conversion Convert(const std::string& line, std::string* record) {
  if (line == "-") return Conversion::kNone;
  if (line.rfind("r:", 0) != 0) return Conversion::kBad;
  *record = line.substr(2);
  return Conversion::kRecord;
}

std::string MakeTempDir() {
  char pattern[] = "/tmp/web-feed-source-XXXXXX";
  EXPECT_NE(mkdtemp(pattern), nullptr);
  return pattern;
}

class LogSourceTest : public ::testing::Test {
 protected:
  ~LogSourceTest() override { fs::remove_all(dir_); }

  void Append(const std::string& text) {
    std::ofstream(log_, std::ios::app | std::ios::binary) << text;
  }

  // A fresh source over the same log and state, as after a restart.
  std::unique_ptr<LogSource> Start(uint64_t sample = 1, size_t max_batch_bytes = 1 << 20) {
    LogSource::Settings settings;
    settings.max_batch_bytes = max_batch_bytes;
    settings.label = "test log";
    settings.path = log_;
    settings.max_line_bytes = 64;
    settings.sample = sample;
    std::string error;
    EXPECT_TRUE(state_.Prepare(&error)) << error;
    auto source = std::make_unique<LogSource>(
        settings, Convert, &sink_, &state_,
        [this](const std::string& key, const std::string&) { reports_.push_back(key); });
    source->Restore();
    return source;
  }

  // Steps until nothing is new; false when the source stopped.
  bool Drain(LogSource& source) {
    bool stopped = false;
    while (source.Step(&stopped) > 0 && !stopped) {
    }
    return !stopped;
  }

  // Declared first: the state directory below is made from it.
  const std::string dir_ = MakeTempDir();
  const std::string log_ = dir_ + "/access.log";
  ScriptedQueue queue_;
  ScriptedPause pause_;
  std::vector<std::string> reports_;
  feeds::RecordSink sink_{&queue_, &pause_, [](const std::string&, const std::string&) {}};
  feeds::StateDirectory state_{dir_ + "/state"};
};

TEST_F(LogSourceTest, SamplesRecordsAndCountsBadLines) {
  Append("r:1\nr:2\n-\nbad\nr:3\nr:4\n" + std::string(100, 'x') + "\nr:5\nr:6\nr:7\n");
  auto source = Start(3);
  ASSERT_TRUE(Drain(*source));
  // One record in three, counted over the records only (not the other lines).
  EXPECT_EQ(queue_.records, (std::vector<std::string>{"1", "4", "7"}));
  EXPECT_EQ(source->counters().records, 7u);
  EXPECT_EQ(source->counters().written, 3u);
  EXPECT_EQ(source->counters().bad, 2u);  // "bad" and the overlong line
  EXPECT_EQ(reports_, (std::vector<std::string>{"bad", "overlong"}));
}

// A line longer than a whole batch: reading to the end goes on past it.
TEST_F(LogSourceTest, ReadsToTheEndPastALineLongerThanABatch) {
  Append("r:1\n" + std::string(1000, 'x') + "\nr:2\n" + std::string(300, 'y') + "\nr:3\n");
  auto source = Start(1, 128);
  ASSERT_TRUE(Drain(*source));
  EXPECT_EQ(queue_.records, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(source->counters().overlong, 2u);
  EXPECT_EQ(source->counters().bad, 2u);
  // The position is past them: a restart reads nothing again.
  ASSERT_TRUE(Drain(*Start(1, 128)));
  EXPECT_EQ(queue_.records.size(), 3u);
}

TEST_F(LogSourceTest, FullQueueIsWaitedOutWithTheRecordKept) {
  Append("r:1\nr:2\nr:3\n");
  queue_.full_answers = 4;
  auto source = Start();
  ASSERT_TRUE(Drain(*source));
  EXPECT_EQ(queue_.records, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(pause_.pauses, 4);
}

TEST_F(LogSourceTest, RestartContinuesAfterTheSavedPosition) {
  Append("r:1\nr:2\n");
  ASSERT_TRUE(Drain(*Start()));
  Append("r:3\n");
  ASSERT_TRUE(Drain(*Start()));
  EXPECT_EQ(queue_.records, (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(LogSourceTest, StopWhileWaitingSavesNothing) {
  Append("r:1\nr:2\n");
  queue_.full_answers = 1;
  pause_.stopping = true;
  EXPECT_FALSE(Drain(*Start()));
  EXPECT_TRUE(queue_.records.empty());
  // The next start writes both.
  pause_.stopping = false;
  ASSERT_TRUE(Drain(*Start()));
  EXPECT_EQ(queue_.records, (std::vector<std::string>{"1", "2"}));
}

TEST_F(LogSourceTest, DamagedPositionIsReportedAndTheFileReadAnew) {
  Append("r:1\n");
  std::string error;
  ASSERT_TRUE(state_.Prepare(&error));
  ASSERT_TRUE(state_.Save(feeds::StateDirectory::NameForPath(log_), "garbage", &error));
  ASSERT_TRUE(Drain(*Start()));
  EXPECT_EQ(queue_.records, (std::vector<std::string>{"1"}));
  EXPECT_EQ(reports_, (std::vector<std::string>{"position"}));
}

}  // namespace
