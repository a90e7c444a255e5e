// The module's one export. Everything else in libfilter_log.so is hidden
// (filter_log/filter_log.map).
#include "filter_log/filter_log_s.h"

extern "C" __attribute__((visibility("default"))) rpc::IIfaceRealize*
rpc_ireal_IApplicationFilterLog() {
  // Built on the first call (thread-safe), the same object afterwards, and
  // destroyed when the library is unloaded. A construction that throws
  // (memory) leaves no object; the next call tries again.
  try {
    static rpc::CIfaceRealize_IApplicationFilterLog realisation;
    return &realisation;
  } catch (...) {
    return nullptr;
  }
}
