// The process's resident memory as /proc reports it, and the growth of its peak over a piece of
// work. Linux only; bench programs only.
#pragma once

#include <fstream>
#include <functional>
#include <string>

namespace zoral::bench {

// A "Vm...:" field of /proc/self/status, in KiB; 0 when it is missing.
inline long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// The growth of the peak resident set over `work`, in MiB (the peak is reset first).
inline double peak_growth_mib(const std::function<void()>& work) {
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  work();
  return static_cast<double>(status_kib("VmHWM:") - before) / 1024.0;
}

}  // namespace zoral::bench
