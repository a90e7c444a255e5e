// After init: did the module open what it runs on? Read from this process's
// own mappings and descriptors (/proc/self), so the answer is what the
// module holds now, not what a file on disk suggests.
//
// Call before the host maps the queue blocks itself (CQueueWatch), whose
// mappings would look the same. Stateless; the host's main thread.
#pragma once

#include <string>
#include <vector>

#include "host/run/directories.h"

namespace host {

// One line per queue the module has not mapped, saying which block and lock
// file and, as far as can be told, why; plus one line when the baseline
// store below the install directory holds no open lock (LevelDB keeps its
// LOCK file open while the store is open). Empty: everything is open.
std::vector<std::string> CheckModuleOpened(const ModuleDirectories& dirs);

}  // namespace host
