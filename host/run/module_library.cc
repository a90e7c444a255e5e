/*
 * Loads the module library, calls its factory and keeps the handle and the realisation together
 * until Unload; also finds the directory of the running program.
 */
#include "host/run/module_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace host {

namespace {

using Factory = rpc::IIfaceRealize* (*)();

}  // namespace

CModuleLibrary::~CModuleLibrary() { Unload(); }

// Drops any module loaded before. The members are set only when every step succeeded, so after a
// failure the object holds no module.
bool CModuleLibrary::Load(const std::string& path, std::string* error) {
  Unload();
  dlerror();
  // RTLD_LOCAL: the module's own symbols stay its own; it reaches the
  // framework through libfwbase.so, which the host has loaded already.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *error = "cannot load module " + path + ": " + (why != nullptr ? why : "unknown error");
    return false;
  }
  dlerror();
  void* symbol = dlsym(handle, kModuleFactory);
  if (symbol == nullptr) {
    *error = "module " + path + " exports no " + kModuleFactory;
    dlclose(handle);
    return false;
  }
  auto factory = reinterpret_cast<Factory>(symbol);
  // Runs module code for the first time; a null result closes the library again.
  rpc::IIfaceRealize* realisation = factory();
  if (realisation == nullptr) {
    *error = std::string("the factory ") + kModuleFactory + " of " + path +
             " handed out no interface realisation";
    dlclose(handle);
    return false;
  }
  handle_ = handle;
  realisation_ = realisation;
  return true;
}

// The realisation's code lives in the library, so nobody may use the pointer after this call.
// Repeated calls do nothing.
void CModuleLibrary::Unload() {
  realisation_ = nullptr;
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

std::string ProgramDirectory() {
  char buffer[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::string();
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  // "/opt/a/host" gives "/opt/a"; a program directly in the root gives an empty string, the same
  // as a failure.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace host
