/*
 * Wraps a SQLite connection and its prepared statements, turning result codes into Result, Step or
 * optional values. A connection is opened first, SQL is prepared on it, parameters are bound, and
 * rows are stepped through and read by column; a statement is reset before it is bound again.
 * Error texts come from the connection, which statements share, so a text must be fetched before
 * another call on that connection replaces it.
 */
#include "rag/database.h"

#include <sqlite3.h>

#include "rag/unicode_text.h"

namespace rag {

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use it or its
  // statements at the same time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // text is copied before the close frees it.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return platform::err(message);
  }
  // From here the owner closes the connection on every return, including the foreign key failure
  // below.
  std::unique_ptr<Database> owned(new Database(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Debian builds SQLite with foreign keys off by default; turning them on
  // through the connection keeps PRAGMAs out of the schema work.
  int enabled = 0;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled) != SQLITE_OK || enabled != 1) {
    return platform::err(owned->error_text());
  }
  return owned;
}

// The v2 close accepts statements that are not yet finalized and frees the connection after the
// last one; plain sqlite3_close would refuse.
Database::~Database() { sqlite3_close_v2(db_); }

void Database::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

// Runs all statements in the text and stops at the first error; without a transaction, earlier
// ones stay in effect. Result rows are dropped.
Result<void> Database::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : error_text();
    sqlite3_free(message);
    return platform::err(text);
  }
  return platform::ok();
}

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

size_t Database::like_pattern_limit() const {
  // A limit of -1 changes nothing and just returns the current value.
  return static_cast<size_t>(sqlite3_limit(db_, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1));
}

std::string Database::error_text() const { return sqlite3_errmsg(db_); }

Result<Statement> Statement::prepare(const Database& db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so the text needs no terminating zero. Only the first statement is
  // compiled.
  int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return platform::err(db.error_text());
  }
  return Statement(db.handle(), stmt);
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  // Cleared so that the handle is finalized once, by the new owner.
  other.stmt_ = nullptr;
}

// Parameter indexes start at 1, while the column indexes of the readers below start at 0.
Result<void> Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return platform::err(error_text());
  return platform::ok();
}

Result<void> Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's text may go.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return platform::err(error_text());
  }
  return platform::ok();
}

Step Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return Step::kRow;
    case SQLITE_DONE:
      return Step::kDone;
    default:
      return Step::kError;
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // A reset alone keeps the old values; after clearing, a parameter that is not bound again is
  // NULL.
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::error_text() const { return sqlite3_errmsg(db_); }

// The view points into SQLite's memory and ends with the next step, reset or finalize. Other
// storage types are not converted.
std::optional<std::string_view> Statement::bytes_view(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  // Fetched before the byte count, so that the count belongs to the UTF-8 form.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string_view(bytes != nullptr ? bytes : "",
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string_view> Statement::text_view(int column) const {
  auto value = bytes_view(column);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> Statement::text_replacing(int column) const {
  auto value = bytes_view(column);
  if (!value) return std::nullopt;
  return text::to_valid_utf8(*value);
}

std::optional<std::string> Statement::text(int column) const {
  auto view = text_view(column);
  if (!view) return std::nullopt;
  return std::string(*view);
}

// No conversion: a stored 3.0 or '3' gives nullopt, not 3.
std::optional<int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

// Names the storage type of this row's value, not the column's declared type, so it can differ
// between rows.
std::string Statement::type_name(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

}  // namespace rag
