// Opening kb.sqlite: the file kept private to the user, its schema and the
// search indexes, and recovery from a damaged file.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/result.h"

namespace rag {

class Database;

struct OpenedStore {
  std::unique_ptr<Database> db;
  // What start-up had to do about a damaged file, for the user ("" when
  // nothing happened).
  std::string recovery_note;
  // Whether the search indexes are in step; when false the search scans.
  bool indexed = false;
};

// Opens (creating when missing) `store_dir`/kb.sqlite with mode 0600, checks
// it with SQLite's quick check (on stores over 256 MiB: of the schema and
// `documents` only, as the full check reads every page) and creates the
// tables. A file that is not a
// database or fails the check is renamed to kb.sqlite.bad-<UTC time> (its
// journal with it) and a fresh store takes its place; the note says so and
// the same line goes to standard error. Stale or missing search indexes are
// rebuilt. Failure: SQLite's or the system's error text (for example an
// unreadable folder), nothing renamed.
platform::Result<OpenedStore> open_store(const std::filesystem::path& store_dir,
                                         const platform::Clock& clock);

}  // namespace rag
