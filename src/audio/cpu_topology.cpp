/*
 * Derives a thread count from the CPUs the calling thread may use: the affinity mask gives the
 * CPUs, sysfs folds those sharing a core into one, and the caller's cap limits the result.
 */
#include "audio/cpu_topology.h"

#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace audio {
namespace {

bool read_int(const std::filesystem::path& file, long& value) {
  std::ifstream in(file);
  return static_cast<bool>(in >> value);
}

}  // namespace

std::vector<int> allowed_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
  }
  if (cpus.empty()) {
    // hardware_concurrency() may return 0 when it cannot tell; CPU 0 is then listed alone.
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned cpu = 0; cpu < n; ++cpu) cpus.push_back(static_cast<int>(cpu));
  }
  return cpus;
}

size_t physical_cores(std::span<const int> cpus, const std::filesystem::path& sysfs_cpu) {
  // Core ids repeat across packages, so the pair is the key: (0, 0) and (1, 0) are two cores,
  // while hardware threads of one core share a pair.
  std::set<std::pair<long, long>> cores;  // (package, core)
  size_t unknown = 0;
  for (int cpu : cpus) {
    const auto topology = sysfs_cpu / ("cpu" + std::to_string(cpu)) / "topology";
    long package = 0;
    long core = 0;
    if (read_int(topology / "physical_package_id", package) && read_int(topology / "core_id", core)) {
      cores.emplace(package, core);
    } else {
      ++unknown;
    }
  }
  return std::max<size_t>(1, cores.size() + unknown);
}

int compute_thread_count(int cap) {
  const std::vector<int> cpus = allowed_cpus();
  const size_t cores = physical_cores(cpus, "/sys/devices/system/cpu");
  // A cap of 0 or below becomes 1, as clamp needs an upper bound no lower than its lower one; 6
  // cores with a cap of 4 give 4.
  return static_cast<int>(std::clamp<size_t>(cores, 1, static_cast<size_t>(std::max(1, cap))));
}

}  // namespace audio
