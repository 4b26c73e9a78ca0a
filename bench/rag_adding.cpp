#include "rag_adding.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "platform/app.h"
#include "platform/md5.h"
#include "rag/chunking.h"
#include "rag/install.h"
#include "rag/rag.h"
#include "rag/search.h"
#include "rag/search_index.h"
#include "rag/store.h"
#include "rag_corpus.h"
#include "rag_figures.h"

namespace ragbench {
namespace {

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
  rag::search_index::register_functions(db);
  for (const auto& sql : settings) exec_or_report(db, sql);
  for (const auto& sql : schema) exec_or_report(db, sql);
  // The document's row, a chunk's row, then each index's row as the store
  // writes it.
  const auto indexes = rag::search_index::indexed_values();
  std::vector<std::string> sql = {
      "INSERT INTO documents (path, title, mime, size, added_at) VALUES (?, ?, ?, ?, ?)",
      "INSERT INTO chunks (doc_id, ord, text, sha256, digits) VALUES (?, ?, ?, ?, ?)"};
  for (const auto& index : indexes) sql.push_back(index.insert_sql());
  std::vector<sqlite3_stmt*> stmt(sql.size());
  for (size_t i = 0; i < sql.size(); ++i) {
    if (sqlite3_prepare_v2(db, sql[i].c_str(), -1, &stmt[i], nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "anchor: %s: %s\n", sql[i].c_str(), sqlite3_errmsg(db));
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
      for (size_t k = 0; k < indexes.size(); ++k) {
        sqlite3_stmt* s = stmt[2 + k];
        sqlite3_bind_int64(s, 1, id);
        using Source = rag::search_index::IndexedValue::Source;
        text(s, 2, indexes[k].source == Source::kDigits ? digits[i] : windows[i]);
        step(s);
      }
    }
    exec_or_report(db, "COMMIT");
  });
  for (auto* s : stmt) sqlite3_finalize(s);
  sqlite3_close(db);
  return t;
}

}  // namespace

// Adding one document of `bytes` of prose by path and with its content, each
// into a fresh store, beside the anchor into a fresh file, in `rounds`
// rounds whose order turns (anchor first, then second, then last), so that
// none of the three always meets the page cache or the disk as the one
// before it left them. Before each timed part every dirty page is written
// out and the last part's files are gone: writeback of the part before is
// not counted to the next. The figures are medians of the rounds, the
// ratios medians of each round's own ratios, and the ratio of the fastest
// rounds.
void compare_adding(size_t bytes, int rounds) {
  const auto root = make_temp_root("adding");
  const std::string text = Corpus(11).prose(bytes);
  const auto windows = rag::chunk_text(text, 2000, 300);
  CountingEvents events;
  platform::App app("com.halvix.bench", events);
  const auto file = root / "document.txt";
  std::ofstream(file, std::ios::binary) << text;
  // Made before the timer, as the page's command hands them over parsed.
  const std::vector<nlohmann::json> items = {{{"name", "document.txt"}, {"content", text}}};

  // The store's schema and settings, from a store made once for them.
  Texts schema, settings;
  {
    const auto home = root / "definitions";
    if (!open_store(app, home)) return;
    rag::uninstall_rag_manager_for_tests();
    const auto store_file = store_file_in(home);
    schema = store_schema(store_file);
    settings = store_settings(store_file);
    std::filesystem::remove_all(home);
  }

  auto store = [&](const std::function<void(rag::RagManager&)>& add) {
    const auto home = root / "store";
    auto manager = open_store(app, home);
    if (!manager) return Timing{};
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
          m.add_files_with_content(items);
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
  std::fprintf(g_figures, "%-42s %8s %8s %8s %14s %9s %11s %15s\n", "", "wall s", "MB/s", "cpu s",
               "rate / anchor", "(range)", "cpu / anchor", "fastest / its");
  // On a shared machine the fastest round of each is the least disturbed.
  auto fastest_wall = [&](Part part) { return fastest(field(part, &Timing::wall)); };
  auto line = [&](const char* name, Part part) {
    const auto wall = ratios(part, &Timing::wall);
    const double wall_s = median(field(part, &Timing::wall));
    std::fprintf(g_figures, "%-42s %8.2f %8.1f %8.2f %13.2fx %4.2f-%4.2f %10.2fx %14.2fx\n", name,
                 wall_s, mb / wall_s, median(field(part, &Timing::cpu)), median(wall),
                 *std::min_element(wall.begin(), wall.end()),
                 *std::max_element(wall.begin(), wall.end()), median(ratios(part, &Timing::cpu)),
                 fastest_wall(kAnchor) / fastest_wall(part));
  };
  line("anchor: the same rows, the store's schema", kAnchor);
  line("store: rag_add_files (one path)", kByPath);
  line("store: rag_add_files_with_content (one)", kByContent);
  print_load();
  std::filesystem::remove_all(root);
}

}  // namespace ragbench
