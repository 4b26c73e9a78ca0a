// Knowledge-base benchmark: ingestion throughput of both paths, start-up
// time and memory, search latency and deletion time on generated stores.
//
//   rag_bench            both sizes (1,000 and 10,000 documents)
//   rag_bench --small    1,000 documents only
//   rag_bench --large    10,000 documents only
//   rag_bench --smoke    20 documents, a quick check that everything runs
//
// Documents are generated from a fixed seed: prose with names, phone numbers
// and multi-byte words (about 100 chunks each), and every tenth document a
// JSON-lines file of 100 records (one chunk per line).
#include <fcntl.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/app.h"
#include "rag/install.h"
#include "rag/rag.h"

namespace {

using Clock = std::chrono::steady_clock;

class CountingEvents final : public platform::EventSink {
 public:
  void emit(const std::string&, const nlohmann::json&) override { ++count; }
  size_t count = 0;
};

const std::vector<std::string> kWords = {
    "meeting", "project", "budget",  "review",   "customer", "report", "quarter", "plan",
    "team",    "office",  "deal",    "contract", "invoice",  "agenda", "product", "launch",
    "the",     "and",     "with",    "from",     "about",    "after",  "before",  "during",
    "café",    "straße",  "naïve",   "résumé",   "日本語",   "Ωmega",  "żółw",    "ünïcode"};
const std::vector<std::string> kNames = {"Alice Johnson", "Bob Smith", "Carla Díaz",
                                         "Dmitri Ivanov", "Eve Müller", "Farid Khan"};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string phone() {
    char buf[32];
    std::snprintf(buf, sizeof buf, "(%03u) %03u-%04u", static_cast<unsigned>(200 + rng_() % 800),
                  static_cast<unsigned>(rng_() % 1000), static_cast<unsigned>(rng_() % 10000));
    return buf;
  }

  // About 170 KB of prose: 100 chunks at the default window.
  std::string prose(size_t bytes, const std::string& marker) {
    std::string out;
    out.reserve(bytes + 64);
    size_t marker_at = bytes / 2;
    while (out.size() < bytes) {
      unsigned pick = rng_() % 100;
      if (pick < 3) {
        out += kNames[rng_() % kNames.size()];
      } else if (pick < 4) {
        out += phone();
      } else {
        out += kWords[rng_() % kWords.size()];
      }
      out += (rng_() % 12 == 0) ? ".\n" : " ";
      if (!marker.empty() && out.size() >= marker_at) {
        out += marker + " ";
        marker_at = SIZE_MAX;
      }
    }
    return out;
  }

  std::string json_lines(size_t lines) {
    std::string out;
    for (size_t i = 0; i < lines; ++i) {
      out += R"({"name": ")" + kNames[rng_() % kNames.size()] + R"(", "phone": ")" + phone() +
             R"(", "note": ")" + kWords[rng_() % kWords.size()] + " " +
             kWords[rng_() % kWords.size()] + "\"}\n";
    }
    return out;
  }

  std::string transcript(size_t words) {
    std::string out;
    for (size_t i = 0; i < words; ++i) {
      if (i % 40 == 0) out += (rng_() % 2) ? "[MIC] " : "[SYSTEM] ";
      out += (rng_() % 50 == 0) ? kNames[rng_() % kNames.size()] : kWords[rng_() % kWords.size()];
      out += ' ';
    }
    return out;
  }

 private:
  std::mt19937 rng_;
};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

struct Latency {
  double median_ms, worst_ms;
  size_t results;
};

Latency time_search(rag::RagManager& m, const std::string& query, int runs) {
  std::vector<double> ms;
  size_t results = 0;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    auto r = m.search(query);
    ms.push_back(seconds_since(t) * 1000);
    results = r.ok() ? r->size() : 0;
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back(), results};
}

void run(size_t documents, int search_runs) {
  char pattern[] = "/tmp/halvix-rag-bench-XXXXXX";
  const std::filesystem::path root = mkdtemp(pattern);
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  const auto files = root / "files";
  std::filesystem::create_directories(files);

  CountingEvents events;
  platform::App app("com.halvix.bench", events);
  if (auto r = rag::RagManager::init(app); !r.ok()) {
    std::fprintf(stderr, "init failed: %s\n", r.error().c_str());
    return;
  }
  auto manager = *rag::rag_manager();
  std::printf("== %zu documents\n", documents);

  // Even documents go in by path, odd ones with their content, in batches.
  Generator gen(42);
  constexpr size_t kBatch = 50;
  constexpr size_t kRareCount = 5;
  double path_seconds = 0, content_seconds = 0;
  uint64_t path_bytes = 0, content_bytes = 0;
  std::vector<std::string> paths;
  std::vector<nlohmann::json> items;
  auto flush = [&](bool force) {
    if (paths.size() >= kBatch || (force && !paths.empty())) {
      auto t = Clock::now();
      auto r = manager->add_files(paths);
      path_seconds += seconds_since(t);
      if (!r.ok()) std::fprintf(stderr, "add_files: %s\n", r.error().c_str());
      paths.clear();
    }
    if (items.size() >= kBatch || (force && !items.empty())) {
      auto t = Clock::now();
      manager->add_files_with_content(items);
      content_seconds += seconds_since(t);
      items.clear();
    }
  };
  // Ingestion prints two lines per document: keep them out of the figures.
  std::fflush(stdout);
  int saved_stdout = dup(1);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  for (size_t i = 0; i < documents; ++i) {
    // Documents 1 to 5 (all prose) each carry one rare word; the first also
    // the phone number searched for below.
    std::string marker = i >= 1 && i <= kRareCount ? "zephyrquartz" + std::to_string(i) : "";
    if (i == 1) marker += " call (555) 123-4567";
    std::string text = i % 10 == 0 ? gen.json_lines(100) : gen.prose(170'300, marker);
    if (i % 2 == 0) {
      auto path = files / ("doc" + std::to_string(i) + (i % 10 == 0 ? ".json" : ".txt"));
      std::ofstream(path, std::ios::binary) << text;
      path_bytes += text.size();
      paths.push_back(path.string());
    } else {
      content_bytes += text.size();
      items.push_back({{"name", "doc" + std::to_string(i)}, {"content", std::move(text)}});
    }
    flush(false);
  }
  flush(true);
  std::fflush(stdout);
  dup2(saved_stdout, 1);
  close(saved_stdout);
  close(null_fd);
  std::printf("ingestion by path:    %8.1f MB/s (%.0f MB in %.2f s)\n",
              path_bytes / 1e6 / path_seconds, path_bytes / 1e6, path_seconds);
  std::printf("ingestion by content: %8.1f MB/s (%.0f MB in %.2f s)\n",
              content_bytes / 1e6 / content_seconds, content_bytes / 1e6, content_seconds);
  auto chunks = manager->chunk_count();
  std::printf("chunks stored:        %8llu, progress events %zu\n",
              static_cast<unsigned long long>(chunks.ok() ? *chunks : 0), events.count);

  manager.reset();
  rag::uninstall_rag_manager_for_tests();
  // Start-up is measured in a fresh process: this one's heap still holds
  // what ingestion freed.
  std::fflush(stdout);
  if (pid_t child = fork(); child == 0) {
    execl("/proc/self/exe", "rag_bench", "--measure-init", root.c_str(), nullptr);
    _exit(127);
  } else if (child > 0) {
    waitpid(child, nullptr, 0);
  }
  if (auto r = rag::RagManager::init(app); !r.ok()) return;
  manager = *rag::rag_manager();
  auto t = Clock::now();

  std::string rare;
  for (size_t i = 1; i <= kRareCount; ++i) rare += "zephyrquartz" + std::to_string(i) + " ";
  const std::string transcript = Generator(7).transcript(93'500);
  struct Query {
    const char* name;
    std::string text;
  } queries[] = {{"common keyword", "meeting"},
                 {"five rare keywords", rare},
                 {"10-digit phone", "who has 555 123 4567"},
                 {"93,500-word transcript", transcript}};
  for (const auto& q : queries) {
    auto l = time_search(*manager, q.text, search_runs);
    std::printf("search %-24s median %9.2f ms, worst %9.2f ms (%zu results)\n", q.name,
                l.median_ms, l.worst_ms, l.results);
  }

  t = Clock::now();
  (void)manager->delete_document(1);
  std::printf("delete one document:  %8.2f s\n", seconds_since(t));
  t = Clock::now();
  size_t removed = 0;
  for (int64_t id = 2; id <= 101 && static_cast<size_t>(id) <= documents; ++id, ++removed) {
    (void)manager->delete_document(id);
  }
  std::printf("delete %zu one by one: %7.2f s\n", removed, seconds_since(t));

  manager.reset();
  rag::uninstall_rag_manager_for_tests();
  std::filesystem::remove_all(root);
}

// Opens the store under `root` as the program's start-up does and prints the
// time and the process's peak memory.
void measure_init(const char* root) {
  setenv("XDG_DATA_HOME", root, 1);
  CountingEvents events;
  platform::App app("com.halvix.bench", events);
  long rss_before = status_kb("VmRSS:");
  auto t = Clock::now();
  auto r = rag::RagManager::init(app);
  double seconds = seconds_since(t);
  if (!r.ok()) {
    std::fprintf(stderr, "init failed: %s\n", r.error().c_str());
    return;
  }
  std::printf("init:                 %8.2f s, peak RSS %ld MB (%ld MB before init)\n", seconds,
              status_kb("VmHWM:") / 1024, rss_before / 1024);
  rag::uninstall_rag_manager_for_tests();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--measure-init" && argc > 2) {
    measure_init(argv[2]);
    return 0;
  }
  if (mode == "--smoke") {
    run(20, 2);
  } else {
    if (mode != "--large") run(1'000, 11);
    if (mode != "--small") run(10'000, 3);
  }
  return 0;
}
