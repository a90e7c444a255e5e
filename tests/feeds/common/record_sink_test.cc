// The sink on a real queue block: this process writes, a child process reads
// (fcntl locks do not exclude the threads of one process). A full queue keeps
// the record until the reader made room; a record that can never fit is
// skipped and reported and the next one still goes in; stopping ends a wait.
#include "feeds/common/record_sink.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/queue_test_env.h"
#include "transport/message_queue_smart.h"

namespace {

using namespace transport_test;
using feeds::RecordSink;
using Records = std::vector<std::string>;

constexpr uint64_t kBlock = 32 + 64;  // 16 words: four records of 10 bytes

// Takes every waiting record in a child process and returns them.
Records TakeAllInChild(const std::string& name) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  int rc = RunInChild([&] {
    message_queue_smart queue;
    if (!queue.open(name, kBlock, WindowsTemp())) return 1;
    std::string record;
    while (queue.take(&record)) {
      record += '\n';
      if (::write(fds[1], record.data(), record.size()) != static_cast<ssize_t>(record.size()))
        return 2;
    }
    return 0;
  });
  ::close(fds[1]);
  std::string all;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) all.append(buffer, n);
  ::close(fds[0]);
  if (rc != 0) return {"reader failed " + std::to_string(rc)};
  Records records;
  for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
    records.push_back(all.substr(start, end - start));
  return records;
}

class ScriptedPause : public feeds::IPause {
 public:
  bool Pause(std::chrono::milliseconds duration) override {
    pauses.push_back(duration.count());
    return on_pause ? on_pause() : true;
  }
  std::vector<long> pauses;
  std::function<bool()> on_pause;
};

struct Report {
  std::string key, text;
};

class RecordSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(queue_.Open(name_, kBlock, WindowsTemp(), &error)) << error;
  }
  RecordSink MakeSink() {
    return RecordSink(&queue_, &pause_, [this](const std::string& key, const std::string& text) {
      reports_.push_back({key, text});
    });
  }
  void Fill(RecordSink& sink) {
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(sink.Write("record-" + std::to_string(i) + "xx"), RecordSink::Outcome::kWritten);
  }

  ScopedQueueName name_{"sink"};
  feeds::CQueueWriterTarget queue_;
  ScriptedPause pause_;
  std::vector<Report> reports_;
};

TEST_F(RecordSinkTest, AFullQueueKeepsTheRecordUntilTheReaderMadeRoom) {
  RecordSink sink = MakeSink();
  Fill(sink);
  Records drained;
  int calls = 0;
  pause_.on_pause = [&] {
    if (++calls == 3) drained = TakeAllInChild(name_);  // the reader runs late
    return true;
  };
  EXPECT_EQ(sink.Write("the kept 5"), RecordSink::Outcome::kWritten);
  EXPECT_EQ(drained, (Records{"record-0xx", "record-1xx", "record-2xx", "record-3xx"}));
  EXPECT_EQ(TakeAllInChild(name_), Records{"the kept 5"});
  EXPECT_EQ(pause_.pauses, (std::vector<long>{5, 10, 20}));  // growing pauses
  EXPECT_EQ(sink.counters().written, 5u);
  EXPECT_EQ(sink.counters().retries, 3u);
  EXPECT_EQ(sink.counters().skipped, 0u);
  EXPECT_TRUE(reports_.empty());  // a short wait is no trouble
}

TEST_F(RecordSinkTest, AQueueFullForLongIsReported) {
  RecordSink sink = MakeSink();
  Fill(sink);
  int calls = 0;
  pause_.on_pause = [&] {
    if (++calls == 12) TakeAllInChild(name_);
    return true;
  };
  EXPECT_EQ(sink.Write("late"), RecordSink::Outcome::kWritten);
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_[0].key, "full");
  EXPECT_EQ(pause_.pauses.back(), RecordSink::kLongestPause.count());
}

TEST_F(RecordSinkTest, ARecordThatCanNeverFitIsSkippedCountedAndReported) {
  RecordSink sink = MakeSink();
  EXPECT_EQ(sink.Write(std::string(61, 'x')), RecordSink::Outcome::kSkipped);
  EXPECT_EQ(sink.Write("next"), RecordSink::Outcome::kWritten);
  EXPECT_EQ(TakeAllInChild(name_), Records{"next"});
  EXPECT_EQ(sink.counters().skipped, 1u);
  EXPECT_TRUE(pause_.pauses.empty());
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].key, "too-large");
  EXPECT_NE(reports_[0].text.find("61 bytes"), std::string::npos);
}

TEST_F(RecordSinkTest, StoppingEndsTheWaitWithoutWriting) {
  RecordSink sink = MakeSink();
  Fill(sink);
  pause_.on_pause = [] { return false; };
  EXPECT_EQ(sink.Write("never"), RecordSink::Outcome::kStopped);
  EXPECT_EQ(sink.counters().written, 4u);
  EXPECT_EQ(TakeAllInChild(name_).size(), 4u);
}

TEST(StopFlagPauseTest, ReturnsFalseOnceTheFlagIsSet) {
  std::atomic<bool> stop{false};
  feeds::StopFlagPause pause(&stop);
  EXPECT_TRUE(pause.Pause(std::chrono::milliseconds(1)));
  stop = true;
  EXPECT_FALSE(pause.Pause(std::chrono::hours(1)));  // returns at once
}

}  // namespace
