// What every part of the knowledge-base benchmark times and prints with,
// and the bare SQLite calls its anchors share.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/event_sink.h"
#include "rag/rag.h"
#include "run_figures.h"

namespace ragbench {

using bench::Clock;
using bench::fastest;
using bench::median;
using bench::seconds_since;
using Texts = std::vector<std::string>;

// Figures go here; standard output itself is sent to /dev/null, since every
// search and ingestion prints its diagnostic lines.
extern FILE* g_figures;

struct Timing {
  double wall = 0, cpu = 0;
};

template <class Fn>
Timing timed(Fn&& fn) {
  const auto t = Clock::now();
  const double c = bench::process_cpu_seconds();
  fn();
  return {seconds_since(t), bench::process_cpu_seconds() - c};
}

// The load averages, as a line of the figures.
void print_load();
// A new folder under /tmp named for `name`.
std::filesystem::path make_temp_root(const char* name);

// Runs `sql` on `db`; a failure is written to standard error.
void exec_or_report(sqlite3* db, const std::string& sql);
// Rows of a query on `file` opened read-only, each row's columns as texts.
std::vector<Texts> rows_of(const std::filesystem::path& file, const char* sql);
// The statement that made `name` in `file`, with `name` in it renamed to
// `renamed`; empty when the file has no such object.
std::string renamed_definition(const std::filesystem::path& file, const char* name,
                               const char* renamed);

// Opens the store under `home` as start-up does (XDG_DATA_HOME set to it)
// and waits for its index check. It stays installed until
// rag::uninstall_rag_manager_for_tests. Null when it cannot be opened, said
// on standard error.
std::shared_ptr<rag::RagManager> open_store(platform::App& app, const std::filesystem::path& home);
// The store's file under `home`.
std::filesystem::path store_file_in(const std::filesystem::path& home);

class CountingEvents final : public platform::EventSink {
 public:
  void emit(const std::string&, const nlohmann::json&) override { ++count; }
  size_t count = 0;
};

}  // namespace ragbench
