// What every part of the knowledge-base benchmark times and prints with,
// and the bare SQLite calls its anchors share.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/event_sink.h"

namespace ragbench {

using Clock = std::chrono::steady_clock;
using Texts = std::vector<std::string>;

// Figures go here; standard output itself is sent to /dev/null, since every
// search and ingestion prints its diagnostic lines.
extern FILE* g_figures;

double seconds_since(Clock::time_point t);
// User and system time of the process: on a shared machine it shows the work
// apart from the waiting.
double cpu_seconds();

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

// The load averages, as a line of the figures.
void print_load();
// A new folder under /tmp named for `name`.
std::filesystem::path make_temp_root(const char* name);

// Runs `sql` on `db`; a failure is written to standard error.
void exec_or_report(sqlite3* db, const std::string& sql);
// Rows of a query on `file` opened read-only, each row's columns as texts.
std::vector<Texts> rows_of(const std::filesystem::path& file, const char* sql);

class CountingEvents final : public platform::EventSink {
 public:
  void emit(const std::string&, const nlohmann::json&) override { ++count; }
  size_t count = 0;
};

}  // namespace ragbench
