/*
 * Floods a queue from a forked process with records whose content follows from their sequence
 * number, so a reader can check each one without a stored copy. The child reports over a pipe: one
 * 'F' when the queue is first full, then the number of full results as text before it exits.
 * WaitUntilFull consumes that first byte, so it belongs before Finish, which reaps the child and
 * reads the rest.
 */
#include "tests/faults/fault_env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "transport/queue_writer.h"

namespace faults_test {

std::string FloodRecord(int seq) {
  // Sizes cycle by `seq`: record 7 is "7:" followed by 9000 times 'h', 9002 bytes in all.
  static const size_t kSizes[] = {1000, 9000, 30000, 60000, 4000, 45000};
  std::string record = std::to_string(seq) + ":";
  record.append(kSizes[seq % 6], static_cast<char>('a' + seq % 26));
  return record;
}

long SeqOf(const std::string& record) {
  const size_t colon = record.find(':');
  if (colon == std::string::npos || colon == 0) return -1;
  char* end = nullptr;
  const long seq = std::strtol(record.c_str(), &end, 10);
  if (end != record.c_str() + colon) return -1;
  // Rebuilding the record catches truncated or mixed content, and also a number in another
  // spelling such as "07:".
  return record == FloodRecord(static_cast<int>(seq)) ? seq : -1;
}

FloodWriter::FloodWriter(const std::string& name, uint64_t block_size, const std::string& lock_dir,
                         int count) {
  int fds[2];
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(fds[0]);
    transport::CQueueWriter writer;
    std::string error;
    if (!writer.Open(name, block_size, lock_dir, &error)) _exit(3);
    long fulls = 0;
    for (int seq = 0; seq < count; ++seq) {
      const std::string record = FloodRecord(seq);
      // A full queue repeats the same record after a signal and a short sleep, so no sequence
      // number is skipped.
      while (true) {
        const transport::AppendResult result = writer.Append(record);
        if (result == transport::AppendResult::kOk) break;
        if (result != transport::AppendResult::kFull) _exit(4);
        if (fulls++ == 0 && write(fds[1], "F", 1) != 1) _exit(5);
        writer.Signal();
        usleep(200);
      }
      writer.Signal();
    }
    const std::string tail = std::to_string(fulls) + "\n";
    if (write(fds[1], tail.data(), tail.size()) != static_cast<ssize_t>(tail.size())) _exit(5);
    _exit(0);
  }
  // Without this close the reads in Finish would never see the end of the pipe.
  close(fds[1]);
  fd_ = fds[0];
}

FloodWriter::~FloodWriter() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}

bool FloodWriter::WaitUntilFull() {
  if (pid_ <= 0) return false;
  char c = 0;
  return read(fd_, &c, 1) == 1 && c == 'F';
}

bool FloodWriter::Finish(double seconds, long* fulls) {
  if (pid_ <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (true) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 || std::chrono::steady_clock::now() > deadline)
      return false;  // the destructor kills it
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Once reaped, the pid may be reused, so the destructor must not signal it.
  pid_ = -1;
  std::string text;
  char buffer[64];
  ssize_t n;
  while ((n = read(fd_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  // Skips the 'F' if WaitUntilFull has not taken it: "F12\n" and "12\n" both give 12.
  if (fulls != nullptr)
    *fulls = std::strtol(text.c_str() + (text.size() > 0 && text[0] == 'F'), nullptr, 10);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace faults_test
