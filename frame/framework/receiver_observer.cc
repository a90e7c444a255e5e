/*
 * Keeps one process-wide observer pointer; release store and acquire load let a reading thread see
 * the observer fully built.
 */
#include "frame/framework/receiver_observer.h"

#include <atomic>

namespace fwbase {

namespace {

std::atomic<IReceiverObserver*> g_observer{nullptr};

}  // namespace

void SetReceiverObserver(IReceiverObserver* observer) {
  g_observer.store(observer, std::memory_order_release);
}

IReceiverObserver* ReceiverObserver() { return g_observer.load(std::memory_order_acquire); }

}  // namespace fwbase
