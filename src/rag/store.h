// Opening kb.sqlite: the file kept private to the user, its schema and the
// search indexes, and recovery from a damaged file.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/clock.h"
#include "platform/result.h"

namespace rag {

class Database;

struct OpenedStore {
  std::unique_ptr<Database> db;
  // A second connection that reads the last commit while `db` writes (WAL);
  // null where the file system gives no WAL, and reads then use `db`.
  std::unique_ptr<Database> reader;
  // What start-up had to do about a damaged file, for the user ("" when
  // nothing happened).
  std::string recovery_note;
  // Why the search indexes need rebuilding by the quick check ("" when they
  // passed it; the full check is the caller's, off the start-up path).
  std::string index_reason;
};

// Opens (creating when missing) `store_dir`/kb.sqlite with mode 0600 in WAL
// mode, checks it with SQLite's quick check (on stores over 32 MiB: of the
// schema and `documents` only, as the full check reads every page: start-up
// must not grow with the store) and creates the tables. A file that is not a
// database or fails the check is renamed to kb.sqlite.bad-<UTC time> (its
// journals with it) and a fresh store takes its place; the note says so and
// the same line goes to standard error. The search indexes get the quick
// check only; when it fails on a store without chunks they are rebuilt at once
// (there is nothing to read), any other rebuild is the caller's. A store
// another program holds locked fails at once with kStoreInUse. Failure:
// SQLite's or the system's error text (for example an unreadable folder),
// nothing renamed.
platform::Result<OpenedStore> open_store(const std::filesystem::path& store_dir,
                                         const platform::Clock& clock);

// open_store's failure when another program holds kb.sqlite (a lock it
// keeps, as a store opened on a full disk keeps it for its whole run).
extern const char kStoreInUse[];

// The settings the writer connection gets after its journal mode, in order.
std::span<const char* const> writer_settings();

}  // namespace rag
