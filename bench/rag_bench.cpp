// Knowledge-base benchmark: adding text beside the bare SQLite work it
// stands on (the anchor), opening a store of a million chunks, ingestion
// throughput of both paths, the store's size with and without its search
// indexes, start-up time and memory, search latency beside the plain LIKE
// scan of the same store (the reference), and deletion time on generated
// stores.
//
//   rag_bench            adding (20 and 100 MB), opening (200,000 and
//                        1,000,000 chunks), then 1,000 documents
//   rag_bench --adding   adding only
//   rag_bench --opening  opening only
//   rag_bench --small    1,000 documents only
//   rag_bench --large    10,000 documents only (about 1.5 GB of text)
//   rag_bench --smoke    small sizes of everything, a quick check that it runs
//
// Documents are generated from a fixed seed: prose with names, phone numbers
// and multi-byte words (about 100 chunks each), and every tenth document a
// JSON-lines file of 100 records (one chunk per line).
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/app.h"
#include "rag/chunking.h"
#include "rag/install.h"
#include "rag/rag.h"
#include "rag/search.h"
#include "rag/store.h"
#include "support/resident_memory.h"
#include "reference_search.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::status_kib;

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

// User and system time of the process: on a shared machine it shows the work
// apart from the waiting.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double wall = 0, cpu = 0;
};

template <class Fn>
Timing timed(Fn&& fn) {
  const auto t = Clock::now();
  const double c = cpu_seconds();
  fn();
  return {seconds_since(t), cpu_seconds() - c};
}

// Figures go here; standard output itself is sent to /dev/null, since every
// search and ingestion prints its diagnostic lines.
FILE* g_figures = stdout;

// Runs measure_init on the store under `root` in a fresh process, which
// prints its figures to g_figures, and waits for it.
void measure_init_in_child(const std::filesystem::path& root) {
  std::fflush(g_figures);
  if (pid_t child = fork(); child == 0) {
    dup2(fileno(g_figures), 1);
    execl("/proc/self/exe", "rag_bench", "--measure-init", root.c_str(), nullptr);
    _exit(127);
  } else if (child > 0) {
    waitpid(child, nullptr, 0);
  }
}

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
  for (const auto& r : {empty_root, root}) measure_init_in_child(r);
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

std::filesystem::path make_temp_root(const char* name) {
  std::string pattern = std::string("/tmp/halvix-rag-bench-") + name + "-XXXXXX";
  return mkdtemp(pattern.data());
}

void exec_or_report(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "anchor: %s: %s\n", sql.c_str(), message != nullptr ? message : "");
  }
  sqlite3_free(message);
}

// The store's definition of `name` with the table renamed, read from a store.
std::string definition_from(const std::filesystem::path& store_file, const char* name,
                            const std::string& renamed) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(store_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::string sql;
  sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = ?", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC);
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    sql = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  const size_t at = sql.find(name);
  if (at != std::string::npos) sql.replace(at, std::strlen(name), renamed);
  return sql;
}

// A pragma's value as a store file keeps it.
std::string stored_pragma(const std::filesystem::path& store_file, const char* name) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(store_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::string value;
  sqlite3_prepare_v2(db, (std::string("PRAGMA ") + name).c_str(), -1, &stmt, nullptr);
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return value;
}

// How the store's file and its writer are set up: the page size and journal
// mode the file took, then the writer's own settings.
std::vector<std::string> store_settings(const std::filesystem::path& store_file) {
  std::vector<std::string> settings = {
      "PRAGMA page_size=" + stored_pragma(store_file, "page_size"),
      "PRAGMA journal_mode=" + stored_pragma(store_file, "journal_mode")};
  for (const char* sql : rag::writer_settings()) settings.emplace_back(sql);
  return settings;
}

// The bare work under adding text: the windows the store cuts (computed
// beforehand, as are their digits) inserted into a plain table and two
// trigram tables, in one transaction, on a fresh file set up as the store
// sets up its own (page size, journal, cache, syncing), so that the two
// differ only by the store's own work.
Timing anchor_insert(const std::filesystem::path& file, const std::vector<std::string>& windows,
                     const std::string& text_table, const std::string& digits_table,
                     const std::vector<std::string>& settings) {
  std::vector<std::string> digits;
  for (const auto& w : windows) digits.push_back(rag::keep_digits(w));
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  for (const auto& sql : settings) exec_or_report(db, sql);
  exec_or_report(db, "CREATE TABLE windows (id INTEGER PRIMARY KEY, text TEXT)");
  exec_or_report(db, text_table);
  exec_or_report(db, digits_table);
  sqlite3_stmt* insert[3] = {};
  const char* sql[3] = {"INSERT INTO windows (text) VALUES (?)",
                        "INSERT INTO anchor_text (rowid, text) VALUES (?, ?)",
                        "INSERT INTO anchor_digits (rowid, digits) VALUES (?, ?)"};
  for (int i = 0; i < 3; ++i) sqlite3_prepare_v2(db, sql[i], -1, &insert[i], nullptr);
  Timing t = timed([&] {
    exec_or_report(db, "BEGIN");
    for (size_t i = 0; i < windows.size(); ++i) {
      sqlite3_bind_text64(insert[0], 1, windows[i].data(), windows[i].size(), SQLITE_STATIC,
                          SQLITE_UTF8);
      sqlite3_step(insert[0]);
      sqlite3_reset(insert[0]);
      const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
      const std::string* values[] = {&windows[i], &digits[i]};
      for (int k = 1; k < 3; ++k) {
        sqlite3_bind_int64(insert[k], 1, id);
        sqlite3_bind_text64(insert[k], 2, values[k - 1]->data(), values[k - 1]->size(),
                            SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_step(insert[k]);
        sqlite3_reset(insert[k]);
      }
    }
    exec_or_report(db, "COMMIT");
  });
  for (auto* stmt : insert) sqlite3_finalize(stmt);
  sqlite3_close(db);
  return t;
}

// Adding one document of `bytes` of prose by path and with its content, each
// into a fresh store, beside the anchor with the store's own index
// definitions and with the earlier ones (positions kept), in the same run.
void compare_adding(size_t bytes) {
  const auto root = make_temp_root("adding");
  const std::string text = Generator(11).prose(bytes, "");
  const auto windows = rag::chunk_text(text, 2000, 300);
  CountingEvents events;
  platform::App app("com.halvix.bench", events);

  auto store = [&](const char* name, const std::function<void(rag::RagManager&)>& add) {
    const auto home = root / name;
    std::filesystem::create_directories(home);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    if (auto r = rag::RagManager::init(app); !r.ok()) {
      std::fprintf(stderr, "init failed: %s\n", r.error().c_str());
      return Timing{};
    }
    auto manager = *rag::rag_manager();
    Timing t = timed([&] { add(*manager); });
    manager.reset();
    rag::uninstall_rag_manager_for_tests();
    return t;
  };
  const auto file = root / "document.txt";
  std::ofstream(file, std::ios::binary) << text;
  const Timing by_path = store("path", [&](rag::RagManager& m) {
    if (auto r = m.add_files({file.string()}); !r.ok()) {
      std::fprintf(stderr, "add_files: %s\n", r.error().c_str());
    }
  });
  const Timing by_content = store("content", [&](rag::RagManager& m) {
    m.add_files_with_content({{{"name", "document.txt"}, {"content", text}}});
  });
  const auto store_file = root / "path" / "halvix" / "rag_store" / "kb.sqlite";
  const auto settings = store_settings(store_file);
  const Timing anchor = anchor_insert(
      root / "anchor.sqlite", windows,
      definition_from(store_file, "chunks_text_index", "anchor_text"),
      definition_from(store_file, "chunks_digits_index", "anchor_digits"), settings);
  const char* positions =
      "CREATE VIRTUAL TABLE %s USING fts5(%s, content='', tokenize='trigram case_sensitive 1')";
  char earlier_text[200], earlier_digits[200];
  std::snprintf(earlier_text, sizeof earlier_text, positions, "anchor_text", "text");
  std::snprintf(earlier_digits, sizeof earlier_digits, positions, "anchor_digits", "digits");
  const Timing anchor_earlier = anchor_insert(root / "anchor-earlier.sqlite", windows,
                                              earlier_text, earlier_digits, settings);

  const double mb = static_cast<double>(text.size()) / 1e6;
  std::fprintf(g_figures, "== adding %.0f MB of text (%zu windows of 2000/300 bytes)\n", mb,
               windows.size());
  std::string set_up;
  for (const auto& sql : settings) set_up += (set_up.empty() ? "" : "; ") + sql.substr(7);
  std::fprintf(g_figures, "(anchor set up as the store: %s)\n", set_up.c_str());
  std::fprintf(g_figures, "%-44s %9s %9s %9s %14s\n", "", "wall s", "MB/s", "cpu s",
               "rate / anchor");
  auto line = [&](const char* name, const Timing& t) {
    std::fprintf(g_figures, "%-44s %9.2f %9.1f %9.2f %13.2fx\n", name, t.wall, mb / t.wall,
                 t.cpu, anchor.wall / t.wall);
  };
  line("anchor: table + the store's two indexes", anchor);
  line("anchor: table + indexes keeping positions", anchor_earlier);
  line("store: rag_add_files (one path)", by_path);
  line("store: rag_add_files_with_content (one)", by_content);
  std::fflush(g_figures);
  std::filesystem::remove_all(root);
}

// A store of `chunks` JSON-lines chunks (one per line, 100 per document).
void grow_store(rag::RagManager& manager, Generator& gen, size_t documents) {
  std::vector<nlohmann::json> items;
  for (size_t i = 0; i < documents; ++i) {
    items.push_back({{"name", "lines" + std::to_string(i) + ".json"}, {"content", gen.json_lines(100)}});
    if (items.size() == 500 || i + 1 == documents) {
      manager.add_files_with_content(items);
      items.clear();
    }
  }
}

void measure_opening(const std::vector<size_t>& sizes) {
  const auto root = make_temp_root("opening");
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  CountingEvents events;
  platform::App app("com.halvix.bench", events);
  Generator gen(5);
  size_t have = 0;
  std::fprintf(g_figures, "== opening a store (fresh process each time)\n");
  for (size_t chunks : sizes) {
    if (auto r = rag::RagManager::init(app); !r.ok()) return;
    auto manager = *rag::rag_manager();
    const Timing grown = timed([&] { grow_store(*manager, gen, (chunks - have) / 100); });
    have = chunks;
    std::fprintf(g_figures, "store of %zu chunks made in %.1f s\n", chunks, grown.wall);
    manager.reset();
    rag::uninstall_rag_manager_for_tests();
    for (int run = 0; run < 2; ++run) {
      // The first opening after the store's pages left the page cache, as
      // after a reboot; the second with them cached.
      if (run == 0) {
        const auto store = root / "halvix" / "rag_store" / "kb.sqlite";
        for (const auto& f : {store, std::filesystem::path(store.string() + "-wal")}) {
          int fd = open(f.c_str(), O_RDONLY);
          if (fd >= 0) {
            fdatasync(fd);
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
          }
        }
      }
      std::fprintf(g_figures, "%s ", run == 0 ? "uncached" : "cached  ");
      measure_init_in_child(root);
    }
  }
  std::filesystem::remove_all(root);
}

// Opens the store under `root` as the program's start-up does and prints the
// time and the process's peak memory.
void measure_init(const char* root) {
  setenv("XDG_DATA_HOME", root, 1);
  CountingEvents events;
  platform::App app("com.halvix.bench", events);
  long rss_before = status_kib("VmRSS");
  auto t = Clock::now();
  auto r = rag::RagManager::init(app);
  double seconds = seconds_since(t);
  if (!r.ok()) {
    std::fprintf(stderr, "init failed: %s\n", r.error().c_str());
    return;
  }
  auto manager = *rag::rag_manager();
  // What opening the knowledge-base tab asks right after start-up.
  t = Clock::now();
  auto docs = manager->list_documents();
  auto chunks = manager->chunk_count();
  const double status_ms = seconds_since(t) * 1000;
  // The full index check runs on the manager's own thread after start-up;
  // searches wait for it.
  const double check_s = timed([&] { manager->wait_for_index_check(); }).wall + seconds;
  std::fprintf(g_figures,
               "init (%8llu chunks): %8.3f s, then status and list %7.1f ms, index check done "
               "%.3f s after start; RSS %ld MB after init, %ld MB before, peak %ld MB\n",
               static_cast<unsigned long long>(chunks.ok() ? *chunks : 0), seconds, status_ms,
               check_s, status_kib("VmRSS") / 1024, rss_before / 1024,
               status_kib("VmHWM") / 1024);
  (void)docs;
  std::fflush(g_figures);
  manager.reset();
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
  const bool all = mode.empty();
  if (mode == "--smoke") {
    compare_adding(1'000'000);
    measure_opening({10'000});
    run(20, 4, 4);
  }
  if (all || mode == "--adding") {
    compare_adding(20'000'000);
    compare_adding(100'000'000);
  }
  if (all || mode == "--opening") measure_opening({200'000, 1'000'000});
  if (all || mode == "--small") run(1'000, 200, 10);
  if (mode == "--large") run(10'000, 200, 3);
  std::fclose(g_figures);
  return 0;
}
