// The figures of a benchmark's runs: their times, the process's CPU time
// over them, and what is made of many (the median; the fastest, which on a
// shared machine is the run least disturbed).
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The CPU time of the whole process so far (every thread's), in seconds: on
// a shared machine it shows the work apart from the waiting for a core.
inline double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double fastest(const std::vector<double>& v) {
  if (v.empty()) return 0;
  return *std::min_element(v.begin(), v.end());
}

}  // namespace bench
