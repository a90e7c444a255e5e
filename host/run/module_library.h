// The module file, loaded the way the agent framework loads it: dlopen, then
// the unmangled factory "rpc_ireal_IApplicationFilterLog" that hands out the
// interface realisation.
//
// Thread safety: the host's main thread only.
#pragma once

#include <string>

#include "frame/framework/iface.h"

namespace host {

constexpr char kModuleFactory[] = "rpc_ireal_IApplicationFilterLog";

class CModuleLibrary {
 public:
  CModuleLibrary() = default;
  ~CModuleLibrary();  // Unload()
  CModuleLibrary(const CModuleLibrary&) = delete;
  CModuleLibrary& operator=(const CModuleLibrary&) = delete;

  // Loads `path` and calls its factory. False with a readable `*error` when
  // the file cannot be loaded, has no factory, or the factory hands out
  // nothing (the library is unloaded again).
  bool Load(const std::string& path, std::string* error);

  // The realisation; owned by the library, valid until Unload.
  rpc::IIfaceRealize* realisation() const { return realisation_; }

  // Unloads the library (the realisation is destroyed with it). Call after
  // fini, when no thread of the module runs any more.
  void Unload();

 private:
  void* handle_ = nullptr;
  rpc::IIfaceRealize* realisation_ = nullptr;
};

// The directory of the running program (for the default module path); empty
// when it cannot be found.
std::string ProgramDirectory();

}  // namespace host
