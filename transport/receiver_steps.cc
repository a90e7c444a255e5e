/*
 * Keeps queue exceptions away from the receiver loop and brackets its thread's life: the running
 * flag StartReceiver leaves set tells StopReceiver whether there is a thread to join.
 */
#include "transport/receiver_steps.h"

namespace transport {

uint32_t CountWaiting(message_queue_smart& queue) {
  try {
    return queue.count();
  } catch (...) {
    return 0;
  }
}

bool TakeNext(message_queue_smart& queue, std::string* record) {
  try {
    return queue.take(record);
  } catch (...) {
    return false;
  }
}

int StartReceiver(ACE_Task_Base& task, std::atomic<bool>& stop_flag, bool* running) {
  stop_flag.store(false);
  *running = true;
  if (task.activate(0, 1, 0, 0, -1) != 0) {
    *running = false;
    return -1;
  }
  return 0;
}

void StopReceiver(ACE_Task_Base& task, ACE_Message_Queue<ACE_MT_SYNCH>& messages,
                  std::atomic<bool>& stop_flag, bool* running, message_queue_smart& queue,
                  fwbase::ICloudCenter** cloud) {
  // Set before the wake, so a thread it wakes can already see the flag.
  stop_flag.store(true);
  queue.wake();  // a thread blocked in wait returns
  if (*running) {
    messages.deactivate();
    task.wait();
    *running = false;
  }
  // Comes after the join, so the task's thread is no longer using the queue.
  queue.close();
  if (*cloud != nullptr) {
    (*cloud)->release();
    *cloud = nullptr;
  }
}

}  // namespace transport
