// A field of /proc/self/status for the memory benchmarks. Header-only.
#pragma once

#include <cstdio>
#include <string>

namespace bench {

// A line "<field>: <n> kB" of /proc/self/status (VmRSS, RssAnon, RssFile,
// VmHWM), in MiB; 0 when missing.
inline double StatusMiB(const char* field) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  const std::string format = std::string(field) + ": %lf kB";
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, format.c_str(), &kib) == 1) break;
  }
  std::fclose(status);
  return kib / 1024.0;
}

}  // namespace bench
