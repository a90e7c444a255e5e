// The collection database's run-log file reaching its 10 MiB limit while
// three threads write: the file starts anew, never holds a torn or mixed
// line, never grows past the limit by more than one line, and keeps every
// line written after the restart.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frame/config_values.h"
#include "tests/faults/fault_env.h"

using namespace faults_test;

namespace {

TEST(RunLogLimit, ThreeWritersAcrossTheLimit) {
  constexpr int kThreads = 3;
  constexpr int kLines = 40000;  // ~100 bytes each: 12 MB in all, one restart at least
  const std::string path = TempRoot() + "/dccdbrun2.log";
  const std::string filler(64, '.');
  std::vector<long long> largest(kThreads, 0);
  {
    CRunLogFile log;
    ASSERT_TRUE(log.Open(path));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < kLines; ++n) {
          log.Write("T%d L%06d %s", t, n, filler.c_str());
          if (n % 1000 == 0) {
            struct stat st;
            if (stat(path.c_str(), &st) == 0 && st.st_size > largest[t]) largest[t] = st.st_size;
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
  }

  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in);
  std::string line;
  std::map<int, std::vector<int>> seen;  // thread -> line numbers in file order
  size_t bytes = 0;
  while (std::getline(in, line)) {
    bytes += line.size() + 1;
    // "YYYY/MM/DD HH:MM:SS" + four spaces + "T<t> L<nnnnnn> " + filler
    ASSERT_EQ(line.size(), 19u + 4 + 11 + filler.size()) << "torn or mixed line: " << line;
    ASSERT_EQ(line.substr(19, 4), "    ");
    ASSERT_EQ(line[23], 'T');
    const int t = line[24] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(line.substr(25, 2), " L");
    seen[t].push_back(std::stoi(line.substr(27, 6)));
    ASSERT_EQ(line.substr(34), filler);
  }
  const size_t line_bytes = 19 + 4 + 11 + filler.size() + 1;
  EXPECT_LT(bytes, static_cast<size_t>(CRunLogFile::kLimitBytes))
      << "the file was not started anew";
  EXPECT_FALSE(seen.empty()) << "nothing kept after the restart";
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_LT(largest[t], CRunLogFile::kLimitBytes + static_cast<long long>(line_bytes));
    // Each thread's lines since the restart, all of them, in order, up to its
    // last. A thread the scheduler let finish before the restart has none.
    const std::vector<int>& numbers = seen[t];
    if (numbers.empty()) continue;
    EXPECT_EQ(numbers.back(), kLines - 1) << "thread " << t;
    for (size_t i = 1; i < numbers.size(); ++i)
      ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "thread " << t << " lost or repeated a line";
  }
}

}  // namespace
