// Named auto-reset events, shared between processes.
//
// The agent's processes signal each other through events named "Global\" + N.
// On Linux such an event is the POSIX named semaphore "/Global_" + N (the file
// /dev/shm/sem.Global_N), mode 0660, used so that it behaves as one
// auto-reset flag: Signal posts only when the semaphore is not already
// signalled; Wait takes one post and then drains any further pending posts.
// A signal given while nobody waits stays set until the next Wait.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

// One open event. Thread safety: Signal and Wait may run on different threads
// at once (a receiver thread waits while the stopping thread signals).
class INamedEvent {
 public:
  virtual ~INamedEvent() = default;
  // Sets the event; wakes one waiter. Never fails the caller.
  virtual void Signal() = 0;
  // Blocks without time limit until the event is set, then clears it.
  virtual void Wait() = 0;
};

// Opens the event "Global\" + `name`, creating it (not signalled, mode 0660)
// when it does not exist yet. An existing semaphore that is not the agent's
// own (see object_check.h) or not of a semaphore's size is removed and made
// anew; when it cannot be removed there is no event. Null when neither works
// (for example a name that is too long or contains "/"). The caller owns the result; closing it
// never removes the event, which other processes keep using.
std::unique_ptr<INamedEvent> OpenNamedEvent(const std::string& name);

// How a queue obtains its event; tests put in one that fails (returns null)
// or records what it is asked for.
using NamedEventOpener = std::function<std::unique_ptr<INamedEvent>(const std::string& name)>;

// The semaphore name that stands for the event of `name`: "/Global_" + name.
std::string NamedEventSemaphoreName(const std::string& name);

// Removes the event's semaphore (tests clean up with it). True when removed.
bool RemoveNamedEvent(const std::string& name);

}  // namespace platform
