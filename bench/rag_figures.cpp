/*
 * Prints the load figures, reads SQLite files directly and opens the program's store for a
 * benchmark. The SQLite helpers hold no state between calls: rows_of opens and closes its own
 * connection, and renamed_definition builds on it. open_store changes state of the whole process:
 * the environment and the installed manager.
 */
#include "rag_figures.h"

#include <stdlib.h>

#include <cstring>

#include "process_figures.h"
#include "rag/install.h"

namespace ragbench {

FILE* g_figures = stdout;

void print_load() {
  std::fprintf(g_figures, "(load average: %s)\n", bench::load_average().c_str());
  std::fflush(g_figures);
}

std::filesystem::path make_temp_root(const char* name) {
  std::string pattern = std::string("/tmp/halvix-rag-bench-") + name + "-XXXXXX";
  // mkdtemp fills in the X's inside pattern and returns a pointer into it; the returned path takes
  // its own copy.
  return mkdtemp(pattern.data());
}

void exec_or_report(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "anchor: %s: %s\n", sql.c_str(), message != nullptr ? message : "");
  }
  sqlite3_free(message);
}

std::vector<Texts> rows_of(const std::filesystem::path& file, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  std::vector<Texts> rows;
  // A statement that fails to prepare gives no rows, just like one that finds none.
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
  // The statement goes first: sqlite3_close refuses a connection that still has one open.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

std::string renamed_definition(const std::filesystem::path& file, const char* name,
                               const char* renamed) {
  const auto rows = rows_of(
      file, (std::string("SELECT sql FROM sqlite_master WHERE name = '") + name + "'").c_str());
  std::string sql = rows.empty() ? "" : rows[0][0];
  // Only the first occurrence changes; a later mention of the name in the statement stays.
  if (auto at = sql.find(name); at != std::string::npos) sql.replace(at, std::strlen(name), renamed);
  return sql;
}

std::shared_ptr<rag::RagManager> open_store(platform::App& app, const std::filesystem::path& home) {
  std::filesystem::create_directories(home);
  // Set before init, so that the store opens under `home`; it stays set for the process
  // afterwards.
  setenv("XDG_DATA_HOME", home.c_str(), 1);
  if (auto r = rag::RagManager::init(app); !r.ok()) {
    std::fprintf(stderr, "init failed: %s\n", r.error().c_str());
    return nullptr;
  }
  auto manager = rag::rag_manager();
  if (!manager.ok()) return nullptr;
  (*manager)->wait_for_index_check();
  return *manager;
}

std::filesystem::path store_file_in(const std::filesystem::path& home) {
  return home / "halvix" / "rag_store" / "kb.sqlite";
}

}  // namespace ragbench
