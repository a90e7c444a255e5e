// Steps shared by the three receiver tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <ace/Task.h>

#include "frame/framework/objects.h"
#include "transport/message_queue_smart.h"

namespace transport {

// The queue's count and take that never throw (a failed allocation of a
// large record counts as nothing taken). Task thread only.
uint32_t CountWaiting(message_queue_smart& queue);
bool TakeNext(message_queue_smart& queue, std::string* record);

// The start of a receiver task's thread: clears the stop flag, marks the
// task running (before the thread starts, so that everything the thread does
// happens after it) and activates one thread (flags 0, priority 0, group -1).
// 0 when the thread started; -1 (and not running) otherwise.
int StartReceiver(ACE_Task_Base& task, std::atomic<bool>& stop_flag, bool* running);

// The stop of a receiver task: sets the stop flag, wakes the queue, and when
// a thread was started (`*running`) deactivates the task's message queue and
// waits for the thread; then closes the queue and gives back the cloud
// centre. Runs on the thread that opened the task; idempotent.
void StopReceiver(ACE_Task_Base& task, ACE_Message_Queue<ACE_MT_SYNCH>& messages,
                  std::atomic<bool>& stop_flag, bool* running, message_queue_smart& queue,
                  fwbase::ICloudCenter** cloud);

}  // namespace transport
