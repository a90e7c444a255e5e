// The directories a run needs, made before the module starts so that it
// never runs without its queues' lock directories or its baseline store.
//
// Stateless; the host's main thread (before init).
#pragma once

#include <string>
#include <vector>

namespace host {

// Creates `dir` and its missing parents with `mode` (exactly: the umask does
// not narrow it); an existing directory keeps its mode. True when `dir` is a
// directory this process can create files in; otherwise false with
// "<path>: <reason>" in `*error`.
bool MakeDirectory(const std::string& dir, unsigned mode, std::string* error);

// What the module opens below its directories.
struct ModuleDirectories {
  std::string install_dir;  // "apppath"; empty when none is configured
  std::string work_dir;
  std::string windows_dir;  // holds the Temp lock directory
};

// Makes the install and Windows directories (0750), install/runlog and the
// lock directory Temp (0770: the queues' writers lock there too, from the
// agent's group), install/data/collection2 (0700) and config/other under the
// working directory (0750), and opens each queue's lock file, creating it
// (and mending one of ours) with mode 0660 whatever the umask. Returns one line per problem (empty:
// all is in place); an empty install directory is a problem of its own.
std::vector<std::string> PrepareModuleDirectories(const ModuleDirectories& dirs);

// The baseline store of the collection analysis below `install_dir`.
std::string BaselineStorePath(const std::string& install_dir);

}  // namespace host
