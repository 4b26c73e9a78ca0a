// Thin RAII wrappers over one SQLite connection and its prepared statements.
// Not thread-safe: the connection is opened without SQLite's own mutex, and
// its owner (RagManager) serialises every use under its connection lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace rag {

using platform::Result;

class Database {
 public:
  // Opens (creating when missing) the database file read-write, with URI
  // names, no SQLite mutex, extended result codes, a 5,000 ms busy timeout and
  // foreign keys enforced. Failure: SQLite's error text.
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& file);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // How long a statement waits for a lock another connection holds.
  static constexpr int kBusyTimeoutMs = 5000;
  void set_busy_timeout(int ms);

  // Runs one or more statements without parameters. Failure: SQLite's error text.
  Result<void> exec(const char* sql);
  int64_t last_insert_rowid() const;
  // The longest LIKE pattern in bytes; a longer one fails its statement.
  size_t like_pattern_limit() const;
  std::string error_text() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

enum class Step { kRow, kDone, kError };

class Statement {
 public:
  // Failure: SQLite's error text.
  static Result<Statement> prepare(const Database& db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;

  Result<void> bind(int index, int64_t value);
  Result<void> bind(int index, std::string_view value);
  Step step();
  // Makes the statement ready to run again, bindings cleared.
  void reset();
  // SQLite's error text after a failed bind or step.
  std::string error_text() const;

  // The column as text; nullopt when it is not a TEXT value or not valid UTF-8.
  std::optional<std::string> text(int column) const;
  // The same without a copy; valid until the next step or reset.
  std::optional<std::string_view> text_view(int column) const;
  // A TEXT value's bytes as stored, UTF-8 or not; nullopt when it is not a
  // TEXT value. Valid until the next step or reset.
  std::optional<std::string_view> bytes_view(int column) const;
  // The column as text with bytes that are not UTF-8 replaced by U+FFFD;
  // nullopt when it is not a TEXT value.
  std::optional<std::string> text_replacing(int column) const;
  // The column as an integer; nullopt when it is not an INTEGER value.
  std::optional<int64_t> integer(int column) const;
  // SQLite's name for the column's storage class ("Null", "Real", ...).
  std::string type_name(int column) const;
  std::string column_name(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace rag
