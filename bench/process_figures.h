// What the benchmarks read about their own process and the machine, and the
// synthetic speech they feed the recorder.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

// A "Key:" line of /proc/self/status in KiB (VmRSS, VmHWM, Threads...), -1 when absent.
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
  }
  return -1;
}

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A voice-like tone at 16 kHz: 220 Hz with a syllable-rate envelope.
inline float speech_sample(size_t i) {
  const float t = static_cast<float>(i) / 16000.0f;
  return 0.2f * std::sin(2.0f * 3.14159f * 220.0f * t) *
         (0.5f + 0.5f * std::sin(2.0f * 3.14159f * 4.0f * t));
}

}  // namespace bench
