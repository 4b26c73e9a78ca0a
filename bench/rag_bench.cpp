// Knowledge-base benchmark. Every figure stands beside an anchor that does
// the same SQLite work without the store's own, in the same run:
//   - adding (rag_adding.h): rag_add_files and rag_add_files_with_content
//     beside a bare insert of the same windows (cut, digested and
//     digit-stripped beforehand) into a fresh file with the store's own
//     schema (every table, index and trigger), page size, journal mode and
//     writer settings, with the same statements and the same tokenizer input
//     (lower()), in one transaction; in rounds of turning order, each part
//     after a sync;
//   - searching: a store of N chunks of English-like text (rag_corpus.h),
//     filled through its own additions, 20 documents of 100 windows a call
//     as users fill it, then left to merge its indexes as it does when
//     writes are quiet; per class of query, p50 and p99 of
//     RagManager::search beside the anchor, a file of its own holding the
//     same chunk texts (same ids) and a bare index of them (the store's own
//     index definitions) filled in bulk and merged, looked up with every
//     trigram of each keyword, the same LIKE and LIMIT 5; and beside the
//     plain scan. Every answer of both is checked against the scan's. The two
//     run in turns, first by turns; the figures are the percentiles, the
//     median of each query's own ratio and each side's fastest;
//   - opening the store in a fresh process until its first search is
//     answered, with its pages out of the page cache and in it;
//   - a small addition: 20 documents added to a copy of a store whose
//     indexes are merged whole, the bytes the process writes for it and for
//     the idle work after it (/proc/self/io), and the searches before and
//     after that work beside the bare merged anchor of the same chunks (the
//     anchor of the store before, with the added chunks indexed in bulk and
//     merged again).
//
//   rag_bench                  adding 20 and 100 MB, then searching 200,000 chunks
//   rag_bench --adding [R]     adding only, in R rounds (5)
//   rag_bench --search N[,N...] [Q [C,...]]
//                              searching stores of N chunks, Q queries per class (100),
//                              only the classes numbered C (from 0, in the order printed)
//   rag_bench --small-addition N[,N...] [Q [C,...]]
//                              adding 20 documents to merged stores of N chunks
//   rag_bench --keep DIR ...   (before the mode) keeps each store and its anchor under
//                              DIR/<N>, and uses those kept there by an earlier run
//   rag_bench --smoke          small sizes of everything, a quick check that it runs
//
// The corpus and the queries come from fixed seeds.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <time.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/app.h"
#include "rag/chunking.h"
#include "rag/install.h"
#include "rag/rag.h"
#include "rag/search.h"
#include "rag/search_index.h"
#include "rag/unicode_text.h"
#include "rag_adding.h"
#include "rag_corpus.h"
#include "process_figures.h"
#include "rag_figures.h"
#include "reference_search.h"
#include "support/resident_memory.h"

namespace {

using namespace ragbench;
using testsupport::status_kib;

// The search on the anchor's bare tables, as the plain statements define
// it: the phone digits' four-digit pieces in the digits index, the rows
// whose digits hold them; then per keyword
// the four-character pieces of its literal pieces (between "%" and "_", up
// to a NUL) in the quad index, or where it has none its trigrams in the
// text index, with the same LIKE and LIMIT 5; a keyword without a piece of
// three characters is scanned.
// The anchor's name for one of the store's index tables: bare_text for
// chunks_text_index.
std::string bare_name(std::string_view table) {
  table.remove_prefix(std::string_view("chunks_").size());
  table.remove_suffix(std::string_view("_index").size());
  return "bare_" + std::string(table);
}
struct BareTables {
  std::string text = bare_name("chunks_text_index"), digits = bare_name("chunks_digits_index"),
              quad = bare_name("chunks_quad_index");
};
const BareTables g_bare;

Texts bare_search(sqlite3* db, std::string_view query, uint64_t top_k) {
  const rag::QueryPlan plan = rag::plan_query(query);
  Texts results;
  std::unordered_set<std::string> seen;
  // As the store does, up to top_k distinct texts: a phone number's rows
  // have no LIMIT, since the same text in two chunks counts once.
  auto collect = [&](sqlite3_stmt* stmt) {
    while (results.size() < top_k && sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      std::string text = rag::text::to_valid_utf8(
          std::string_view(bytes, static_cast<size_t>(sqlite3_column_bytes(stmt, 0))));
      if (seen.insert(text).second) results.push_back(std::move(text));
    }
    sqlite3_finalize(stmt);
  };
  sqlite3_stmt* stmt = nullptr;
  if (plan.phone) {
    const std::string digits = rag::keep_digits(*plan.phone);
    if (auto match = rag::search_index::digits_match(digits)) {
      const std::string& t = g_bare.digits;
      const std::string sql = "SELECT chunks.text FROM " + t + " CROSS JOIN chunks ON " +
                              "chunks.id = " + t + ".rowid WHERE " + t + " MATCH ? AND " +
                              "instr(chunks.digits, ?) ORDER BY " + t + ".rowid";
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
      sqlite3_bind_text64(stmt, 1, match->data(), match->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      sqlite3_bind_text64(stmt, 2, digits.data(), digits.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      collect(stmt);
    }
  }
  for (size_t i = 0; i < plan.keywords.size() && results.size() < top_k; ++i) {
    if (plan.repeats(i)) continue;  // as the store does
    const std::string_view keyword = plan.keywords[i];
    // The store's own match strings: what is measured is SQLite's work.
    std::optional<std::string> four = rag::search_index::quad_match(keyword);
    const std::string match =
        four ? *four : rag::search_index::text_match(keyword).value_or(std::string());
    const std::string pattern = "%" + std::string(keyword) + "%";
    if (match.empty()) {
      sqlite3_prepare_v2(db, "SELECT text FROM chunks WHERE text LIKE ? LIMIT 5", -1, &stmt, nullptr);
      sqlite3_bind_text64(stmt, 1, pattern.data(), pattern.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const std::string& t = four ? g_bare.quad : g_bare.text;
      const std::string sql = "SELECT chunks.text FROM " + t + " CROSS JOIN chunks ON chunks.id = " +
                              t + ".rowid WHERE " + t + " MATCH ? AND chunks.text LIKE ? ORDER BY " +
                              t + ".rowid LIMIT 5";
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
      sqlite3_bind_text64(stmt, 1, match.data(), match.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      sqlite3_bind_text64(stmt, 2, pattern.data(), pattern.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    collect(stmt);
  }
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

// The segments of the store's text index, each a b-tree every lookup reads.
uint64_t text_segments(const std::filesystem::path& store_file) {
  auto rows = rows_of(store_file, "SELECT count(DISTINCT segid) FROM chunks_text_index_idx");
  return rows.empty() ? 0 : std::stoull(rows[0][0]);
}

// Fills the store under `root` (XDG_DATA_HOME) with about `chunks` chunks:
// documents of 100 windows, 20 to a call, each document its own
// transaction, as users add them. Then lets the store merge its indexes as
// it does once writes are quiet, and says how long that took.
Corpus grow_store(platform::App& app, const std::filesystem::path& root, size_t chunks) {
  Corpus corpus(42);
  auto manager = open_store(app, root);
  if (!manager) return corpus;
  const auto store_file = store_file_in(root);
  const size_t documents = std::max<size_t>(1, chunks / 100);
  // A kept store is used again: its text is made once more for the samples
  // the queries draw from, and not added.
  // Where the corpus got to is kept beside it, else made again.
  const auto corpus_state = root / "corpus-state";
  if (auto have = manager->chunk_count(); have.ok() && *have > 0) {
    std::ifstream saved(corpus_state);
    if (!corpus.load(saved)) {
      for (size_t i = 0; i < documents; ++i) (void)corpus.prose(170'300);
    }
    std::fprintf(g_figures, "store of %llu chunks kept from an earlier run\n",
                 static_cast<unsigned long long>(*have));
  } else {
    std::vector<nlohmann::json> items;
    uint64_t bytes = 0, calls = 0;
    double seconds = 0;
    for (size_t i = 0; i < documents; ++i) {
      std::string text = corpus.prose(170'300);
      bytes += text.size();
      items.push_back({{"name", "doc" + std::to_string(i) + ".txt"}, {"content", std::move(text)}});
      if (items.size() == 20 || i + 1 == documents) {
        seconds += timed([&] { manager->add_files_with_content(items); }).wall;
        items.clear();
        ++calls;
      }
    }
    auto count = manager->chunk_count();
    std::fprintf(g_figures,
                 "store of %llu chunks (%.0f MB of text) added in %llu calls of 20 documents, "
                 "%.1f s\n",
                 static_cast<unsigned long long>(count.ok() ? *count : 0), bytes / 1e6,
                 static_cast<unsigned long long>(calls), seconds);
  }
  {
    std::ofstream out(corpus_state);
    corpus.save(out);
  }
  const uint64_t before = text_segments(store_file);
  const Timing merged = timed([&] { manager->wait_for_index_merge(); });
  std::fprintf(g_figures, "store's text index: %llu segments, merged to %llu in %.1f s\n",
               static_cast<unsigned long long>(before),
               static_cast<unsigned long long>(text_segments(store_file)), merged.wall);
  manager.reset();
  rag::uninstall_rag_manager_for_tests();
  return corpus;
}

// The anchor's indexes: the store's own definitions and values, renamed.
struct AnchorIndex {
  std::string name;
  std::string fill;        // with the store's own value
  std::string definition;  // the store's, renamed
};
std::vector<AnchorIndex> anchor_indexes(const std::filesystem::path& store_file) {
  std::vector<AnchorIndex> indexes;
  for (const auto& value : rag::search_index::indexed_values()) {
    const std::string name = bare_name(value.table);
    indexes.push_back({name,
                       "INSERT INTO " + name + "(rowid, " + value.column + ") SELECT id, " +
                           value.value_of(value.source_column()) + " FROM chunks",
                       renamed_definition(store_file, value.table, name.c_str())});
  }
  return indexes;
}

// The number of chunks and the last id, which a kept anchor must share
// with its store.
Texts chunk_span(const std::filesystem::path& f) {
  auto rows = rows_of(f, "SELECT count(*), max(id) FROM chunks");
  return rows.empty() ? Texts{} : rows[0];
}

// The anchor: a file of its own with the store's chunk texts (same ids, so
// row order is the same) and a bare index of them under the store's own
// definitions, filled in bulk with the same tokenizer input and merged.
// Kept beside a kept store and used again while it has the same chunks; an
// index whose definition the store has changed is built again by itself.
void build_anchor(const std::filesystem::path& store_file, const std::filesystem::path& file) {
  using Index = AnchorIndex;
  const std::vector<Index> indexes = anchor_indexes(store_file);
  const bool kept = std::filesystem::exists(file) && chunk_span(file) == chunk_span(store_file);
  std::vector<const Index*> to_build;
  for (const auto& index : indexes) {
    if (!kept ||
        renamed_definition(file, index.name.c_str(), index.name.c_str()) != index.definition) {
      to_build.push_back(&index);
    }
  }
  if (to_build.empty()) return;
  const auto building = file.string() + ".part";
  std::filesystem::remove(building);
  if (kept) {
    // Its journal was emptied when it was made; a reader's leftovers would
    // pair with the renamed file.
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
    std::filesystem::rename(file, building);
  }
  sqlite3* db = nullptr;
  sqlite3_open(building.c_str(), &db);
  rag::search_index::register_functions(db);
  Timing copied{};
  if (!kept) {
    for (const char* sql :
         {"PRAGMA page_size=16384", "PRAGMA journal_mode=WAL",
          "CREATE TABLE chunks (id INTEGER PRIMARY KEY, text TEXT, digits TEXT)"}) {
      exec_or_report(db, sql);
    }
    sqlite3_stmt* attach = nullptr;
    sqlite3_prepare_v2(db, "ATTACH ? AS store", -1, &attach, nullptr);
    sqlite3_bind_text(attach, 1, store_file.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(attach);
    sqlite3_finalize(attach);
    copied = timed([&] {
      exec_or_report(db, "INSERT INTO chunks SELECT id, text, digits FROM store.chunks");
      exec_or_report(db, "DETACH store");
    });
  }
  std::string names;
  for (const Index* index : to_build) {
    exec_or_report(db, "DROP TABLE IF EXISTS " + index->name);
    exec_or_report(db, index->definition);
    names += (names.empty() ? "" : ", ") + index->name;
  }
  const Timing filled = timed([&] {
    exec_or_report(db, "BEGIN");
    for (const Index* index : to_build) exec_or_report(db, index->fill);
    exec_or_report(db, "COMMIT");
  });
  const Timing merged = timed([&] {
    for (const Index* index : to_build) {
      exec_or_report(db,
                     "INSERT INTO " + index->name + "(" + index->name + ") VALUES ('optimize')");
    }
  });
  exec_or_report(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  std::filesystem::rename(building, file);
  std::fprintf(g_figures,
               "anchor file: %s (texts copied in %.1f s), bare indexes %s (%s) filled in bulk in "
               "%.1f s and merged in %.1f s\n",
               kept ? "kept" : "new", copied.wall, names.c_str(),
               to_build.front()->definition.c_str(), filled.wall, merged.wall);
}

// The anchor of a store that has had chunks added since `from` was made
// for it: `from` with the new chunks copied (same ids), indexed in bulk by
// the same statements, and every index merged again into one segment: the
// bare merged index of the store's chunks, without filling a million of
// them again. Kept while it has the store's chunks.
void extend_anchor(const std::filesystem::path& from, const std::filesystem::path& store_file,
                   const std::filesystem::path& file) {
  if (std::filesystem::exists(file) && chunk_span(file) == chunk_span(store_file)) return;
  const auto building = file.string() + ".part";
  std::filesystem::remove(building);
  std::filesystem::copy_file(from, building);
  sqlite3* db = nullptr;
  sqlite3_open(building.c_str(), &db);
  rag::search_index::register_functions(db);
  const Texts span = chunk_span(from);
  const std::string after = span.size() == 2 && !span[1].empty() ? span[1] : "0";
  sqlite3_stmt* attach = nullptr;
  sqlite3_prepare_v2(db, "ATTACH ? AS store", -1, &attach, nullptr);
  sqlite3_bind_text(attach, 1, store_file.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_step(attach);
  sqlite3_finalize(attach);
  const auto indexes = anchor_indexes(store_file);
  const Timing filled = timed([&] {
    exec_or_report(db, "BEGIN");
    exec_or_report(db, "INSERT INTO chunks SELECT id, text, digits FROM store.chunks WHERE id > " + after);
    for (const auto& index : indexes) exec_or_report(db, index.fill + " WHERE id > " + after);
    exec_or_report(db, "COMMIT");
    exec_or_report(db, "DETACH store");
  });
  const Timing merged = timed([&] {
    for (const auto& index : indexes) {
      exec_or_report(db, "INSERT INTO " + index.name + "(" + index.name + ") VALUES ('optimize')");
    }
  });
  exec_or_report(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
  std::filesystem::rename(building, file);
  std::fprintf(g_figures,
               "anchor of the store after the addition: the anchor before it with the chunks after "
               "id %s, indexed in bulk in %.1f s, every index merged again in %.1f s\n",
               after.c_str(), filled.wall, merged.wall);
}

void report_sizes(const std::filesystem::path& store_file) {
  auto rows = rows_of(store_file,
                      "SELECT sum(pgsize) FILTER (WHERE name LIKE 'chunks_%_index%' OR name = "
                      "'idx_chunks_digits_missing'), sum(pgsize) FILTER (WHERE name = 'chunks'), "
                      "sum(pgsize) FROM dbstat");
  const double index = rows.empty() ? 0 : std::atof(rows[0][0].c_str());
  const double text = rows.empty() ? 0 : std::atof(rows[0][1].c_str());
  const double total = rows.empty() ? 0 : std::atof(rows[0][2].c_str());
  std::fprintf(g_figures,
               "store on disk: %.0f MB: chunks (the text) %.0f MB, search indexes %.0f MB (%.2fx "
               "the text)\n",
               total / 1e6, text / 1e6, index / 1e6, index / std::max(1.0, text));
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
         while (w.size() < 3) w = common_word(rng() % 60);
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

// The plain scan's answers by query: beside a kept store they are kept in
// a file, so a run again on the same chunks scans only the queries it has
// not met (at a million chunks a scan takes seconds a question).
class ScanAnswers {
 public:
  explicit ScanAnswers(std::filesystem::path file = {}) : file_(std::move(file)) {
    if (file_.empty() || !std::filesystem::exists(file_)) return;
    std::ifstream in(file_);
    known_ = nlohmann::json::parse(in, nullptr, false);
    if (!known_.is_object()) known_ = nlohmann::json::object();
  }
  ~ScanAnswers() {
    if (file_.empty()) return;
    std::ofstream(file_) << known_.dump();
  }
  ScanAnswers(const ScanAnswers&) = delete;
  ScanAnswers& operator=(const ScanAnswers&) = delete;

  // The answer to `q`; `ms` gets the scan's time when it was scanned now.
  Texts answer(sqlite3* scan, const std::string& q, uint64_t top_k, std::vector<double>& ms) {
    if (auto it = known_.find(q); it != known_.end()) return it->get<Texts>();
    const auto t = Clock::now();
    Texts found = rag::reference_search(scan, q, top_k);
    ms.push_back(seconds_since(t) * 1000);
    if (!file_.empty()) known_[q] = found;
    return found;
  }

 private:
  std::filesystem::path file_;
  nlohmann::json known_ = nlohmann::json::object();
};

// Each class's queries, with three more first that warm up each
// connection's statements. `only`: the numbers of the classes to draw,
// such as "0,2"; empty for all.
struct ClassQueries {
  const char* name;
  Texts warm_up, measured;
};
std::vector<ClassQueries> draw_queries(Corpus& corpus, size_t per_class, const std::string& only) {
  std::mt19937 rng(7);
  std::vector<ClassQueries> drawn;
  auto classes = query_classes(corpus, rng);
  for (size_t number = 0; number < classes.size(); ++number) {
    if (!only.empty() && ("," + only + ",").find("," + std::to_string(number) + ",") == std::string::npos) {
      continue;
    }
    ClassQueries c{classes[number].name, {}, {}};
    for (int i = 0; i < 3; ++i) c.warm_up.push_back(classes[number].make());
    for (size_t i = 0; i < per_class; ++i) c.measured.push_back(classes[number].make());
    drawn.push_back(std::move(c));
  }
  return drawn;
}

// The store's searches beside the anchor's (the file `anchor`) on the same
// queries, in turns, each answer checked against the scan of `store_file`.
void compare_searches(rag::RagManager& manager, const std::filesystem::path& anchor,
                      const std::filesystem::path& store_file,
                      const std::vector<ClassQueries>& classes, ScanAnswers& answers) {
  sqlite3 *bare = nullptr, *scan = nullptr;
  sqlite3_open_v2(anchor.c_str(), &bare, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_open_v2(store_file.c_str(), &scan, SQLITE_OPEN_READONLY, nullptr);
  const uint64_t top_k = manager.config().top_k;

  // Every page of both indexes read once: neither meets the disk where the
  // other meets the page cache.
  for (const char* table :
       {"chunks_text_index_data", "chunks_digits_index_data", "chunks_quad_index_data"}) {
    exec_or_report(scan, std::string("SELECT sum(length(block)) FROM ") + table);
  }
  for (const std::string& table :
       {g_bare.text + "_data", g_bare.digits + "_data", g_bare.quad + "_data"}) {
    exec_or_report(bare, "SELECT sum(length(block)) FROM " + table);
  }
  std::fprintf(g_figures, "%-30s %21s %21s %23s %16s %17s %16s %s\n", "search (ms, wall)",
               "ours p50 / p99", "anchor p50 / p99", "plain scan p50 / p99",
               "ours/anchor p50 p99", "pair ratio, fastest", "cpu: p50 p99",
               "answers differ from the scan (ours, anchor)");
  for (const auto& c : classes) {
    // Each connection's first statements, untimed.
    for (const std::string& q : c.warm_up) {
      (void)manager.search(q);
      (void)bare_search(bare, q, top_k);
    }
    std::vector<double> ours_ms, bare_ms, scan_ms, ours_cpu, bare_cpu;
    size_t ours_differ = 0, bare_differ = 0;
    std::string first_difference;
    for (size_t i = 0; i < c.measured.size(); ++i) {
      const std::string& q = c.measured[i];
      std::optional<Texts> ours;
      Texts from_bare;
      auto run_ours = [&] {
        const auto t = Clock::now();
        const double cpu = thread_cpu_ms();
        auto found = manager.search(q);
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
      const Texts expected = answers.answer(scan, q, top_k, scan_ms);
      if (!ours || *ours != expected) {
        ++ours_differ;
        if (first_difference.empty()) first_difference = q.substr(0, 80);
      }
      bare_differ += from_bare != expected;
    }
    const Latency o = summarise(ours_ms), b = summarise(bare_ms), s = summarise(scan_ms);
    const Latency oc = summarise(ours_cpu), bc = summarise(bare_cpu);
    auto ratio = [](double x, double y) { return x / std::max(y, 1e-6); };
    std::vector<double> pair_ratios;
    for (size_t i = 0; i < ours_ms.size(); ++i) pair_ratios.push_back(ratio(ours_ms[i], bare_ms[i]));
    std::fprintf(g_figures,
                 "%-30s %9.2f / %9.2f %9.2f / %9.2f %10.1f / %10.1f %9.2fx %6.2fx %6.2fx %9.2fx "
                 "%6.2fx %6.2fx  %zu, %zu of %zu%s%s\n",
                 c.name, o.p50, o.p99, b.p50, b.p99, s.p50, s.p99, ratio(o.p50, b.p50),
                 ratio(o.p99, b.p99), median(pair_ratios), ratio(fastest(ours_ms), fastest(bare_ms)),
                 ratio(oc.p50, bc.p50), ratio(oc.p99, bc.p99), ours_differ, bare_differ,
                 c.measured.size(), first_difference.empty() ? "" : "; first: ",
                 first_difference.c_str());
    std::fflush(g_figures);
  }
  sqlite3_close(bare);
  sqlite3_close(scan);
  print_load();
}

void measure_searches(const std::filesystem::path& root, size_t per_class, Corpus& corpus,
                      const std::string& only, bool delete_one) {
  CountingEvents events;
  platform::App app("com.halvix.bench", events);
  auto manager = open_store(app, root);
  if (!manager) return;
  ScanAnswers answers;
  compare_searches(*manager, root / "anchor.sqlite", store_file_in(root),
                   draw_queries(corpus, per_class, only), answers);
  if (only.empty() && delete_one) {
    const auto t = Clock::now();
    (void)manager->delete_document(1);
    std::fprintf(g_figures, "delete one document: %.2f ms\n", seconds_since(t) * 1000);
  }
  manager.reset();
  rag::uninstall_rag_manager_for_tests();
}

void search_benchmark(size_t chunks, size_t per_class, const std::filesystem::path& keep_under,
                      const std::string& only = "") {
  const auto kept = keep_under.empty() ? keep_under : keep_under / std::to_string(chunks);
  const auto root = kept.empty() ? make_temp_root("search") : kept;
  std::filesystem::create_directories(root);
  const auto store_file = store_file_in(root);
  CountingEvents events;
  platform::App app("com.halvix.bench", events);
  std::fprintf(g_figures, "== searching a store of %zu chunks, %zu queries per class\n", chunks,
               per_class);
  print_load();
  Corpus corpus = grow_store(app, root, chunks);
  report_sizes(store_file);
  build_anchor(store_file, root / "anchor.sqlite");
  print_load();
  // A kept store stays as it is, for its anchor.
  measure_searches(root, per_class, corpus, only, kept.empty());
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

// Each index's segments, and the largest (its id and leaf pages).
struct IndexLayout {
  uint64_t segments = 0;
  std::string largest;
};
std::vector<IndexLayout> index_layout(const std::filesystem::path& store_file) {
  std::vector<IndexLayout> layout;
  for (const auto& value : rag::search_index::indexed_values()) {
    const std::string t = std::string(value.table) + "_idx";
    const auto count = rows_of(store_file, ("SELECT count(DISTINCT segid) FROM " + t).c_str());
    // %_idx keeps each leaf page's number times two.
    const auto largest = rows_of(store_file, ("SELECT segid || ':' || (max(pgno) / 2) FROM " + t +
                                              " GROUP BY segid ORDER BY max(pgno) DESC LIMIT 1")
                                                 .c_str());
    layout.push_back({count.empty() ? 0 : std::stoull(count[0][0]),
                      largest.empty() ? "" : largest[0][0]});
  }
  return layout;
}

// The bytes of the store's pages in use (not on the free list).
double used_mb(const std::filesystem::path& store_file) {
  const auto rows = rows_of(store_file, "SELECT (SELECT page_count FROM pragma_page_count) - "
                                        "(SELECT freelist_count FROM pragma_freelist_count), "
                                        "(SELECT page_size FROM pragma_page_size)");
  return rows.empty() ? 0 : std::atof(rows[0][0].c_str()) * std::atof(rows[0][1].c_str()) / 1e6;
}

std::string segments_text(const std::vector<IndexLayout>& layout) {
  std::string out;
  for (const auto& index : layout) out += (out.empty() ? "" : ", ") + std::to_string(index.segments);
  return out;
}

// A store merged whole, as Build Index leaves it and as earlier versions
// left every store once writes were quiet: each index one segment.
void merge_whole(const std::filesystem::path& store_file) {
  if (segments_text(index_layout(store_file)) == "1, 1, 1") return;
  sqlite3* db = nullptr;
  sqlite3_open(store_file.c_str(), &db);
  const Timing merged = timed([&] {
    for (const auto& value : rag::search_index::indexed_values()) {
      exec_or_report(db, std::string("INSERT INTO ") + value.table + "(" + value.table +
                             ") VALUES ('optimize')");
    }
  });
  sqlite3_close(db);
  std::fprintf(g_figures, "store's indexes merged whole (optimize) in %.1f s\n", merged.wall);
}

// A small addition to a merged store: a copy of a store of `chunks` chunks
// whose indexes are merged whole gets 20 documents in one call, each its
// own transaction as always; the bytes the process writes for the addition
// and for the idle work after it, beside the text added; and the searches
// before and after the idle work beside the bare merged anchor of the same
// chunks, every answer checked against the scan.
void small_addition_benchmark(size_t chunks, size_t per_class, const std::filesystem::path& keep_under,
                              const std::string& only = "") {
  const auto kept = keep_under.empty() ? keep_under : keep_under / std::to_string(chunks);
  const auto root = kept.empty() ? make_temp_root("addition") : kept;
  std::filesystem::create_directories(root);
  std::fprintf(g_figures, "== adding 20 documents to a merged store of %zu chunks, %zu queries per class\n",
               chunks, per_class);
  print_load();
  CountingEvents events;
  platform::App app("com.halvix.bench", events);
  Corpus corpus = grow_store(app, root, chunks);
  merge_whole(store_file_in(root));
  build_anchor(store_file_in(root), root / "anchor.sqlite");

  // The store itself stays merged for the next run: the addition goes to a copy.
  const auto work = root / "added";
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  const Timing copied = timed([&] {
    std::filesystem::copy(root / "halvix", work / "halvix", std::filesystem::copy_options::recursive);
  });
  std::fprintf(g_figures, "store copied in %.1f s\n", copied.wall);
  const auto store_file = store_file_in(work);
  auto manager = open_store(app, work);
  if (!manager) return;
  const auto before = index_layout(store_file);
  const double used_before = used_mb(store_file);
  std::unique_ptr<rag::IdleWork::Hold> held = manager->hold_index_merge();
  std::vector<nlohmann::json> items;
  uint64_t text_bytes = 0;
  for (int i = 0; i < 20; ++i) {
    std::string text = corpus.prose(170'300);
    text_bytes += text.size();
    items.push_back({{"name", "added" + std::to_string(i) + ".txt"}, {"content", std::move(text)}});
  }
  const double text_mb = text_bytes / 1e6;
  // Megabytes to the disk and to write calls since `from`. Each part starts
  // with nothing dirty (sync), so that a page the last part left unwritten
  // and this one writes again counts here too.
  auto written_since = [](const bench::Written& from) {
    const bench::Written now = bench::written_bytes();
    return std::pair{(now.storage - from.storage) / 1e6, (now.calls - from.calls) / 1e6};
  };
  ::sync();
  bench::Written written = bench::written_bytes();
  uint64_t added = 0;
  const Timing adding = timed([&] { added = manager->add_files_with_content(items); });
  const auto [adding_mb, adding_calls_mb] = written_since(written);
  const auto after_adding = index_layout(store_file);
  auto count = manager->chunk_count();
  std::fprintf(g_figures,
               "added %llu documents (%.1f MB of text, the store now %llu chunks) in %.1f s: %.1f MB "
               "written (%.1fx the text; %.1f MB to write calls); segments (text, digits, quad "
               "index) %s before, %s after\n",
               static_cast<unsigned long long>(added), text_mb,
               static_cast<unsigned long long>(count.ok() ? *count : 0), adding.wall, adding_mb,
               adding_mb / text_mb, adding_calls_mb, segments_text(before).c_str(),
               segments_text(after_adding).c_str());
  std::fflush(g_figures);
  extend_anchor(root / "anchor.sqlite", store_file, root / "anchor-added.sqlite");
  const auto queries = draw_queries(corpus, per_class, only);
  ScanAnswers answers(kept.empty() ? std::filesystem::path() : root / "scan-answers-added.json");
  std::fprintf(g_figures, "-- before the idle work\n");
  compare_searches(*manager, root / "anchor-added.sqlite", store_file, queries, answers);

  ::sync();
  held.reset();
  written = bench::written_bytes();
  // With the checkpoint that copies the WAL into the file: however the
  // writes are split, every page reaches the file once more.
  const Timing idle = timed([&] {
    manager->wait_for_index_merge();
    sqlite3* db = nullptr;
    sqlite3_open(store_file.c_str(), &db);
    exec_or_report(db, "PRAGMA wal_checkpoint(PASSIVE)");
    sqlite3_close(db);
  });
  const auto [idle_mb, idle_calls_mb] = written_since(written);
  const auto after_idle = index_layout(store_file);
  std::string largest_kept;
  for (size_t i = 0; i < before.size(); ++i) {
    largest_kept += std::string(largest_kept.empty() ? "" : ", ") +
                    (after_idle[i].largest == before[i].largest ? "kept" : "rewritten");
  }
  std::fprintf(g_figures,
               "the idle work and a checkpoint: %.1f s, %.1f MB written (%.1fx the text; %.1f MB to write calls); "
               "segments %s; the largest segment of each index %s; addition and idle work "
               "together %.1f MB (%.1fx the text; %.1f MB, %.1fx to write calls)\n",
               idle.wall, idle_mb, idle_mb / text_mb, idle_calls_mb,
               segments_text(after_idle).c_str(), largest_kept.c_str(), adding_mb + idle_mb,
               (adding_mb + idle_mb) / text_mb, adding_calls_mb + idle_calls_mb,
               (adding_calls_mb + idle_calls_mb) / text_mb);
  std::fprintf(g_figures, "the store's pages in use grew by %.1f MB\n",
               used_mb(store_file) - used_before);
  std::fprintf(g_figures, "-- after the idle work\n");
  compare_searches(*manager, root / "anchor-added.sqlite", store_file, queries, answers);
  manager.reset();
  rag::uninstall_rag_manager_for_tests();
  // A kept copy stays for a look afterwards, until the next run.
  if (kept.empty()) std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  // Adding's figures: a 20 MB and a 100 MB document, in 5 rounds unless asked.
  auto adding = [](int rounds) {
    compare_adding(20'000'000, rounds);
    compare_adding(100'000'000, rounds);
  };
  constexpr int kAddingRounds = 5;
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
    // Absolute: the store is found through XDG_DATA_HOME, which must be.
    kept = std::filesystem::absolute(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  const std::string mode = args.empty() ? "" : args[0];
  std::fflush(stdout);
  g_figures = fdopen(dup(1), "w");
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  if (mode == "--smoke") {
    compare_adding(1'000'000, 1);
    search_benchmark(2'000, 10, kept);
    small_addition_benchmark(2'000, 5, kept);
  } else if (mode == "--adding") {
    adding(args.size() >= 2 ? std::max(1, std::stoi(args[1])) : kAddingRounds);
  } else if ((mode == "--search" || mode == "--small-addition") && args.size() >= 2) {
    const auto run = mode == "--search" ? search_benchmark : small_addition_benchmark;
    // Smallest first: the growth shows as the figures come.
    for (size_t from = 0; from < args[1].size();) {
      size_t comma = args[1].find(',', from);
      if (comma == std::string::npos) comma = args[1].size();
      run(std::stoul(args[1].substr(from, comma - from)), args.size() >= 3 ? std::stoul(args[2]) : 100,
          kept, args.size() >= 4 ? args[3] : "");
      from = comma + 1;
    }
  } else if (mode.empty()) {
    adding(kAddingRounds);
    search_benchmark(200'000, 100, kept);
  } else {
    std::fprintf(stderr,
                 "usage: rag_bench [--keep DIR] [--smoke | --adding [R] | --search N[,N...] "
                 "[Q [C,...]] | --small-addition N[,N...] [Q [C,...]]]\n");
    return 2;
  }
  std::fclose(g_figures);
  return 0;
}
