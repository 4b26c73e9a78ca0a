// What the benchmarks read about the machine, and the synthetic speech they
// feed the recorder. Their own process's figures: support/resident_memory.h.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

namespace bench {

// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// What this process has written so far, every thread's, from /proc/self/io:
// `storage`, write_bytes, what it caused to be sent to the disk (counted as
// pages turn dirty, so a page written again before it reached the disk
// counts once), and `calls`, wchar, the bytes it handed to write calls.
struct Written {
  uint64_t storage = 0, calls = 0;
};
inline Written written_bytes() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  Written w;
  while (in >> key >> value) {
    if (key == "write_bytes:") w.storage = value;
    if (key == "wchar:") w.calls = value;
  }
  return w;
}

// A voice-like tone at 16 kHz: 220 Hz with a syllable-rate envelope.
inline float speech_sample(size_t i) {
  const float t = static_cast<float>(i) / 16000.0f;
  return 0.2f * std::sin(2.0f * 3.14159f * 220.0f * t) *
         (0.5f + 0.5f * std::sin(2.0f * 3.14159f * 4.0f * t));
}

}  // namespace bench
