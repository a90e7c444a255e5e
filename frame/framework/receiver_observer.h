// An optional observer of the module's queue receivers, for the host's
// status and metrics: told of every record a receiver took, with the time
// its processing took, and of every record it dropped. Nothing the module
// hands to the framework objects depends on whether one is set.
//
// Thread safety: Set from one thread (the host, before init and after fini);
// the receiver threads read it at any time (atomic). The observer's calls run
// on the receiver threads, at once, and must be quick and never throw.
#pragma once

#include <cstdint>

#include "frame/framework/fwbase.h"

namespace fwbase {

class FWBASE_API IReceiverObserver {
 public:
  virtual ~IReceiverObserver() = default;
  // A record taken from `queue` and handled in `nanoseconds` (take
  // excluded); `failed` when its processing threw.
  virtual void OnRecord(const char* queue, uint64_t nanoseconds, bool failed) = 0;
  // A record of `queue` lost for `reason`, a short fixed name
  // ("processing_failed": its processing threw; OnRecord told of it too).
  virtual void OnDropped(const char* queue, const char* reason) = 0;
};

// The observer, or null (the default). The host must clear it before the
// observer goes away and after fini.
FWBASE_API void SetReceiverObserver(IReceiverObserver* observer);
FWBASE_API IReceiverObserver* ReceiverObserver();

}  // namespace fwbase
