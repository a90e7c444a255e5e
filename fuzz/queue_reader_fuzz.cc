// The queue reader over arbitrary block contents: the input is the whole
// shared-memory block (header and data area, any size), as a damaged or
// hostile writer could leave it. The reader opens it, counts and takes until
// it says no more; then a writer appends one record, which must be delivered.
//
// Properties: take_batch (with a limit from the input) and take, each over
// the same block, deliver the same records; the takes end (each consumes at
// least one word); once take says false the queue is empty (a damaged header is recovered, not left
// behind); every payload lies inside the data area; after the recovery a record written by the
// placement rules is taken back intact. ASan does not watch shared memory, so those properties
// stand in for its bounds checks (a read past the object's last page would still fault).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "fuzz/fuzz_env.h"
#include "platform/named_event.h"
#include "transport/message_queue_smart.h"
#include "transport/queue_writer.h"

namespace bip = boost::interprocess;

namespace {

std::string g_name;

void RemoveQueue() {
  bip::shared_memory_object::remove(g_name.c_str());
  platform::RemoveNamedEvent(g_name);
}

bool PlaceBlock(const uint8_t* data, size_t size) {
  try {
    bip::shared_memory_object::remove(g_name.c_str());
    // Mode 0660: the agent's own block, which the reader uses as it finds it
    // (one that others may write is replaced, and its bytes never read).
    bip::shared_memory_object object(bip::create_only, g_name.c_str(), bip::read_write,
                                     bip::permissions(0660));
    object.truncate(static_cast<bip::offset_t>(size));
    bip::mapped_region region(object, bip::read_write);
    std::memcpy(region.get_address(), data, size);
    return true;
  } catch (const bip::interprocess_exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string lock_dir = fuzz::TempRoot() + "/windows/Temp";
  if (g_name.empty()) {
    g_name = "FilterLogFuzzQueue_" + std::to_string(getpid());
    std::atexit(RemoveQueue);
  }
  if (size == 0 || !PlaceBlock(data, size)) return 0;

  // No event: wait() is never called here, and the semaphore would only cost
  // time per input.
  const auto no_event = [](const std::string&) { return std::unique_ptr<platform::INamedEvent>(); };
  const uint64_t data_words =
      size >= queue_layout::kHeaderSize ? (size - queue_layout::kHeaderSize) / 4 : 0;
  // First in batches (a limit from the input), then the same block placed
  // again, one take at a time: both must deliver the same records.
  std::vector<std::string> batched;
  {
    message_queue_smart by_batch(no_event);
    const bool opened = by_batch.open(g_name, 4096, lock_dir);
    fuzz::Require(opened == (size >= queue_layout::kHeaderSize), "open result for the block size");
    if (!opened) return 0;
    QueueBatch batch;
    const uint32_t limit = 1 + data[size - 1] % 32;
    uint32_t waiting = 0;
    uint64_t batches = 0;
    while (by_batch.take_batch(limit, &batch, &waiting) > 0) {
      fuzz::Require(batch.size() <= limit && batch.size() <= waiting, "batch over its limit");
      for (size_t i = 0; i < batch.size(); ++i) batched.push_back(batch[i]);
      fuzz::Require(++batches <= data_words, "more batches than words in the data area");
    }
    fuzz::Require(by_batch.count() == 0, "queue not empty after take_batch said no more");
    by_batch.close();
  }
  if (!PlaceBlock(data, size)) return 0;
  message_queue_smart queue(no_event);
  fuzz::Require(queue.open(g_name, 4096, lock_dir), "second open of the same block");
  std::vector<std::string> taken;
  std::string payload;
  uint64_t takes = 0;
  (void)queue.count();
  while (queue.take(&payload)) {
    fuzz::Require(payload.size() + 4 <= size - queue_layout::kHeaderSize,
                  "payload larger than the data area");
    fuzz::Require(++takes <= data_words, "more takes than words in the data area");
    taken.push_back(payload);
    (void)queue.count();
  }
  fuzz::Require(queue.count() == 0, "queue not empty after take said no more");
  fuzz::Require(batched == taken, "take_batch and take delivered different records");

  // A record written now (by the writer's rules) comes back intact.
  transport::CQueueWriter writer;
  std::string error;
  fuzz::Require(writer.Open(g_name, 4096, lock_dir, &error), "writer could not open the block");
  static const std::string kProbe = "probe record";
  const transport::AppendResult appended = writer.Append(kProbe);
  if (data_words >= queue_layout::RecordWords(kProbe.size())) {
    fuzz::Require(appended == transport::AppendResult::kOk, "append after recovery failed");
    fuzz::Require(queue.count() == 1, "appended record not counted");
    fuzz::Require(queue.take(&payload) && payload == kProbe, "appended record not taken intact");
  } else {
    fuzz::Require(appended == transport::AppendResult::kTooLarge,
                  "record larger than the block accepted");
  }
  fuzz::Require(!queue.take(&payload), "a record beyond the one written");
  writer.Close();
  queue.close();
  return 0;
}
