// What every fuzz target needs around the code it drives: a private
// temporary directory (removed when the process ends normally), the agent's
// environment pointed into it, and a check that stops the run with a report
// when a property that must hold for every input does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Creates, once per process, a fresh directory below $TMPDIR (or /tmp) and
// sets HALVEX_APPPATH to <dir>/agent and HALVEX_WINDIR to <dir>/windows (both
// created, with the runlog and Temp directories), so that nothing is written
// into /var/lib or /etc, and routes run-log lines to a writer that reads and
// drops them. Returns the directory. Not thread-safe; call it from
// LLVMFuzzerInitialize or the first input.
const std::string& TempRoot();

// Writes `size` bytes to `path` (truncating). False when it cannot.
bool WriteFile(const std::string& path, const uint8_t* data, size_t size);

// Removes `path` and everything below it; no result.
void RemoveTree(const std::string& path);

// A property every input must keep was broken: prints `what` on stderr and
// aborts, so that libFuzzer saves the input as a crash.
[[noreturn]] void Fail(const char* what);

inline void Require(bool condition, const char* what) {
  if (!condition) Fail(what);
}

}  // namespace fuzz
