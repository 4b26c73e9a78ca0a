#include "platform/child_memory.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {
namespace {

std::string first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

struct Stat {
  std::string name;
  long parent = 0;
};

// /proc/<pid>/stat: "pid (name) state ppid ...", where the name may hold
// spaces and parentheses of its own, so it ends at the last ')'.
bool read_stat(const std::filesystem::path& dir, Stat& out) {
  const std::string line = first_line(dir / "stat");
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  out.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  char state = 0;
  return static_cast<bool>(rest >> state >> out.parent);
}

}  // namespace

uint64_t children_resident_bytes(std::string_view name_prefix) {
  const long self = getpid();
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
    Stat stat;
    if (!read_stat(entry.path(), stat) || stat.parent != self || !stat.name.starts_with(name_prefix)) continue;
    // statm: the size, then the resident part, in pages.
    std::istringstream statm(first_line(entry.path() / "statm"));
    uint64_t size = 0;
    uint64_t resident = 0;
    if (statm >> size >> resident) total += resident * page;
  }
  return total;
}

}  // namespace platform
