// Knowledge-base benchmark: ingestion throughput of both paths, the store's
// size with and without its search indexes, start-up time and memory, search
// latency beside the plain LIKE scan of the same store (the reference), and
// deletion time on generated stores.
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
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/app.h"
#include "rag/install.h"
#include "rag/rag.h"
#include "reference_search.h"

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

// Figures go here; standard output itself is sent to /dev/null, since every
// search and ingestion prints its diagnostic lines.
FILE* g_figures = stdout;

struct Latency {
  double median_ms = 0, p99_ms = 0;
  size_t runs = 0;
};

Latency summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Latency l;
  l.runs = ms.size();
  if (ms.empty()) return l;
  l.median_ms = ms[ms.size() / 2];
  l.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return l;
}

void run(size_t documents, int search_runs, int reference_runs) {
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
  std::fprintf(g_figures, "== %zu documents\n", documents);

  // Even documents go in by path, odd ones with their content, in batches.
  Generator gen(42);
  constexpr size_t kBatch = 50;
  constexpr size_t kPlanted = 50;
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
  for (size_t i = 0; i < documents; ++i) {
    // Prose documents 1 to 49 each carry one rare word and one phone number
    // that the queries below look for.
    std::string marker = i >= 1 && i < kPlanted && i % 10 != 0
                             ? "zephyrquartz" + std::to_string(i) + " call (555) 1" +
                                   std::to_string(10 + i) + "-4567"
                             : "";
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
  std::fprintf(g_figures, "ingestion by path:    %8.1f MB/s (%.0f MB in %.2f s)\n",
               path_bytes / 1e6 / path_seconds, path_bytes / 1e6, path_seconds);
  std::fprintf(g_figures, "ingestion by content: %8.1f MB/s (%.0f MB in %.2f s)\n",
               content_bytes / 1e6 / content_seconds, content_bytes / 1e6, content_seconds);
  auto chunks = manager->chunk_count();
  std::fprintf(g_figures, "chunks stored:        %8llu, progress events %zu\n",
               static_cast<unsigned long long>(chunks.ok() ? *chunks : 0), events.count);

  const auto db_file = root / "halvix" / "rag_store" / "kb.sqlite";
  sqlite3* ref = nullptr;
  sqlite3_open_v2(db_file.c_str(), &ref, SQLITE_OPEN_READONLY, nullptr);
  {
    double index_bytes = 0;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(ref,
                       "SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'chunks_%_index%' OR "
                       "name = 'idx_chunks_digits_missing'",
                       -1, &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW) index_bytes = sqlite3_column_double(stmt, 0);
    sqlite3_finalize(stmt);
    double total = static_cast<double>(std::filesystem::file_size(db_file));
    std::fprintf(g_figures, "store on disk:        %8.0f MB with the indexes, %.0f MB without "
                 "(indexes %.0f MB, %.2fx the rest)\n",
                 total / 1e6, (total - index_bytes) / 1e6, index_bytes / 1e6,
                 index_bytes / std::max(1.0, total - index_bytes));
  }

  manager.reset();
  rag::uninstall_rag_manager_for_tests();
  // Start-up is measured in a fresh process: this one's heap still holds
  // what ingestion freed. An empty store beside it gives the baseline.
  const auto empty_root = root / "empty";
  std::filesystem::create_directories(empty_root);
  for (const auto& r : {empty_root, root}) {
    std::fflush(g_figures);
    if (pid_t child = fork(); child == 0) {
      dup2(fileno(g_figures), 1);
      execl("/proc/self/exe", "rag_bench", "--measure-init", r.c_str(), nullptr);
      _exit(127);
    } else if (child > 0) {
      waitpid(child, nullptr, 0);
    }
  }
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  if (auto r = rag::RagManager::init(app); !r.ok()) return;
  manager = *rag::rag_manager();
  auto t = Clock::now();

  // 200 queries of each kind: different words, rare words, numbers and
  // transcripts each time, so that no answer comes from a warm repeat.
  const std::vector<std::string> common = {"meeting", "project", "budget", "review", "customer",
                                           "report",  "quarter", "office", "contract", "invoice"};
  std::vector<size_t> planted;
  for (size_t i = 1; i < kPlanted && i < documents; ++i) {
    if (i % 10 != 0) planted.push_back(i);
  }
  if (planted.empty()) planted.push_back(1);
  struct Kind {
    const char* name;
    std::function<std::string(int)> make;
  } kinds[] = {
      {"common keyword", [&](int i) { return common[static_cast<size_t>(i) % common.size()]; }},
      {"five rare keywords",
       [&](int i) {
         std::string q;
         for (int k = 0; k < 5; ++k) {
           q += "zephyrquartz" + std::to_string(planted[static_cast<size_t>(i + k * 7) % planted.size()]) + " ";
         }
         return q;
       }},
      {"10-digit phone",
       [&](int i) {
         return "who has 555 1" + std::to_string(10 + planted[static_cast<size_t>(i) % planted.size()]) +
                " 4567";
       }},
      {"93,500-word transcript",
       [&](int i) { return Generator(static_cast<uint32_t>(7 + i)).transcript(93'500); }},
  };
  std::fprintf(g_figures, "%-24s %22s %26s %14s\n", "search", "indexed median / p99",
               "reference scan median / p99", "ratio (median)");
  for (const auto& kind : kinds) {
    std::vector<double> indexed_ms, reference_ms;
    size_t disagreements = 0, answers = 0;
    for (int i = 0; i < search_runs; ++i) {
      const std::string q = kind.make(i);
      auto start = Clock::now();
      auto found = manager->search(q);
      indexed_ms.push_back(seconds_since(start) * 1000);
      if (found.ok()) answers += found->size();
      if (i < reference_runs) {
        start = Clock::now();
        auto expected = rag::reference_search(ref, q, manager->config().top_k);
        reference_ms.push_back(seconds_since(start) * 1000);
        if (!found.ok() || *found != expected) ++disagreements;
      }
    }
    Latency a = summarise(indexed_ms), b = summarise(reference_ms);
    std::fprintf(g_figures,
                 "%-24s %9.2f / %8.2f ms %11.1f / %9.1f ms %13.0fx  (%zu / %zu runs, %.1f "
                 "results on average, %zu answers differ)\n",
                 kind.name, a.median_ms, a.p99_ms, b.median_ms, b.p99_ms,
                 b.median_ms / std::max(a.median_ms, 1e-6), a.runs, b.runs,
                 static_cast<double>(answers) / std::max<size_t>(1, a.runs), disagreements);
  }
  sqlite3_close(ref);

  t = Clock::now();
  (void)manager->delete_document(1);
  std::fprintf(g_figures, "delete one document:  %8.2f ms\n", seconds_since(t) * 1000);
  t = Clock::now();
  size_t removed = 0;
  for (int64_t id = 2; id <= 101 && static_cast<size_t>(id) <= documents; ++id, ++removed) {
    (void)manager->delete_document(id);
  }
  std::fprintf(g_figures, "delete %zu one by one: %7.2f s\n", removed, seconds_since(t));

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
  std::fprintf(g_figures, "init (%s): %8.3f s, RSS %ld MB after init, %ld MB before, peak %ld MB\n",
              std::filesystem::exists(std::filesystem::path(root) / "files") ? "this store "
                                                                             : "empty store",
              seconds, status_kb("VmRSS:") / 1024, rss_before / 1024, status_kb("VmHWM:") / 1024);
  std::fflush(g_figures);
  rag::uninstall_rag_manager_for_tests();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--measure-init" && argc > 2) {
    // Start-up's own lines stay out of the figures.
    g_figures = fdopen(dup(1), "w");
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    measure_init(argv[2]);
    std::fclose(g_figures);
    return 0;
  }
  std::fflush(stdout);
  g_figures = fdopen(dup(1), "w");
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  // The reference scan reads every chunk per keyword: a few runs at the
  // large size take minutes already.
  if (mode == "--smoke") {
    run(20, 4, 4);
  } else {
    if (mode != "--large") run(1'000, 200, 10);
    if (mode != "--small") run(10'000, 200, 3);
  }
  std::fclose(g_figures);
  return 0;
}
