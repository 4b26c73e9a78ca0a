// The CPUs a transcription may compute on. whisper.cpp's encoder is bound by
// the vector units: a second hardware thread on a core adds almost nothing,
// and threads beyond the CPUs the process may run on only queue up.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <vector>

namespace audio {

// The CPUs the calling thread may run on (its affinity mask), ascending;
// every online CPU when the mask cannot be read.
std::vector<int> allowed_cpus();

// How many physical cores `cpus` spans, by each CPU's package and core id
// under `sysfs_cpu` (normally /sys/devices/system/cpu). A CPU whose topology
// cannot be read counts as a core of its own. At least 1.
size_t physical_cores(std::span<const int> cpus, const std::filesystem::path& sysfs_cpu);

// The physical cores among allowed_cpus(), at most `cap`, at least 1.
int compute_thread_count(int cap);

}  // namespace audio
