// Knowledge-base benchmark. Every figure stands beside an anchor that does
// the same SQLite work without the store's own, in the same run:
//   - adding: rag_add_files and rag_add_files_with_content beside a bare
//     insert of the same windows (cut, digested and digit-stripped
//     beforehand) into a fresh file with the store's own schema (every
//     table, index and trigger), page size, journal mode and writer settings,
//     with the same statements and the same tokenizer input (lower()), in one
//     transaction; in rounds of turning order, each part after a sync;
//   - searching: a store of N chunks of English-like text (Zipf-distributed
//     common words, a long tail of rare words, names, phone numbers and
//     document codes that share their prefixes); per class of query, p50 and
//     p99 of RagManager::search beside a bare FTS5 index of the same texts
//     (the store's own index definitions, filled in bulk) that looks up every
//     trigram of each keyword with the same LIKE and LIMIT 5, and beside the
//     plain scan; every answer of both checked against the scan's;
//   - opening the store in a fresh process until its first search is
//     answered, with its pages out of the page cache and in it.
//
//   rag_bench                  adding 20 and 100 MB, then searching 200,000 chunks
//   rag_bench --adding [R]     adding only, in R rounds (5)
//   rag_bench --search N [Q [C,...]]
//                              searching a store of N chunks, Q queries per class (100),
//                              only the classes numbered C (from 0, in the order printed)
//   rag_bench --keep DIR ...   (before the mode) keeps the store under DIR, and uses
//                              the one kept there by an earlier run of the same size
//   rag_bench --keep DIR --bare-file N
//                              builds the bare index of the store of N chunks in a file
//                              of its own under DIR, alongside the store's filling;
//                              --search then uses it
//   rag_bench --store-index ...
//                              (after --keep) the bare statements read the store's own
//                              index, which has the same texts and settings, rather than
//                              a copy filled in bulk (at a million chunks the copy takes
//                              as long as filling the store)
//   rag_bench --smoke          small sizes of everything, a quick check that it runs
//
// The corpus and the queries come from fixed seeds.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/app.h"
#include "platform/md5.h"
#include "rag/chunking.h"
#include "rag/install.h"
#include "rag/rag.h"
#include "rag/search.h"
#include "rag/store.h"
#include "rag/unicode_text.h"
#include "reference_search.h"
#include "support/resident_memory.h"

namespace {

using Clock = std::chrono::steady_clock;
using Texts = std::vector<std::string>;
using testsupport::status_kib;

class CountingEvents final : public platform::EventSink {
 public:
  void emit(const std::string&, const nlohmann::json&) override { ++count; }
  size_t count = 0;
};

// The most frequent English words, most frequent first, with the words of a
// sales call among them; drawn with Zipf's law over their rank.
constexpr const char* kCommon[] = {
    "the",      "of",       "and",      "to",       "a",        "in",       "is",
    "it",       "you",      "that",     "he",       "was",      "for",      "on",
    "are",      "with",     "as",       "his",      "they",     "be",       "at",
    "one",      "have",     "this",     "from",     "or",       "had",      "by",
    "not",      "but",      "what",     "some",     "we",       "can",      "out",
    "other",    "were",     "all",      "there",    "when",     "up",       "use",
    "your",     "how",      "said",     "an",       "each",     "she",      "which",
    "do",       "their",    "time",     "if",       "will",     "way",      "about",
    "many",     "then",     "them",     "would",    "like",     "so",       "these",
    "her",      "long",     "make",     "thing",    "see",      "him",      "two",
    "has",      "look",     "more",     "day",      "could",    "go",       "come",
    "did",      "number",   "no",       "most",     "people",   "my",       "over",
    "know",     "than",     "call",     "first",    "who",      "may",      "down",
    "been",     "now",      "find",     "any",      "new",      "work",     "part",
    "take",     "get",      "place",    "made",     "where",    "after",    "back",
    "only",     "year",     "came",     "show",     "every",    "good",     "me",
    "give",     "our",      "under",    "name",     "very",     "through",  "just",
    "meeting",  "project",  "great",    "think",    "say",      "help",     "line",
    "customer", "much",     "mean",     "before",   "move",     "right",    "budget",
    "too",      "same",     "tell",     "does",     "set",      "three",    "want",
    "well",     "also",     "report",   "small",    "end",      "put",      "home",
    "read",     "hand",     "large",    "add",      "even",     "here",     "must",
    "contract", "high",     "such",     "follow",   "why",      "ask",      "change",
    "went",     "quarter",  "kind",     "off",      "need",     "price",    "try",
    "again",    "point",    "review",   "world",    "build",    "office",   "should",
    "country",  "found",    "answer",   "invoice",  "still",    "learn",    "plan",
    "team",     "between",  "state",    "keep",     "never",    "last",     "let",
    "thought",  "city",     "deal",     "start",    "might",    "story",    "account",
    "far",      "product",  "left",     "late",     "run",      "while",    "press",
    "close",    "night",    "real",     "life",     "few",      "order",    "support",
    "delivery", "renewal",  "discount", "schedule", "agenda",   "manager",  "launch",
    "revenue",  "pricing",  "café",     "straße",   "résumé",   "naïve",    "日本語"};

// Rare words: letters drawn by their frequency in English, so that some of
// their trigrams are common and most are not, as in names of people,
// places and products.
constexpr char kLetters[] =
    "eeeeeeeeeeeettttttttaaaaaaaaooooooooiiiiiiinnnnnnnsssssshhhhhhrrrrrrddddllllcccuuummmwwffggyy"
    "ppbbvkjxqz";
constexpr uint32_t kRareIds = 1'000'000;
// Ids above this are rare enough for the rare-word queries.
constexpr uint32_t kRareFrom = 20'000;

constexpr const char* kFirstNames[] = {"Alice", "Bob",   "Carla", "Dmitri", "Eve",   "Farid",
                                       "Grace", "Hiro",  "Inés",  "Jonas",  "Keiko", "Liam",
                                       "Maria", "Nadia", "Omar",  "Priya",  "Rosa",  "Sven",
                                       "Tariq", "Uma",   "Victor", "Wen",   "Yusuf", "Zoe"};
constexpr const char* kLastNames[] = {"Johnson", "Smith",  "Díaz",   "Ivanov",  "Müller",
                                      "Khan",    "Okafor", "Tanaka", "Rossi",   "Nowak",
                                      "Larsen",  "Haddad", "Silva",  "Kowalski", "O'Brien",
                                      "Nguyen",  "Fischer", "García", "Petrov",  "Moreau"};
// Document codes: a 9-character prefix and 5 digits, numbers below kCodes
// in the corpus.
constexpr const char* kCodePrefixes[] = {"HLX-2024-", "INV-00417", "PO-88213-", "SKU-ARC-7"};
constexpr uint32_t kCodes = 20'000;

std::string rare_word(uint32_t id) {
  uint64_t h = id + 0x9E3779B97F4A7C15ull;  // splitmix64: the same word for an id every run
  auto next = [&h] {
    uint64_t z = (h += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  std::string out(5 + next() % 6, ' ');
  for (char& c : out) c = kLetters[next() % (sizeof kLetters - 1)];
  return out;
}

std::string code(uint32_t family, uint32_t number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%05u", static_cast<unsigned>(number));
  return kCodePrefixes[family % 4] + std::string(buf);
}

class Corpus {
 public:
  explicit Corpus(uint32_t seed)
      : rng_(seed), zipf_(zipf_weights().begin(), zipf_weights().end()) {}

  std::string common() { return kCommon[zipf_(rng_)]; }
  // Log-uniform over the ids: a few rare words are frequent, most are rare.
  uint32_t rare_id() {
    const double u = std::uniform_real_distribution<double>(0, std::log(double(kRareIds)))(rng_);
    return static_cast<uint32_t>(std::exp(u)) - 1;
  }
  std::string name() {
    return std::string(kFirstNames[rng_() % std::size(kFirstNames)]) + " " +
           kLastNames[rng_() % std::size(kLastNames)];
  }
  std::string phone_digits() {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%03u%03u%04u", static_cast<unsigned>(200 + rng_() % 800),
                  static_cast<unsigned>(rng_() % 1000), static_cast<unsigned>(rng_() % 10000));
    return buf;
  }
  // Ten digits written as people write them.
  std::string phone(const std::string& d) {
    switch (rng_() % 4) {
      case 0: return "(" + d.substr(0, 3) + ") " + d.substr(3, 3) + "-" + d.substr(6);
      case 1: return d.substr(0, 3) + "-" + d.substr(3, 3) + "-" + d.substr(6);
      case 2: return "+1 " + d.substr(0, 3) + " " + d.substr(3, 3) + " " + d.substr(6);
      default: return d.substr(0, 3) + "." + d.substr(3, 3) + "." + d.substr(6);
    }
  }

  // Prose of about `bytes`: sentences of Zipf words, with rare words, names,
  // phone numbers and codes among them. A sample of the rare words, numbers
  // and codes written is kept for the queries.
  std::string prose(size_t bytes) {
    std::string out;
    out.reserve(bytes + 64);
    bool sentence_start = true;
    while (out.size() < bytes) {
      const unsigned pick = rng_() % 1000;
      std::string word;
      if (pick < 40) {
        const uint32_t id = rare_id();
        word = rare_word(id);
        if (id >= kRareFrom) keep(seen_rare, word);
      } else if (pick < 50) {
        word = name();
      } else if (pick < 53) {
        const std::string d = phone_digits();
        keep(seen_phones, d);
        word = phone(d);
      } else if (pick < 56) {
        word = code(static_cast<uint32_t>(rng_() % 4), static_cast<uint32_t>(rng_() % kCodes));
        keep(seen_codes, word);
      } else {
        word = common();
        if (sentence_start && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
      }
      out += word;
      sentence_start = rng_() % 12 == 0;
      out += sentence_start ? (rng_() % 4 == 0 ? ".\n" : ". ") : " ";
    }
    return out;
  }

  // What a live call's transcript gives the search: lines of speech with the
  // speaker's tag, mostly common words, now and then a name or a rare word.
  std::string transcript(size_t words) {
    std::string out;
    for (size_t i = 0; i < words; ++i) {
      if (i % 40 == 0) out += (rng_() % 2) ? "[MIC] " : "[SYSTEM] ";
      const unsigned pick = rng_() % 100;
      out += pick < 2 ? name() : pick < 5 ? rare_word(rare_id()) : common();
      out += ' ';
    }
    return out;
  }

  std::mt19937& rng() { return rng_; }
  Texts seen_rare, seen_phones, seen_codes;

 private:
  static const std::vector<double>& zipf_weights() {
    static const std::vector<double> weights = [] {
      std::vector<double> w;
      for (size_t r = 0; r < std::size(kCommon); ++r) w.push_back(1.0 / static_cast<double>(r + 1));
      return w;
    }();
    return weights;
  }
  void keep(Texts& into, const std::string& value) {
    if (into.size() < 5000 && ++kept_ % 37 == 0) into.push_back(value);
  }

  std::mt19937 rng_;
  std::discrete_distribution<size_t> zipf_;
  uint64_t kept_ = 0;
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

void print_load() {
  std::ifstream in("/proc/loadavg");
  std::string load;
  std::getline(in, load);
  std::fprintf(g_figures, "(load average: %s)\n", load.c_str());
  std::fflush(g_figures);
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

// Rows of a query on `file` opened read-only, each row's columns as texts.
std::vector<Texts> rows_of(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::vector<Texts> rows;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      Texts row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row.emplace_back(text != nullptr ? text : "");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The store's schema as it keeps it, in the order it was made: every table,
// index and trigger, without the tables FTS5 makes for itself.
Texts store_schema(const std::filesystem::path& store_file) {
  const auto rows = rows_of(store_file,
                            "SELECT name, sql FROM sqlite_master WHERE sql IS NOT NULL AND name "
                            "NOT LIKE 'sqlite_%' ORDER BY rowid");
  Texts virtual_tables, schema;
  for (const auto& row : rows) {
    if (row[1].rfind("CREATE VIRTUAL TABLE", 0) == 0) virtual_tables.push_back(row[0] + "_");
  }
  for (const auto& row : rows) {
    const bool shadow = std::any_of(virtual_tables.begin(), virtual_tables.end(),
                                    [&](const std::string& v) { return row[0].rfind(v, 0) == 0; });
    if (!shadow) schema.push_back(row[1]);
  }
  return schema;
}

// How the store's file and its writer are set up: the page size and journal
// mode the file took, then the writer's own settings.
Texts store_settings(const std::filesystem::path& store_file) {
  auto pragma = [&](const char* sql) {
    auto rows = rows_of(store_file, sql);
    return rows.empty() ? std::string() : rows[0][0];
  };
  Texts settings = {"PRAGMA page_size=" + pragma("PRAGMA page_size"),
                    "PRAGMA journal_mode=" + pragma("PRAGMA journal_mode")};
  for (const char* sql : rag::writer_settings()) settings.emplace_back(sql);
  return settings;
}

// The bare work under adding one document: its row and its windows' rows in
// `chunks` and both indexes, with the statements the store runs, into a
// fresh file with the store's schema and settings, in one transaction.
Timing anchor_insert(const std::filesystem::path& file, const Texts& schema, const Texts& settings,
                     const Texts& windows) {
  Texts digits, digests;
  for (const auto& w : windows) {
    digits.push_back(rag::keep_digits(w));
    digests.push_back(platform::md5_hex(w));
  }
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  for (const auto& sql : settings) exec_or_report(db, sql);
  for (const auto& sql : schema) exec_or_report(db, sql);
  const char* sql[] = {
      "INSERT INTO documents (path, title, mime, size, added_at) VALUES (?, ?, ?, ?, ?)",
      "INSERT INTO chunks (doc_id, ord, text, sha256, digits) VALUES (?, ?, ?, ?, ?)",
      "INSERT INTO chunks_text_index(rowid, text) VALUES (?, lower(?))",
      "INSERT INTO chunks_digits_index(rowid, digits) VALUES (?, ?)"};
  sqlite3_stmt* stmt[4] = {};
  for (int i = 0; i < 4; ++i) {
    if (sqlite3_prepare_v2(db, sql[i], -1, &stmt[i], nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "anchor: %s: %s\n", sql[i], sqlite3_errmsg(db));
    }
  }
  auto text = [](sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  };
  auto step = [&](sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) std::fprintf(stderr, "anchor: %s\n", sqlite3_errmsg(db));
    sqlite3_reset(s);
  };
  Timing t = timed([&] {
    exec_or_report(db, "BEGIN DEFERRED");
    const std::string name = "document.txt", mime = "text/plain";
    text(stmt[0], 1, name);
    text(stmt[0], 2, name);
    text(stmt[0], 3, mime);
    sqlite3_bind_int64(stmt[0], 4, 0);
    sqlite3_bind_int64(stmt[0], 5, 0);
    step(stmt[0]);
    const sqlite3_int64 doc = sqlite3_last_insert_rowid(db);
    for (size_t i = 0; i < windows.size(); ++i) {
      sqlite3_bind_int64(stmt[1], 1, doc);
      sqlite3_bind_int64(stmt[1], 2, static_cast<sqlite3_int64>(i));
      text(stmt[1], 3, windows[i]);
      text(stmt[1], 4, digests[i]);
      text(stmt[1], 5, digits[i]);
      step(stmt[1]);
      const sqlite3_int64 id = sqlite3_last_insert_rowid(db);
      sqlite3_bind_int64(stmt[2], 1, id);
      text(stmt[2], 2, windows[i]);
      step(stmt[2]);
      sqlite3_bind_int64(stmt[3], 1, id);
      text(stmt[3], 2, digits[i]);
      step(stmt[3]);
    }
    exec_or_report(db, "COMMIT");
  });
  for (auto* s : stmt) sqlite3_finalize(s);
  sqlite3_close(db);
  return t;
}

// Adding one document of `bytes` of prose by path and with its content, each
// into a fresh store, beside the anchor into a fresh file, in `rounds`
// rounds whose order turns (anchor first, then second, then last), so that
// none of the three always meets the page cache or the disk as the one
// before it left them. Before each timed part every dirty page is written
// out and the last part's files are gone: writeback of the part before is
// not counted to the next. The figures are medians of the rounds, the
// ratios medians of each round's own ratios.
void compare_adding(size_t bytes, int rounds) {
  const auto root = make_temp_root("adding");
  const std::string text = Corpus(11).prose(bytes);
  const auto windows = rag::chunk_text(text, 2000, 300);
  CountingEvents events;
  platform::App app("com.halvix.bench", events);
  const auto file = root / "document.txt";
  std::ofstream(file, std::ios::binary) << text;

  // The store's schema and settings, from a store made once for them.
  Texts schema, settings;
  {
    const auto home = root / "definitions";
    std::filesystem::create_directories(home);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    if (auto r = rag::RagManager::init(app); !r.ok()) {
      std::fprintf(stderr, "init failed: %s\n", r.error().c_str());
      return;
    }
    (*rag::rag_manager())->wait_for_index_check();
    rag::uninstall_rag_manager_for_tests();
    const auto store_file = home / "halvix" / "rag_store" / "kb.sqlite";
    schema = store_schema(store_file);
    settings = store_settings(store_file);
    std::filesystem::remove_all(home);
  }

  auto store = [&](const std::function<void(rag::RagManager&)>& add) {
    const auto home = root / "store";
    std::filesystem::create_directories(home);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    if (auto r = rag::RagManager::init(app); !r.ok()) {
      std::fprintf(stderr, "init failed: %s\n", r.error().c_str());
      return Timing{};
    }
    auto manager = *rag::rag_manager();
    manager->wait_for_index_check();
    sync();
    Timing t = timed([&] { add(*manager); });
    manager.reset();
    rag::uninstall_rag_manager_for_tests();
    std::filesystem::remove_all(home);
    return t;
  };
  enum Part { kAnchor, kByPath, kByContent };
  auto run = [&](Part part) {
    switch (part) {
      case kAnchor: {
        const auto anchor_file = root / "anchor.sqlite";
        sync();
        const Timing t = anchor_insert(anchor_file, schema, settings, windows);
        for (const char* end : {"", "-wal", "-shm"}) {
          std::filesystem::remove(anchor_file.string() + end);
        }
        return t;
      }
      case kByPath:
        return store([&](rag::RagManager& m) {
          if (auto r = m.add_files({file.string()}); !r.ok()) {
            std::fprintf(stderr, "add_files: %s\n", r.error().c_str());
          }
        });
      case kByContent:
        return store([&](rag::RagManager& m) {
          m.add_files_with_content({{{"name", "document.txt"}, {"content", text}}});
        });
    }
    return Timing{};
  };
  std::vector<Timing> times[3];
  for (int r = 0; r < rounds; ++r) {
    // The anchor runs first, second or last in turn; the store's two ways
    // swap places between rounds.
    Part order[3] = {kAnchor, r % 2 == 0 ? kByPath : kByContent,
                     r % 2 == 0 ? kByContent : kByPath};
    std::rotate(order, order + (3 - r % 3) % 3, order + 3);
    for (Part part : order) times[part].push_back(run(part));
  }

  auto median_of = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  auto field = [&](Part part, double Timing::*member) {
    std::vector<double> v;
    for (const Timing& t : times[part]) v.push_back(t.*member);
    return v;
  };
  // The store's rate over the anchor's, round by round.
  auto ratios = [&](Part part, double Timing::*member) {
    std::vector<double> v;
    for (int r = 0; r < rounds; ++r) v.push_back(times[kAnchor][r].*member / times[part][r].*member);
    return v;
  };
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::fprintf(g_figures,
               "== adding %.0f MB of text (%zu windows of 2000/300 bytes), %d rounds, medians\n", mb,
               windows.size(), rounds);
  std::fprintf(g_figures, "%-42s %8s %8s %8s %14s %9s %11s\n", "", "wall s", "MB/s", "cpu s",
               "rate / anchor", "(range)", "cpu / anchor");
  auto line = [&](const char* name, Part part) {
    const auto wall = ratios(part, &Timing::wall);
    const double wall_s = median_of(field(part, &Timing::wall));
    std::fprintf(g_figures, "%-42s %8.2f %8.1f %8.2f %13.2fx %4.2f-%4.2f %10.2fx\n", name, wall_s,
                 mb / wall_s, median_of(field(part, &Timing::cpu)), median_of(wall),
                 *std::min_element(wall.begin(), wall.end()),
                 *std::max_element(wall.begin(), wall.end()), median_of(ratios(part, &Timing::cpu)));
  };
  line("anchor: the same rows, the store's schema", kAnchor);
  line("store: rag_add_files (one path)", kByPath);
  line("store: rag_add_files_with_content (one)", kByContent);
  print_load();
  std::filesystem::remove_all(root);
}

// The search on the bare tables, as the plain statements define it: the
// phone digits as one phrase of the digits index, then per keyword every
// trigram of its literal pieces (between "%" and "_", up to a NUL) with the
// same LIKE and LIMIT 5; a keyword without a piece of three characters is
// scanned.
// The tables the bare statements read: a copy of the store's index filled
// in bulk, or with --store-index the store's own.
struct BareTables {
  std::string text = "bare_text", digits = "bare_digits";
};
BareTables g_bare;

Texts bare_search(sqlite3* db, std::string_view query, uint64_t top_k) {
  const rag::QueryPlan plan = rag::plan_query(query);
  Texts results;
  std::unordered_set<std::string> seen;
  auto collect = [&](sqlite3_stmt* stmt) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      std::string text = rag::text::to_valid_utf8(
          std::string_view(bytes, static_cast<size_t>(sqlite3_column_bytes(stmt, 0))));
      if (seen.insert(text).second) results.push_back(std::move(text));
    }
    sqlite3_finalize(stmt);
  };
  auto quoted = [](std::string_view term) {
    std::string out = "\"";
    for (char c : term) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  };
  sqlite3_stmt* stmt = nullptr;
  if (plan.phone) {
    const std::string& t = g_bare.digits;
    const std::string sql = "SELECT chunks.text FROM " + t + " CROSS JOIN chunks ON chunks.id = " +
                            t + ".rowid WHERE " + t + " MATCH ? ORDER BY " + t + ".rowid";
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    const std::string match = quoted(rag::keep_digits(*plan.phone));
    sqlite3_bind_text(stmt, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    collect(stmt);
  }
  for (std::string_view keyword : plan.keywords) {
    const std::string_view literal = keyword.substr(0, keyword.find('\0'));
    std::string match;
    std::vector<size_t> starts;
    auto close_piece = [&](size_t end) {
      starts.push_back(end);
      for (size_t i = 0; i + 3 < starts.size(); ++i) {
        std::string term(literal.substr(starts[i], starts[i + 3] - starts[i]));
        for (char& c : term) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        match += (match.empty() ? "" : " AND ") + quoted(term);
      }
      starts.clear();
    };
    for (size_t pos = 0; pos < literal.size();) {
      const size_t here = pos;
      const char32_t c = rag::text::next_char(literal, pos);
      if (c == '%' || c == '_') {
        close_piece(here);
      } else {
        starts.push_back(here);
      }
    }
    close_piece(literal.size());
    const std::string pattern = "%" + std::string(keyword) + "%";
    if (match.empty()) {
      sqlite3_prepare_v2(db, "SELECT text FROM chunks WHERE text LIKE ? LIMIT 5", -1, &stmt, nullptr);
      sqlite3_bind_text64(stmt, 1, pattern.data(), pattern.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const std::string& t = g_bare.text;
      const std::string sql = "SELECT chunks.text FROM " + t + " CROSS JOIN chunks ON chunks.id = " +
                              t + ".rowid WHERE " + t + " MATCH ? AND chunks.text LIKE ? ORDER BY " +
                              t + ".rowid LIMIT 5";
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
      sqlite3_bind_text64(stmt, 1, match.data(), match.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      sqlite3_bind_text64(stmt, 2, pattern.data(), pattern.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    collect(stmt);
  }
  if (results.size() > top_k) results.resize(static_cast<size_t>(top_k));
  return results;
}

// CPU time of the calling thread, where both searches run: on a busy machine
// it leaves out the waits for a core.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Latency {
  double p50 = 0, p99 = 0;
};

Latency summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Fills the store under `root` (XDG_DATA_HOME) with about `chunks` chunks:
// documents of 100 windows, 20 to a call.
Corpus grow_store(platform::App& app, const std::filesystem::path& root, size_t chunks) {
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  Corpus corpus(42);
  if (auto r = rag::RagManager::init(app); !r.ok()) {
    std::fprintf(stderr, "init failed: %s\n", r.error().c_str());
    return corpus;
  }
  auto manager = *rag::rag_manager();
  manager->wait_for_index_check();
  const size_t documents = std::max<size_t>(1, chunks / 100);
  // A kept store is used again: its text is made once more for the samples
  // the queries draw from, and not added.
  if (auto have = manager->chunk_count(); have.ok() && *have > 0) {
    for (size_t i = 0; i < documents; ++i) (void)corpus.prose(170'300);
    std::fprintf(g_figures, "store of %llu chunks kept from an earlier run\n",
                 static_cast<unsigned long long>(*have));
    manager.reset();
    rag::uninstall_rag_manager_for_tests();
    return corpus;
  }
  std::vector<nlohmann::json> items;
  uint64_t bytes = 0;
  double seconds = 0;
  for (size_t i = 0; i < documents; ++i) {
    std::string text = corpus.prose(170'300);
    bytes += text.size();
    items.push_back({{"name", "doc" + std::to_string(i) + ".txt"}, {"content", std::move(text)}});
    if (items.size() == 20 || i + 1 == documents) {
      seconds += timed([&] { manager->add_files_with_content(items); }).wall;
      items.clear();
    }
  }
  auto count = manager->chunk_count();
  std::fprintf(g_figures, "store of %llu chunks (%.0f MB of text) added in %.1f s\n",
               static_cast<unsigned long long>(count.ok() ? *count : 0), bytes / 1e6, seconds);
  manager.reset();
  rag::uninstall_rag_manager_for_tests();
  return corpus;
}

// The bare index: the store's own definitions under other names, filled in
// bulk from the same chunks with the same tokenizer input.
void build_bare_index(const std::filesystem::path& store_file) {
  auto definition = [&](const char* name, const char* renamed) {
    auto rows = rows_of(store_file, (std::string("SELECT sql FROM sqlite_master WHERE name = '") +
                                     name + "'").c_str());
    std::string sql = rows.empty() ? "" : rows[0][0];
    if (auto at = sql.find(name); at != std::string::npos) sql.replace(at, std::strlen(name), renamed);
    return sql;
  };
  if (!rows_of(store_file, "SELECT 1 FROM sqlite_master WHERE name = 'bare_text'").empty()) return;
  const std::string text_table = definition("chunks_text_index", "bare_text");
  const std::string digits_table = definition("chunks_digits_index", "bare_digits");
  sqlite3* db = nullptr;
  sqlite3_open(store_file.c_str(), &db);
  const Timing t = timed([&] {
    for (const std::string& sql :
         {std::string("BEGIN"), text_table, digits_table,
          std::string("INSERT INTO bare_text(rowid, text) SELECT id, lower(text) FROM chunks"),
          std::string("INSERT INTO bare_digits(rowid, digits) SELECT id, digits FROM chunks"),
          std::string("COMMIT")}) {
      exec_or_report(db, sql);
    }
  });
  sqlite3_close(db);
  std::fprintf(g_figures, "bare index (%s) filled in %.1f s\n", text_table.c_str(), t.wall);
}

// The bare index in a file of its own, from the same texts made again and cut
// as the store cuts them, in the same order: a table of the texts beside the
// store's index definitions. It can be built while the store is (it takes
// as long as filling the store).
void build_bare_file(const std::filesystem::path& file, size_t chunks) {
  const auto root = make_temp_root("definitions");
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  CountingEvents events;
  platform::App app("com.halvix.bench", events);
  if (auto r = rag::RagManager::init(app); !r.ok()) return;
  (*rag::rag_manager())->wait_for_index_check();
  rag::uninstall_rag_manager_for_tests();
  const auto definitions = root / "halvix" / "rag_store" / "kb.sqlite";
  auto definition = [&](const char* name, const char* renamed) {
    auto rows = rows_of(definitions, (std::string("SELECT sql FROM sqlite_master WHERE name = '") +
                                      name + "'").c_str());
    std::string sql = rows.empty() ? "" : rows[0][0];
    if (auto at = sql.find(name); at != std::string::npos) sql.replace(at, std::strlen(name), renamed);
    return sql;
  };
  const std::string text_table = definition("chunks_text_index", "bare_text");
  const std::string digits_table = definition("chunks_digits_index", "bare_digits");
  std::filesystem::remove_all(root);
  const auto building = file.string() + ".part";
  std::filesystem::remove(building);
  sqlite3* db = nullptr;
  sqlite3_open(building.c_str(), &db);
  for (const std::string& sql :
       {std::string("PRAGMA page_size=16384"), std::string("PRAGMA journal_mode=WAL"),
        std::string("CREATE TABLE chunks (id INTEGER PRIMARY KEY, text TEXT, digits TEXT)"),
        text_table, digits_table}) {
    exec_or_report(db, sql);
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO chunks (text, digits) VALUES (?, ?)", -1, &insert, nullptr);
  Corpus corpus(42);
  const size_t documents = std::max<size_t>(1, chunks / 100);
  const Timing t = timed([&] {
    for (size_t i = 0; i < documents; ++i) {
      const std::string text = corpus.prose(170'300);
      exec_or_report(db, "BEGIN");
      for (std::string_view chunk : rag::chunk_views(text, 2000, 300)) {
        const std::string digits = rag::keep_digits(chunk);
        sqlite3_bind_text64(insert, 1, chunk.data(), chunk.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_text64(insert, 2, digits.data(), digits.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_step(insert);
        sqlite3_reset(insert);
      }
      exec_or_report(db, "COMMIT");
    }
    exec_or_report(db, "BEGIN");
    exec_or_report(db, "INSERT INTO bare_text(rowid, text) SELECT id, lower(text) FROM chunks");
    exec_or_report(db, "INSERT INTO bare_digits(rowid, digits) SELECT id, digits FROM chunks");
    exec_or_report(db, "COMMIT");
  });
  sqlite3_finalize(insert);
  exec_or_report(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  std::filesystem::rename(building, file);
  std::fprintf(g_figures, "bare index file of %zu documents built in %.1f s\n", documents, t.wall);
}

void report_sizes(const std::filesystem::path& store_file) {
  auto rows = rows_of(store_file,
                      "SELECT sum(pgsize) FILTER (WHERE name LIKE 'chunks_%_index%' OR name = "
                      "'idx_chunks_digits_missing'), sum(pgsize) FROM dbstat");
  const double index = rows.empty() ? 0 : std::atof(rows[0][0].c_str());
  const double total = rows.empty() ? 0 : std::atof(rows[0][1].c_str());
  std::fprintf(g_figures, "store on disk: %.0f MB, of which the search indexes %.0f MB (%.2fx the rest)\n",
               total / 1e6, index / 1e6, index / std::max(1.0, total - index));
}

void drop_from_page_cache(const std::filesystem::path& store_file) {
  for (const auto& f : {store_file, std::filesystem::path(store_file.string() + "-wal")}) {
    int fd = open(f.c_str(), O_RDONLY);
    if (fd >= 0) {
      fdatasync(fd);
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      close(fd);
    }
  }
}

// Runs measure_opening on the store under `root` in a fresh process, which
// prints its figures to g_figures, and waits for it.
void measure_opening_in_child(const std::filesystem::path& root, const std::string& query) {
  std::fflush(g_figures);
  if (pid_t child = fork(); child == 0) {
    dup2(fileno(g_figures), 1);
    execl("/proc/self/exe", "rag_bench", "--measure-opening", root.c_str(), query.c_str(), nullptr);
    _exit(127);
  } else if (child > 0) {
    waitpid(child, nullptr, 0);
  }
}

// Opens the store under `root` as the program's start-up does and answers
// one search: the time until init returns and until the answer, and the
// process's memory.
void measure_opening(const char* root, const char* query) {
  setenv("XDG_DATA_HOME", root, 1);
  CountingEvents events;
  platform::App app("com.halvix.bench", events);
  const long rss_before = status_kib("VmRSS");
  const auto t = Clock::now();
  auto r = rag::RagManager::init(app);
  const double init_s = seconds_since(t);
  if (!r.ok()) {
    std::fprintf(stderr, "init failed: %s\n", r.error().c_str());
    return;
  }
  auto manager = *rag::rag_manager();
  auto found = manager->search(query);
  const double answered_s = seconds_since(t);
  std::fprintf(g_figures,
               "init returned after %.3f s, first search answered after %.3f s (%zu texts); RSS %ld "
               "MB, %ld MB before, peak %ld MB\n",
               init_s, answered_s, found.ok() ? found->size() : 0, status_kib("VmRSS") / 1024,
               rss_before / 1024, status_kib("VmHWM") / 1024);
  std::fflush(g_figures);
  manager.reset();
  rag::uninstall_rag_manager_for_tests();
}

struct QueryClass {
  const char* name;
  std::function<std::string()> make;
};

// The classes of query, drawn from what the corpus wrote (rare words, phone
// numbers, codes) and from fixed lists.
std::vector<QueryClass> query_classes(Corpus& corpus, std::mt19937& rng) {
  auto any = [&rng](const Texts& from, const std::string& otherwise) {
    return from.empty() ? otherwise : from[rng() % from.size()];
  };
  // Two common words run together: every trigram at the ends is common,
  // and only those across the seam are rare.
  static const Texts kAbsent = {"andthe",  "forthem", "ofthat",  "inthe",    "tothe",
                                "withthe", "fromthe", "isthat",  "andthat",  "forthe",
                                "onthe",   "atthe",   "bythe",   "thatthe",  "withthem",
                                "ofthe",   "andfor",  "thewith", "theyhave", "wasthe"};
  return {
      {"rare word", [&, any] { return any(corpus.seen_rare, rare_word(kRareIds - 1)); }},
      {"common word",
       [&rng] {
         std::string w;
         while (w.size() < 3) w = kCommon[rng() % 60];
         return w;
       }},
      {"phone number",
       [&, any] {
         const std::string d = any(corpus.seen_phones, "5551234567");
         return "call " + d.substr(0, 3) + " " + d.substr(3, 3) + " " + d.substr(6);
       }},
      {"absent word, common trigrams", [&rng] { return kAbsent[rng() % kAbsent.size()]; }},
      {"shared-prefix code",
       [&, any] {
         // Half of them absent: a number no code of the corpus has.
         if (rng() % 2) return any(corpus.seen_codes, code(0, 1));
         return code(static_cast<uint32_t>(rng() % 4), kCodes + static_cast<uint32_t>(rng() % 70000));
       }},
      {"200-word transcript", [&] { return corpus.transcript(200); }},
  };
}

// `only`: the numbers of the classes to run, such as "0,2"; empty for all.
void measure_searches(const std::filesystem::path& root, size_t per_class, Corpus& corpus,
                      const std::string& only) {
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  CountingEvents events;
  platform::App app("com.halvix.bench", events);
  if (auto r = rag::RagManager::init(app); !r.ok()) return;
  auto manager = *rag::rag_manager();
  manager->wait_for_index_check();
  const auto store_file = root / "halvix" / "rag_store" / "kb.sqlite";
  sqlite3 *bare = nullptr, *scan = nullptr;
  const auto bare_file = root / "bare.sqlite";
  sqlite3_open_v2((std::filesystem::exists(bare_file) ? bare_file : store_file).c_str(), &bare,
                  SQLITE_OPEN_READONLY, nullptr);
  sqlite3_open_v2(store_file.c_str(), &scan, SQLITE_OPEN_READONLY, nullptr);
  const uint64_t top_k = manager->config().top_k;

  // Every page of both indexes read once: neither meets the disk where the
  // other meets the page cache.
  for (const char* table : {"chunks_text_index_data", "chunks_digits_index_data"}) {
    exec_or_report(scan, std::string("SELECT sum(length(block)) FROM ") + table);
  }
  for (const std::string& table : {g_bare.text + "_data", g_bare.digits + "_data"}) {
    exec_or_report(bare, "SELECT sum(length(block)) FROM " + table);
  }
  std::mt19937 rng(7);
  auto classes = query_classes(corpus, rng);
  std::fprintf(g_figures, "%-30s %21s %21s %23s %16s %16s %s\n", "search (ms, wall)",
               "ours p50 / p99", "bare index p50 / p99", "plain scan p50 / p99",
               "ours/bare p50 p99", "cpu: p50 p99",
               "answers differ from the scan (ours, bare)");
  for (size_t number = 0; number < classes.size(); ++number) {
    const auto& c = classes[number];
    if (!only.empty() && ("," + only + ",").find("," + std::to_string(number) + ",") == std::string::npos) {
      continue;
    }
    // Each connection's first statements, untimed.
    for (int i = 0; i < 3; ++i) {
      const std::string q = c.make();
      (void)manager->search(q);
      (void)bare_search(bare, q, top_k);
    }
    std::vector<double> ours_ms, bare_ms, scan_ms, ours_cpu, bare_cpu;
    size_t ours_differ = 0, bare_differ = 0;
    std::string first_difference;
    for (size_t i = 0; i < per_class; ++i) {
      const std::string q = c.make();
      std::optional<Texts> ours;
      Texts from_bare;
      auto run_ours = [&] {
        const auto t = Clock::now();
        const double cpu = thread_cpu_ms();
        auto found = manager->search(q);
        ours_cpu.push_back(thread_cpu_ms() - cpu);
        ours_ms.push_back(seconds_since(t) * 1000);
        if (found.ok()) ours = std::move(*found);
      };
      auto run_bare = [&] {
        const auto t = Clock::now();
        const double cpu = thread_cpu_ms();
        from_bare = bare_search(bare, q, top_k);
        bare_cpu.push_back(thread_cpu_ms() - cpu);
        bare_ms.push_back(seconds_since(t) * 1000);
      };
      // Alternately first, so neither always finds the other's pages cached.
      if (i % 2 == 0) {
        run_ours();
        run_bare();
      } else {
        run_bare();
        run_ours();
      }
      const auto t = Clock::now();
      const Texts expected = rag::reference_search(scan, q, top_k);
      scan_ms.push_back(seconds_since(t) * 1000);
      if (!ours || *ours != expected) {
        ++ours_differ;
        if (first_difference.empty()) first_difference = q.substr(0, 80);
      }
      bare_differ += from_bare != expected;
    }
    const Latency o = summarise(ours_ms), b = summarise(bare_ms), s = summarise(scan_ms);
    const Latency oc = summarise(ours_cpu), bc = summarise(bare_cpu);
    auto ratio = [](double x, double y) { return x / std::max(y, 1e-6); };
    std::fprintf(g_figures,
                 "%-30s %9.2f / %9.2f %9.2f / %9.2f %10.1f / %10.1f %7.2fx %6.2fx %7.2fx %6.2fx  "
                 "%zu, %zu of %zu%s%s\n",
                 c.name, o.p50, o.p99, b.p50, b.p99, s.p50, s.p99, ratio(o.p50, b.p50),
                 ratio(o.p99, b.p99), ratio(oc.p50, bc.p50), ratio(oc.p99, bc.p99), ours_differ,
                 bare_differ, per_class,
                 first_difference.empty() ? "" : "; first: ", first_difference.c_str());
    std::fflush(g_figures);
  }
  sqlite3_close(bare);
  sqlite3_close(scan);
  print_load();

  if (only.empty()) {
    const auto t = Clock::now();
    (void)manager->delete_document(1);
    std::fprintf(g_figures, "delete one document: %.2f ms\n", seconds_since(t) * 1000);
  }
  manager.reset();
  rag::uninstall_rag_manager_for_tests();
}

void search_benchmark(size_t chunks, size_t per_class, const std::filesystem::path& kept,
                      const std::string& only = "") {
  const auto root = kept.empty() ? make_temp_root("search") : kept;
  std::filesystem::create_directories(root);
  const auto store_file = root / "halvix" / "rag_store" / "kb.sqlite";
  CountingEvents events;
  platform::App app("com.halvix.bench", events);
  std::fprintf(g_figures, "== searching a store of %zu chunks, %zu queries per class\n", chunks,
               per_class);
  print_load();
  Corpus corpus = grow_store(app, root, chunks);
  report_sizes(store_file);
  if (g_bare.text == "bare_text" && !std::filesystem::exists(root / "bare.sqlite")) {
    build_bare_index(store_file);
  }
  print_load();
  measure_searches(root, per_class, corpus, only);
  // A run of some classes may have others beside it on the same store, which
  // deleting and opening would disturb.
  if (!only.empty()) return;
  // Opening last: it takes the store out of the page cache.
  const std::string first_query = corpus.seen_rare.empty() ? "meeting" : corpus.seen_rare.back();
  std::fprintf(g_figures, "opening in a fresh process, store uncached: ");
  drop_from_page_cache(store_file);
  measure_opening_in_child(root, first_query);
  std::fprintf(g_figures, "opening in a fresh process, store cached:   ");
  measure_opening_in_child(root, first_query);
  if (kept.empty()) std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "--measure-opening") {
    // Start-up's own lines stay out of the figures.
    g_figures = fdopen(dup(1), "w");
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    measure_opening(args[1].c_str(), args[2].c_str());
    std::fclose(g_figures);
    return 0;
  }
  std::filesystem::path kept;
  if (args.size() >= 2 && args[0] == "--keep") {
    kept = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (!args.empty() && args[0] == "--store-index") {
    g_bare = {"chunks_text_index", "chunks_digits_index"};
    args.erase(args.begin());
  }
  const std::string mode = args.empty() ? "" : args[0];
  std::fflush(stdout);
  g_figures = fdopen(dup(1), "w");
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  if (mode == "--smoke") {
    compare_adding(1'000'000, 1);
    search_benchmark(2'000, 10, kept);
  } else if (mode == "--adding") {
    const int rounds = args.size() >= 2 ? std::max(1, std::stoi(args[1])) : 5;
    compare_adding(20'000'000, rounds);
    compare_adding(100'000'000, rounds);
  } else if (mode == "--bare-file" && args.size() >= 2 && !kept.empty()) {
    std::filesystem::create_directories(kept);
    build_bare_file(kept / "bare.sqlite", std::stoul(args[1]));
  } else if (mode == "--search" && args.size() >= 2) {
    search_benchmark(std::stoul(args[1]), args.size() >= 3 ? std::stoul(args[2]) : 100, kept,
                     args.size() >= 4 ? args[3] : "");
  } else if (mode.empty()) {
    compare_adding(20'000'000, 5);
    compare_adding(100'000'000, 5);
    search_benchmark(200'000, 100, kept);
  } else {
    std::fprintf(stderr,
                 "usage: rag_bench [--keep DIR] [--store-index] [--smoke | --adding [R] | --search N "
                 "[Q [C,...]] | --bare-file N]\n");
    return 2;
  }
  std::fclose(g_figures);
  return 0;
}
