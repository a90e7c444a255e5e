// The Windows registry value "apppath" and the Windows directory, mapped to
// Linux: HALVEX_APPPATH (when set and not empty), else the first line of
// /etc/halvex/apppath with trailing white space removed, else empty; the
// Windows directory is HALVEX_WINDIR (when set and not empty), else
// /var/lib/halvex. Stateless; any thread.
#pragma once

#include <string>

namespace platform {

// The current "apppath" value; empty when none is configured. No caching here.
std::string ReadAppPathValue();
// The Windows directory (no trailing "/").
std::string WindowsDirectory();
// The memory budget of the baseline store in MiB: HALVEX_BASELINE_CACHE_MB
// when it holds a decimal number from 1 to 1048576 (agent-host sets it from
// --baseline-cache-mb before it loads the module), else `fallback`.
unsigned BaselineCacheMegabytes(unsigned fallback);
// Creates `dir` with `mode` when it is missing (parents too). True when it exists afterwards.
bool EnsureDirectory(const std::string& dir, unsigned mode);

}  // namespace platform
