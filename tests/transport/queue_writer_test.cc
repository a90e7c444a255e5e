// The writing side: placement rules (CQueueWriter in a child process, the
// reader here) and the queue-writer tool.
#include "transport/queue_writer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/queue_test_env.h"
#include "transport/message_queue_smart.h"
#include "transport/queue_catalogue.h"

extern char** environ;

using namespace transport_test;
using transport::AppendResult;

namespace {

constexpr uint64_t kSmallBlock = 4096;
constexpr uint32_t kDataWords = (kSmallBlock - 32) / 4;  // 1016

std::vector<std::string> TakeAll(message_queue_smart& queue) {
  std::vector<std::string> out;
  std::string record;
  while (queue.take(&record)) out.push_back(record);
  return out;
}

// Appends in a child; returns the results as letters (o ok, f full, t too
// large, d damaged, x other).
std::string AppendInChild(const std::string& name, const std::vector<std::string>& records) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe";
  int rc = RunInChild([&] {
    transport::CQueueWriter writer;
    std::string error;
    if (!writer.Open(name, kSmallBlock, RunLogDir(), &error)) return 1;
    for (const std::string& record : records) {
      AppendResult result = writer.Append(record);
      char letter = result == AppendResult::kOk         ? 'o'
                    : result == AppendResult::kFull     ? 'f'
                    : result == AppendResult::kTooLarge ? 't'
                    : result == AppendResult::kDamaged  ? 'd'
                                                        : 'x';
      if (::write(pipe_fds[1], &letter, 1) != 1) return 2;
    }
    writer.Signal();
    return 0;
  });
  ::close(pipe_fds[1]);
  std::string letters;
  char letter;
  while (::read(pipe_fds[0], &letter, 1) == 1) letters += letter;
  ::close(pipe_fds[0]);
  return rc == 0 ? letters : "child failed";
}

std::string Record(char fill, size_t length) { return std::string(length, fill); }

TEST(QueueWriter, PlacementRules) {
  ScopedQueueName name("placement");
  message_queue_smart queue;
  ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
  RawBlock raw(name);
  const size_t k1000 = 1000;  // 251 words each; four fit in 1016 words

  // Appended one after another from word 0.
  ASSERT_EQ(AppendInChild(name, {Record('a', k1000), Record('b', k1000), Record('c', k1000)}),
            "ooo");
  EXPECT_EQ(raw.word(32), k1000);
  EXPECT_EQ(raw.word(32 + 251 * 4), k1000);
  std::string record;
  ASSERT_TRUE(queue.take(&record));
  ASSERT_TRUE(queue.take(&record));
  EXPECT_EQ(raw.read_pos(), 502u);

  // Room at the end: after the waiting record (words 502..753).
  ASSERT_EQ(AppendInChild(name, {Record('d', k1000)}), "o");
  EXPECT_EQ(raw.read_pos(), 502u);
  // No room at the end: the waiting records move to the start.
  ASSERT_EQ(AppendInChild(name, {Record('e', k1000)}), "o");
  EXPECT_EQ(raw.read_pos(), 0u);
  EXPECT_EQ(raw.count(), 3u);
  // Full now (three waiting, a fourth fits, a fifth does not).
  ASSERT_EQ(AppendInChild(name, {Record('f', k1000), Record('g', k1000)}), "of");
  EXPECT_EQ(TakeAll(queue), (std::vector<std::string>{Record('c', k1000), Record('d', k1000),
                                                      Record('e', k1000), Record('f', k1000)}));

  // An empty queue starts again at word 0.
  EXPECT_EQ(raw.read_pos(), 1004u);
  ASSERT_EQ(AppendInChild(name, {"x"}), "o");
  EXPECT_EQ(raw.read_pos(), 0u);
  EXPECT_EQ(raw.word(32), 1u);
  EXPECT_EQ(TakeAll(queue), std::vector<std::string>{"x"});

  // Exactly the whole data area fits; one byte more never does.
  const size_t whole = kDataWords * 4 - 4;
  ASSERT_EQ(AppendInChild(name, {Record('w', whole + 1), Record('w', whole)}), "to");
  EXPECT_EQ(TakeAll(queue), std::vector<std::string>{Record('w', whole)});
}

TEST(QueueWriter, DamagedHeaderIsLeftForTheReader) {
  ScopedQueueName name("wdamage");
  ASSERT_EQ(AppendInChild(name, {"one"}), "o");
  RawBlock raw(name);
  raw.set_word(32, 0xFFFFFFF0u);  // the waiting record's length
  ASSERT_EQ(AppendInChild(name, {"two"}), "d");
  EXPECT_EQ(raw.count(), 1u);
  message_queue_smart queue;
  ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
  EXPECT_TRUE(TakeAll(queue).empty());  // recovered
  ASSERT_EQ(AppendInChild(name, {"three"}), "o");
  EXPECT_EQ(TakeAll(queue), std::vector<std::string>{"three"});
}

// Two writers of one queue and the reader, in turns at random: each writer
// keeps where its last append left the waiting records, and must notice the
// other's records, copies to the start and the reader's takes. Every record
// comes out once, in the order appended. (One process, one thread: the file
// lock never blocks here, and every step runs alone.)
TEST(QueueWriter, WritersInTurnKeepTheOrderAcrossMovesAndTakes) {
  ScopedQueueName name("wturns");
  message_queue_smart queue;
  ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
  transport::CQueueWriter writers[2];
  std::string error;
  for (transport::CQueueWriter& writer : writers)
    ASSERT_TRUE(writer.Open(name, kSmallBlock, RunLogDir(), &error)) << error;
  std::srand(7);
  std::vector<std::string> appended, taken;
  std::string record;
  for (int step = 0; step < 20000; ++step) {
    const int what = std::rand() % 5;
    if (what < 3) {
      const std::string body =
          std::to_string(appended.size()) + ":" + std::string(std::rand() % 300, 'p');
      if (writers[what % 2].Append(body) == AppendResult::kOk) appended.push_back(body);
    } else if (queue.take(&record)) {
      taken.push_back(record);
    }
  }
  while (queue.take(&record)) taken.push_back(record);
  EXPECT_GT(appended.size(), 5000u);
  EXPECT_EQ(taken, appended);
}

// The queue-writer tool.
struct ToolRun {
  int status = -1;
  std::string err;
};

std::string ToolPath() {
  return std::string(FILTER_LOG_BINARY_DIR) + "/tools/queue_writer/queue-writer";
}

// Starts the tool with `args`, the file `in_path` on its standard input and
// its standard error into `err_path`; the child's pid, or -1.
pid_t SpawnTool(const std::vector<std::string>& args, const std::string& in_path,
                const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> all = {ToolPath()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, ToolPath().c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs the tool with `args`, `input` on its standard input; waits for it.
ToolRun RunTool(const std::vector<std::string>& args, const std::string& input) {
  ToolRun run;
  const std::string in_path = TempRoot() + "/tool_in_" + std::to_string(::getpid());
  const std::string err_path = TempRoot() + "/tool_err_" + std::to_string(::getpid());
  std::ofstream(in_path, std::ios::binary) << input;
  const pid_t pid = SpawnTool(args, in_path, err_path);
  if (pid > 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  std::ifstream err(err_path);
  run.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  return run;
}

class QueueWriterTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access(ToolPath().c_str(), X_OK), 0) << "build the queue-writer target first";
  }
  std::vector<std::string> Args(const std::string& name, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--block-size", "4096", "--lock-dir", RunLogDir(),
                                     "--any-name"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(name);
    return args;
  }
};

TEST_F(QueueWriterTool, LinesFromStandardInput) {
  ScopedQueueName name("toollines");
  ToolRun run = RunTool(Args(name), "first\n{\"b\":2}\n\nlast");
  ASSERT_EQ(run.status, 0) << run.err;
  message_queue_smart queue;
  ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
  EXPECT_EQ(TakeAll(queue), (std::vector<std::string>{"first", "{\"b\":2}", "last"}));
}

TEST_F(QueueWriterTool, OneRecordPerFile) {
  ScopedQueueName name("toolfiles");
  const std::string one = TempRoot() + "/one_" + name.name();
  const std::string two = TempRoot() + "/two_" + name.name();
  std::ofstream(one, std::ios::binary) << "line 1\nline 2\n";
  std::ofstream(two, std::ios::binary) << std::string("\0bin\xff", 5);
  ToolRun run = RunTool(Args(name, {"--per-file"}), "");
  ASSERT_EQ(run.status, 0) << run.err;  // empty standard input: one empty record
  std::vector<std::string> args = Args(name, {"--per-file"});
  args.push_back(one);
  args.push_back(two);
  run = RunTool(args, "");
  ASSERT_EQ(run.status, 0) << run.err;
  message_queue_smart queue;
  ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
  EXPECT_EQ(TakeAll(queue),
            (std::vector<std::string>{"", "line 1\nline 2\n", std::string("\0bin\xff", 5)}));
}

TEST_F(QueueWriterTool, RefusesWhatCannotFit) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> options;
    const char* message;
    size_t written;
  };
  const std::string line(1000, 'l');
  const Case cases[] = {
      {"queue full",
       line + "\n" + line + "\n" + line + "\n" + line + "\n" + line + "\n",
       {},
       "record 5 (1000 bytes) not written",
       4},
      {"record too large", std::string(5000, 'x'), {"--per-file"}, "larger than the queue", 0},
      {"too large even when waiting",
       std::string(5000, 'x'),
       {"--per-file", "--wait"},
       "larger than the queue",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedQueueName name("toolfull");
    ToolRun run = RunTool(Args(name, c.options), c.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    message_queue_smart queue;
    ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
    EXPECT_EQ(TakeAll(queue).size(), c.written);
  }
}

TEST_F(QueueWriterTool, WaitsWhileFullAndDeliversEverythingInOrder) {
  ScopedQueueName name("toolwait");
  message_queue_smart queue;
  ASSERT_TRUE(queue.open(name, kSmallBlock, RunLogDir()));
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    expected.push_back(std::to_string(i) + ":" + std::string(600 + 37 * (i % 7), 'a' + i % 26));
    input += expected.back() + "\n";
  }
  // The tool runs in the background; this process drains the queue.
  ToolRun run;
  std::thread tool([&] { run = RunTool(Args(name, {"--wait"}), input); });
  std::vector<std::string> received;
  ASSERT_TRUE(WaitFor(
      [&] {
        std::string record;
        while (queue.take(&record)) received.push_back(record);
        return received.size() >= expected.size();
      },
      30));
  tool.join();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(received, expected);
}

TEST_F(QueueWriterTool, UsageErrorsAndFailures) {
  ScopedQueueName name("toolmissing");
  std::vector<std::string> missing_file = Args(name);
  missing_file.push_back("/nonexistent/records.txt");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{}, 2, "queue is required"},
      {{"--repeat", "many", "web"}, 2, "--repeat"},
      {{"--bogus", "web"}, 2, "--bogus"},
      // A mistyped name would make a queue that nobody reads.
      {{"--lock-dir", RunLogDir(), name}, 2, "is none of the module's queues"},
      {missing_file, 1, "cannot read /nonexistent/records.txt"},
  };
  for (const Case& c : cases) {
    ToolRun run = RunTool(c.args, "");
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// A writer killed at any instant, also while it moves the waiting records to
// the start of the block, leaves every record it completed intact and once:
// the real tool writes numbered 4 KiB records into a 10 MiB block, which it
// keeps full while this process drains slowly (so that it often moves up to
// ten mebibytes of records), and is killed at a random instant; the next
// round goes on from the last record received. Every record received must be
// the next number, whole. (The writer that moved with one overlapping
// memmove failed this within 60 rounds.)
TEST_F(QueueWriterTool, KilledAtRandomInstantsLosesAndRepeatsNothing) {
  constexpr int kRounds = 40;
  constexpr int kRecordsPerRound = 3000;
  constexpr uint64_t kBlock = transport::kWebQueueBlockSize;
  ScopedQueueName name("toolkill");
  message_queue_smart queue;
  ASSERT_TRUE(queue.open(name, kBlock, RunLogDir()));
  const auto body = [](long number) {
    char head[16];
    std::snprintf(head, sizeof head, "%09ld:", number);
    return std::string(head) +
           std::string(4000 + number % 97, static_cast<char>('a' + number % 26));
  };
  const std::string in_path = TempRoot() + "/kill_in_" + name.name();
  const std::string err_path = TempRoot() + "/kill_err_" + name.name();
  const unsigned seed = static_cast<unsigned>(::getpid());
  std::srand(seed);
  long next = 0;  // the number every received record must carry
  std::string record;
  const auto take_checked = [&]() {
    if (HasFailure() || !queue.take(&record)) return false;
    EXPECT_EQ(record, body(next)) << "seed " << seed << ": record " << next
                                  << " lost, repeated or damaged; got " << record.substr(0, 10);
    ++next;
    return true;
  };
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    {
      std::ofstream in(in_path, std::ios::binary | std::ios::trunc);
      for (long i = next; i < next + kRecordsPerRound; ++i) in << body(i) << "\n";
    }
    const pid_t pid = SpawnTool(Args(name, {"--wait"}), in_path, err_path);
    ASSERT_GT(pid, 0);
    // Once the writer writes, drain slowly for a random time, then kill it
    // wherever it is.
    ASSERT_TRUE(WaitFor([&] { return queue.count() > 0; }, 30)) << "the writer wrote nothing";
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(std::rand() % 30000);
    while (std::chrono::steady_clock::now() < until) {
      take_checked();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The round's records do not fit the block, and the drain above takes
    // at most 150 of them: the writer is still writing when it is killed,
    // on any machine.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    while (take_checked()) {
    }
  }
  std::printf("%d rounds, %ld records received\n", kRounds, next);
}

}  // namespace
