// The process's resident memory, for tests that bound what a path holds.
// Under AddressSanitizer freed blocks stay resident (its quarantine), so
// such bounds hold only in the plain build.
#pragma once

#include <fstream>
#include <string>

namespace testsupport {

// A /proc/self/status figure in KiB ("VmRSS", "VmHWM"); -1 when absent.
inline long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Starts a new peak: VmHWM falls back to the current RSS.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A bound on peak growth for this build: `plain`, or `sanitized` under
// AddressSanitizer, whose quarantine keeps what was freed resident.
inline long peak_bound_mib(long plain, long sanitized) {
#if defined(__SANITIZE_ADDRESS__)
  (void)plain;
  return sanitized;
#else
  (void)sanitized;
  return plain;
#endif
}

// How far `f` took the peak resident memory above where it started, in MiB.
template <class F>
long peak_growth_mib(F&& f) {
  reset_peak_rss();
  const long before = status_kib("VmRSS");
  f();
  return (status_kib("VmHWM") - before) / 1024;
}

}  // namespace testsupport
