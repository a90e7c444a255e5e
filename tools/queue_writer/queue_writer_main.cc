// queue-writer: writes records into one of the module's shared-memory queues,
// as the agent's filter modules and login monitor do (see
// transport/queue_writer.h for the placement rules).
//
//   queue-writer [--per-file] [--wait] [--repeat N] [--block-size BYTES]
//                [--lock-dir DIR] QUEUE [FILE...]
//
// QUEUE is web, login, collection or a queue name. Records come from the
// files, or from standard input when no file (or "-") is given: one record per
// line (the line feed removed, empty lines skipped), or with --per-file each
// file whole. Exit status: 0 all written; 1 a record was refused (it cannot
// fit; nothing after it is written); 2 usage, input or queue errors.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "transport/queue_catalogue.h"
#include "transport/queue_writer.h"

namespace {

constexpr int kExitRefused = 1;
constexpr int kExitError = 2;

void Usage() {
  std::fprintf(stderr,
               "usage: queue-writer [--per-file] [--wait] [--repeat N] [--block-size BYTES]\n"
               "                    [--lock-dir DIR] QUEUE [FILE...]\n"
               "  QUEUE         web, login, collection, or a queue name\n"
               "  FILE          record source; none or \"-\": standard input\n"
               "  --per-file    each file is one record (default: one record per line)\n"
               "  --wait        wait while the queue is full instead of refusing the record\n"
               "  --repeat N    write the records N times (load runs)\n"
               "  --block-size  block size for a queue given by name (default 0xA00000)\n"
               "  --lock-dir    directory of the lock file (default: the queue's own)\n");
}

bool ReadSource(const std::string& source, bool per_file, std::vector<std::string>* records) {
  std::string content;
  if (source == "-") {
    content.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream file(source, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "queue-writer: cannot read %s: %s\n", source.c_str(),
                   std::strerror(errno));
      return false;
    }
    content.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  if (per_file) {
    records->push_back(std::move(content));
    return true;
  }
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty()) records->push_back(line);
  }
  return true;
}

bool ParseNumber(const char* text, unsigned long long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text, &end, 0);
  return errno == 0 && end != text && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  bool per_file = false, wait_when_full = false;
  unsigned long long repeat = 1, block_size = 0;
  std::string lock_dir, queue;
  std::vector<std::string> sources;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--per-file") {
      per_file = true;
    } else if (arg == "--wait") {
      wait_when_full = true;
    } else if ((arg == "--repeat" || arg == "--block-size" || arg == "--lock-dir") &&
               i + 1 < argc) {
      const char* value = argv[++i];
      if (arg == "--lock-dir") {
        lock_dir = value;
      } else if (!ParseNumber(value, arg == "--repeat" ? &repeat : &block_size)) {
        std::fprintf(stderr, "queue-writer: %s needs a number, not \"%s\"\n", arg.c_str(), value);
        return kExitError;
      }
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
      std::fprintf(stderr, "queue-writer: unknown option %s\n", arg.c_str());
      Usage();
      return kExitError;
    } else if (queue.empty()) {
      queue = arg;
    } else {
      sources.push_back(arg);
    }
  }
  if (queue.empty()) {
    Usage();
    return kExitError;
  }
  if (sources.empty()) sources.push_back("-");

  std::string name = queue;
  const transport::QueueDescription* known = transport::FindQueue(queue);
  if (known != nullptr) {
    name = known->name;
    if (block_size == 0) block_size = known->block_size;
    if (lock_dir.empty()) lock_dir = transport::LockDirectory(known->lock_directory);
  } else {
    if (block_size == 0) block_size = transport::kWebQueueBlockSize;
    if (lock_dir.empty())
      lock_dir = transport::LockDirectory(transport::LockDirectoryKind::kRunLog);
  }
  // The reader needs the directory too; creating it here lets a person start
  // with the writer.
  platform::EnsureDirectory(lock_dir, 0770);

  std::vector<std::string> records;
  for (const std::string& source : sources) {
    if (!ReadSource(source, per_file, &records)) return kExitError;
  }

  transport::CQueueWriter writer;
  std::string error;
  if (!writer.Open(name, block_size, lock_dir, &error)) {
    std::fprintf(stderr, "queue-writer: %s\n", error.c_str());
    return kExitError;
  }
  unsigned long long written = 0;
  for (unsigned long long round = 0; round < repeat; ++round) {
    for (size_t i = 0; i < records.size(); ++i) {
      transport::AppendResult result;
      while ((result = writer.Append(records[i])) == transport::AppendResult::kFull &&
             wait_when_full) {
        // Let the reader drain, then try again.
        writer.Signal();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (result != transport::AppendResult::kOk) {
        std::fprintf(stderr,
                     "queue-writer: record %zu (%zu bytes) not written to %s: %s "
                     "(%llu of %llu data bytes free); %llu records written\n",
                     i + 1, records[i].size(), name.c_str(), transport::AppendResultText(result),
                     static_cast<unsigned long long>(writer.FreeBytes()),
                     static_cast<unsigned long long>(writer.DataBytes()), written);
        writer.Signal();
        return result == transport::AppendResult::kFull ||
                       result == transport::AppendResult::kTooLarge
                   ? kExitRefused
                   : kExitError;
      }
      ++written;
      writer.Signal();
    }
  }
  return 0;
}
