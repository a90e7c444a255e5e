// queue-writer: writes records into one of the module's shared-memory queues,
// as the agent's filter modules and login monitor do (see
// transport/queue_writer.h for the placement rules).
//
//   queue-writer [--per-file] [--wait] [--repeat N] [--block-size BYTES]
//                [--lock-dir DIR] [--any-name] QUEUE [FILE...]
//
// QUEUE is web, login, collection or one of the three queue names (any other
// name only with --any-name: a mistyped name would make a queue nobody
// reads). Records come from the files, or from standard input when no file
// (or "-") is given: one record per line (the line feed removed, empty lines
// skipped), or with --per-file each file whole. Exit status: 0 all written;
// 1 a record was refused (it cannot fit; nothing after it is written), or an
// input file or the queue cannot be opened; 2 a usage error.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/registry.h"
#include "service/program_options.h"
#include "transport/queue_catalogue.h"
#include "transport/queue_writer.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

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

}  // namespace

int main(int argc, char** argv) {
  bool per_file = false, wait_when_full = false, any_name = false;
  uint64_t repeat = 1, block_size = 0;
  std::string lock_dir, queue;
  std::vector<std::string> sources;

  CLI::App app("Writes records into one of the module's shared-memory queues.", "queue-writer");
  service::AddStandardOptions(app, {"queue-writer", {}});
  app.add_option("queue", queue,
                 "web, login, collection, or the name of one of the three queues "
                 "(WebLogMessageQueue_V2, LoginLogQueue, CollectionSharedMemory)")
      ->type_name("QUEUE")
      ->required();
  app.add_option("files", sources, "Record sources; none or \"-\": standard input")
      ->type_name("FILE");
  app.add_flag("--per-file", per_file, "Each file is one record (default: one record per line)");
  app.add_flag("--wait", wait_when_full,
               "Wait while the queue is full instead of refusing the record");
  app.add_option("--repeat", repeat, "Write the records this many times (load runs)")
      ->type_name("N")
      ->capture_default_str();
  app.add_option("--block-size", block_size,
                 "Block size in bytes for a queue given by another name. 0: the queue's own "
                 "(0xA00000 for a name outside the three)")
      ->type_name("BYTES")
      ->capture_default_str();
  app.add_option("--lock-dir", lock_dir,
                 "Directory of the lock file. Empty: the queue's own (the installation "
                 "directory's runlog/, or the Windows directory's Temp/ for the login queue)")
      ->type_name("DIR")
      ->capture_default_str();
  app.add_flag("--any-name", any_name,
               "Accept a queue name outside the three (tests, experiments)");
  if (std::optional<int> status = service::ParseCommandLine(app, argc, argv)) return *status;

  const transport::QueueDescription* known = transport::FindQueue(queue);
  if (known == nullptr && !any_name) {
    std::fprintf(stderr,
                 "queue-writer: \"%s\" is none of the module's queues (web, login, collection, "
                 "WebLogMessageQueue_V2, LoginLogQueue, CollectionSharedMemory); --any-name "
                 "writes to it anyway\n",
                 queue.c_str());
    return kExitUsage;
  }
  if (sources.empty()) sources.push_back("-");

  std::string name = queue;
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
    if (!ReadSource(source, per_file, &records)) return kExitFailure;
  }

  transport::CQueueWriter writer;
  std::string error;
  if (!writer.Open(name, block_size, lock_dir, &error)) {
    std::fprintf(stderr, "queue-writer: %s\n", error.c_str());
    return kExitFailure;
  }
  unsigned long long written = 0;
  for (uint64_t round = 0; round < repeat; ++round) {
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
        return kExitFailure;
      }
      ++written;
      writer.Signal();
    }
  }
  return 0;
}
