#include "rag/search_index.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rag/database.h"
#include "rag/diagnostics.h"
#include "rag/four_grams.h"
#include "rag/search.h"
#include "rag/unicode_text.h"

namespace rag::search_index {
namespace {

struct SchemaObject {
  const char* name;
  const char* sql;  // as SQLite keeps it in sqlite_master
};

// Trigram tokens, case-sensitive: the text side is lower-cased by lower(),
// which like LIKE folds ASCII letters only, so "ωmega" never meets "ΩMEGA".
// The text index keeps no positions (detail=none): LIKE checks every
// candidate anyway, and positions made the index 2.3x the size and adding
// twice the work.
constexpr SchemaObject kTables[] = {
    {"idx_chunks_digits_missing",
     "CREATE INDEX idx_chunks_digits_missing ON chunks(id) WHERE digits IS NULL"},
    {"chunks_text_index",
     "CREATE VIRTUAL TABLE chunks_text_index USING fts5(text, content='', detail=none, "
     "tokenize='trigram case_sensitive 1')"},
    // The four-digit pieces of the chunk's digits (four_grams.h). A phone
    // number's trigrams, as one phrase, stepped through the positions of
    // every trigram that half the store shares when its codes share a
    // prefix ("INV-00417..."); a few four-digit pieces are rare.
    {"chunks_digits_index",
     "CREATE VIRTUAL TABLE chunks_digits_index USING fts5(pieces, content='', detail=none, "
     "tokenize='trigram case_sensitive 1')"},
    // The four-character pieces of the same lower-cased text (four_grams.h).
    {"chunks_quad_index",
     "CREATE VIRTUAL TABLE chunks_quad_index USING fts5(pieces, content='', detail=none, "
     "tokenize='trigram case_sensitive 1')"},
};

// Contentless tables forget their text: a delete must hand back exactly the
// values that were indexed, which lower(old.text) is. Inserts
// have no trigger: in a transaction every statement that fires one opens a
// savepoint, at which FTS5 writes out what it holds, so a trigger made a new
// index segment per chunk and cost adding 3x its own work. The one writer of
// chunks (Inserter below) fills the indexes itself.
constexpr SchemaObject kTriggers[] = {
    {"chunks_index_delete",
     "CREATE TRIGGER chunks_index_delete AFTER DELETE ON chunks BEGIN\n"
     "  INSERT INTO chunks_text_index(chunks_text_index, rowid, text) "
     "VALUES ('delete', old.id, lower(old.text));\n"
     "END"},
    {"chunks_index_update",
     "CREATE TRIGGER chunks_index_update AFTER UPDATE ON chunks BEGIN\n"
     "  INSERT INTO chunks_text_index(chunks_text_index, rowid, text) "
     "VALUES ('delete', old.id, lower(old.text));\n"
     "  INSERT INTO chunks_text_index(rowid, text) VALUES (new.id, lower(new.text));\n"
     "END"},
};

// The digits and quad indexes have no trigger: their values come from
// kb_four_grams, which a connection without it (the sqlite3 shell, say)
// could not call, and then could not delete a chunk. The program's own
// deletion removes their rows (delete_statements); rows of a chunk deleted
// elsewhere stay, naming an id that no chunk has or one whose text the
// search then checks, and the counts that the full check compares send the
// store to a rebuild. A chunk changed elsewhere keeps its old pieces there
// until Build Index; the program never changes a chunk in place.

// Objects of earlier versions that must not stay.
constexpr const char* kObsoleteTriggers[] = {"chunks_index_insert"};

// Every statement that fills an index or deletes from it is made from its
// one value here: a delete must hand back exactly what was indexed. The
// text index's triggers above hold the same lower(text).
constexpr IndexedValue kIndexes[] = {
    {"chunks_text_index", "text", IndexedValue::Source::kText, "lower($)", true},
    {"chunks_digits_index", "pieces", IndexedValue::Source::kDigits, "kb_four_grams($)", false},
    {"chunks_quad_index", "pieces", IndexedValue::Source::kText, "kb_four_grams(lower($))", false},
};

// Without positions a match is a set of trigrams that must all be in the
// text, nothing about where, so every trigram of a keyword narrows what LIKE
// must check: for "andthe" it is the rare middle ones, "ndt" and "dth", that
// exclude the chunks holding both "and" and "the". A keyword with more
// distinct trigrams gets this many, spread over it; without a cap a 4 MB
// keyword made 131,072 terms, which took seconds and gigabytes to parse.
constexpr size_t kMaxTrigrams = 32;
// A keyword's characters read for trigrams: every match holds the prefix.
constexpr size_t kMaxKeywordChars = 4096;

void digits_function(sqlite3_context* context, int, sqlite3_value** args) {
  std::string digits;
  if (sqlite3_value_type(args[0]) == SQLITE_TEXT) {
    std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(args[0])),
                          static_cast<size_t>(sqlite3_value_bytes(args[0])));
    // Bytes that are not UTF-8 are never ASCII digits, and such rows are
    // answers as well.
    digits = keep_digits(text);
  }
  sqlite3_result_text64(context, digits.data(), digits.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void four_grams_function(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) != SQLITE_TEXT) {
    sqlite3_result_null(context);
    return;
  }
  const std::string out = four_grams::symbols(
      std::string_view(reinterpret_cast<const char*>(sqlite3_value_text(args[0])),
                       static_cast<size_t>(sqlite3_value_bytes(args[0]))));
  sqlite3_result_text64(context, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

Result<int64_t> single_integer(Database& db, const char* sql) {
  TRY_ASSIGN(auto stmt, Statement::prepare(db, sql));
  if (stmt.step() != Step::kRow) return platform::err(stmt.error_text());
  return stmt.integer(0).value_or(0);
}

std::optional<std::string> stored_sql(Database& db, const char* name) {
  auto stmt = Statement::prepare(db, "SELECT sql FROM sqlite_master WHERE name = ?");
  if (!stmt.ok() || !stmt->bind(1, std::string_view(name)).ok() || stmt->step() != Step::kRow) {
    return std::nullopt;
  }
  return stmt->text(0);
}

bool has_digits_column(Database& db) {
  auto stmt = Statement::prepare(db, "SELECT 1 FROM pragma_table_info('chunks') WHERE name = 'digits'");
  return stmt.ok() && stmt->step() == Step::kRow;
}

// FTS5 keeps its segments on levels, a segment made by merging others one
// level above them. A write merges a level once it holds `automerge`
// segments (default 4); a positive 'merge' merges one holding `usermerge`
// (default 4). Merging at 2 when writes are quiet leaves no level with two:
// what an addition brings is merged up level by level, while the large
// segment of the rest stays alone on its level until the merged small ones
// reach it. Writes merging at 16, not 4, rewrite an addition's segments
// once rather than level after level before the quiet merge does it again.
// The settings are kept in each table.
constexpr std::pair<const char*, int> kLevels[] = {{"usermerge", 2}, {"automerge", 16}};

Result<void> set_levels(Database& db, const std::string& table) {
  for (const auto& [key, value] : kLevels) {
    const std::string setting = "'" + std::string(key) + "', " + std::to_string(value);
    TRY_ASSIGN(int64_t kept, single_integer(db, ("SELECT count(*) FROM " + table +
                                                 "_config WHERE (k, v) = (" + setting + ")")
                                                    .c_str()));
    if (kept != 0) continue;
    const std::string sql = "INSERT INTO " + table + "(" + table + ", rank) VALUES (" + setting + ")";
    if (auto r = db.exec(sql.c_str()); !r.ok()) return r;
  }
  return platform::ok();
}

void append_ascii_lower(std::string& out, std::string_view piece) {
  for (char c : piece) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void append_phrase(std::string& out, std::string_view piece) {
  if (!out.empty()) out += " AND ";
  out += '"';
  for (char c : piece) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

Result<void> register_functions(Database& db) {
  if (!register_functions(db.handle())) return platform::err(db.error_text());
  return platform::ok();
}

bool register_functions(sqlite3* db) {
  for (auto [name, function] : {std::pair{"kb_digits", &digits_function},
                                std::pair{"kb_four_grams", &four_grams_function}}) {
    if (sqlite3_create_function_v2(db, name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                   nullptr, function, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return false;
    }
  }
  return true;
}

std::string stale_reason(Database& db, Check check) {
  for (auto group : {std::span<const SchemaObject>(kTables), std::span<const SchemaObject>(kTriggers)}) {
    for (const auto& object : group) {
      auto sql = stored_sql(db, object.name);
      if (!sql) return std::string(object.name) + " is missing";
      if (*sql != object.sql) return std::string(object.name) + " is from another version";
    }
  }
  auto missing = single_integer(db, "SELECT EXISTS (SELECT 1 FROM chunks WHERE digits IS NULL)");
  if (!missing.ok()) return missing.error();
  if (*missing != 0) return "chunks without digits";
  // The last row id of each index against the table's: a b-tree step each.
  // Counting rows reads every page of the three tables, about 0.4 s on a
  // store of a million chunks when they are not cached, so only a full check
  // does it.
  for (const auto& index : kIndexes) {
    const std::string table = std::string(index.table) + "_docsize";
    std::string sql = "SELECT (SELECT max(id) FROM chunks) IS (SELECT max(id) FROM " +
                      std::string(table) + ")";
    if (check == Check::kFull) {
      sql += std::string(" AND (SELECT count(*) FROM chunks) = (SELECT count(*) FROM ") + table +
             ")";
    }
    auto same = single_integer(db, sql.c_str());
    if (!same.ok()) return same.error();
    if (*same == 0) return table + " differs from chunks";
  }
  return "";
}

std::span<const IndexedValue> indexed_values() { return kIndexes; }

std::string IndexedValue::value_of(std::string_view of) const {
  std::string sql = value;
  sql.replace(sql.find('$'), 1, of);
  return sql;
}

const char* IndexedValue::source_column() const {
  return source == Source::kDigits ? "digits" : "text";
}

std::string IndexedValue::insert_sql() const {
  return "INSERT INTO " + std::string(table) + "(rowid, " + column + ") VALUES (?, " +
         value_of("?") + ")";
}

const std::vector<std::string>& delete_statements() {
  static const std::vector<std::string> statements = [] {
    std::vector<std::string> out;
    for (const auto& index : kIndexes) {
      if (index.kept_by_trigger) continue;
      out.push_back("INSERT INTO " + std::string(index.table) + "(" + index.table + ", rowid, " +
                    index.column + ") SELECT 'delete', id, " +
                    index.value_of(index.source_column()) + " FROM chunks WHERE doc_id = ?");
    }
    return out;
  }();
  return statements;
}

Result<void> drop_obsolete(Database& db) {
  for (const char* name : kObsoleteTriggers) {
    if (!stored_sql(db, name)) continue;
    if (auto r = db.exec(("DROP TRIGGER IF EXISTS " + std::string(name)).c_str()); !r.ok()) return r;
  }
  return platform::ok();
}

Result<Inserter> Inserter::prepare(Database& db) {
  std::vector<Statement> statements;
  for (const auto& index : kIndexes) {
    TRY_ASSIGN(auto stmt, Statement::prepare(db, index.insert_sql().c_str()));
    statements.push_back(std::move(stmt));
  }
  return Inserter(std::move(statements));
}

Result<void> Inserter::add(int64_t chunk_id, std::string_view text, std::string_view digits) {
  for (size_t i = 0; i < statements_.size(); ++i) {
    Statement& stmt = statements_[i];
    stmt.reset();
    if (auto r = stmt.bind(1, chunk_id); !r.ok()) return r;
    const bool of_digits = kIndexes[i].source == IndexedValue::Source::kDigits;
    if (auto r = stmt.bind(2, of_digits ? digits : text); !r.ok()) return r;
    if (stmt.step() != Step::kDone) return platform::err(stmt.error_text());
  }
  return platform::ok();
}

// Fills the indexes in batches of rows in id order, so a caller can show
// progress on a large store.
Result<void> fill(Database& db, uint64_t total, const Progress& progress) {
  constexpr int64_t kBatch = 1000;
  TRY_ASSIGN(auto next, Statement::prepare(db, "SELECT max(id), count(*) FROM (SELECT id FROM "
                                                "chunks WHERE id > ? ORDER BY id LIMIT 1000)"));
  std::vector<Statement> inserts;
  for (const auto& index : kIndexes) {
    TRY_ASSIGN(auto stmt, Statement::prepare(db, (std::string("INSERT INTO ") + index.table +
                                                  "(rowid, " + index.column + ") SELECT id, " +
                                                  index.value_of(index.source_column()) +
                                                  " FROM chunks WHERE id > ? AND id <= ?")
                                                     .c_str()));
    inserts.push_back(std::move(stmt));
  }
  uint64_t done = 0;
  for (int64_t after = INT64_MIN;;) {
    next.reset();
    if (auto r = next.bind(1, after); !r.ok()) return r;
    if (next.step() != Step::kRow) return platform::err(next.error_text());
    const int64_t count = next.integer(1).value_or(0);
    if (count == 0) return platform::ok();
    const int64_t last = next.integer(0).value_or(after);
    for (Statement& insert : inserts) {
      insert.reset();
      if (auto r = insert.bind(1, after); !r.ok()) return r;
      if (auto r = insert.bind(2, last); !r.ok()) return r;
      if (insert.step() != Step::kDone) return platform::err(insert.error_text());
    }
    done += static_cast<uint64_t>(count);
    if (progress && !progress(done, total)) return platform::err("stopped");
    after = last;
    if (count < kBatch) return platform::ok();
  }
}

Result<void> rebuild(Database& db, const std::string& reason, const Progress& progress) {
  auto chunks = single_integer(db, "SELECT count(*) FROM chunks");
  const uint64_t total = chunks.ok() ? static_cast<uint64_t>(*chunks) : 0;
  // A new store gets its indexes without a word.
  if (!chunks.ok() || *chunks > 0) {
    print_line("RAG: building the search indexes over " + std::to_string(total) + " chunks (" +
               reason + ")");
  }
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r.ok()) return r;
  std::vector<std::string> before;
  for (const auto& t : kTriggers) before.push_back("DROP TRIGGER IF EXISTS " + std::string(t.name));
  for (const char* name : kObsoleteTriggers) before.push_back("DROP TRIGGER IF EXISTS " + std::string(name));
  for (const auto& index : kIndexes) {
    before.push_back("DROP TABLE IF EXISTS " + std::string(index.table));
  }
  before.push_back("DROP INDEX IF EXISTS idx_chunks_digits_missing");
  if (!has_digits_column(db)) before.push_back("ALTER TABLE chunks ADD COLUMN digits TEXT");
  // Rewrites only the rows whose digits are missing or wrong.
  before.push_back("UPDATE chunks SET digits = kb_digits(text) WHERE digits IS NOT kb_digits(text)");
  for (const auto& t : kTables) before.push_back(t.sql);
  std::vector<std::string> after;
  for (const auto& index : kIndexes) {
    after.push_back("INSERT INTO " + std::string(index.table) + "(" + index.table +
                    ") VALUES ('optimize')");
  }
  for (const auto& t : kTriggers) after.push_back(t.sql);
  after.push_back("COMMIT");
  auto run = [&](const std::vector<std::string>& steps) -> Result<void> {
    for (const auto& sql : steps) {
      if (auto r = db.exec(sql.c_str()); !r.ok()) return r;
    }
    return platform::ok();
  };
  auto outcome = run(before);
  for (const auto& index : kIndexes) {
    if (outcome.ok()) outcome = set_levels(db, index.table);
  }
  if (outcome.ok()) outcome = fill(db, total, progress);
  if (outcome.ok()) outcome = run(after);
  if (!outcome.ok()) (void)db.exec("ROLLBACK");
  return outcome;
}

Result<uint64_t> segment_count(Database& db, const std::string& table) {
  // Every segment has a row in %_idx per leaf page that starts a term, and
  // at least one.
  return single_integer(db, ("SELECT count(DISTINCT segid) FROM " + table + "_idx").c_str());
}

namespace {

// One 'merge' command of at most |pages| pages. Answers whether it did
// anything (FTS5 then writes at least two rows).
Result<bool> merge_command(Database& db, const std::string& table, int pages) {
  const int before = sqlite3_total_changes(db.handle());
  const std::string sql = "INSERT INTO " + table + "(" + table + ", rank) VALUES ('merge', " +
                          std::to_string(pages) + ")";
  if (auto r = db.exec(sql.c_str()); !r.ok()) return std::move(r).take_error();
  return sqlite3_total_changes(db.handle()) - before >= 2;
}

}  // namespace

Result<void> merge_added(Database& db, int pages) {
  for (const auto& index : kIndexes) {
    if (auto r = set_levels(db, index.table); !r.ok()) return r;
    TRY_ASSIGN(bool worked, merge_command(db, index.table, pages));
    (void)worked;
  }
  return platform::ok();
}

Result<bool> Merge::step(Database& db) {
  for (; index_ < std::size(kIndexes); ++index_, started_ = false) {
    const std::string table = kIndexes[index_].table;
    if (!started_) {
      if (auto r = set_levels(db, table); !r.ok()) return std::move(r).take_error();
      started_ = true;
    }
    TRY_ASSIGN(bool worked, merge_command(db, table, kPiecePages));
    if (worked) return true;
  }
  return false;
}

namespace {

// The literal pieces of a LIKE pattern: the runs between "%" and "_", up to
// a NUL, where LIKE's pattern ends, and within the first kMaxKeywordChars
// characters. None when the keyword is not UTF-8.
std::vector<std::string_view> literal_pieces(std::string_view keyword) {
  keyword = keyword.substr(0, keyword.find('\0'));
  std::vector<std::string_view> pieces;
  if (!text::is_valid_utf8(keyword)) return pieces;
  size_t start = 0, pos = 0;
  for (size_t chars = 0; pos < keyword.size() && chars < kMaxKeywordChars; ++chars) {
    const size_t here = pos;
    const char32_t c = text::next_char(keyword, pos);
    if (c == '%' || c == '_') {
      if (here > start) pieces.push_back(keyword.substr(start, here - start));
      start = pos;
    }
  }
  if (pos > start) pieces.push_back(keyword.substr(start, pos - start));
  return pieces;
}

// The terms ANDed as phrases: all of them up to kMaxTrigrams, else that many
// spread over them from the first to the last.
std::optional<std::string> all_of(const std::vector<std::string>& terms) {
  if (terms.empty()) return std::nullopt;
  std::string query;
  const size_t n = terms.size();
  const size_t take = std::min(n, kMaxTrigrams);
  for (size_t i = 0; i < take; ++i) {
    append_phrase(query, terms[take == 1 ? 0 : i * (n - 1) / (take - 1)]);
  }
  return query;
}

}  // namespace

std::optional<std::string> text_match(std::string_view keyword) {
  // The distinct trigrams of the literal pieces, in the order they start.
  std::vector<std::string> trigrams;
  std::unordered_set<std::string> seen;
  for (std::string_view piece : literal_pieces(keyword)) {
    std::vector<size_t> starts;  // of the piece's characters, and its end
    for (size_t pos = 0; pos < piece.size(); (void)text::next_char(piece, pos)) starts.push_back(pos);
    starts.push_back(piece.size());
    for (size_t i = 0; i + 3 < starts.size(); ++i) {
      std::string lowered;
      append_ascii_lower(lowered, piece.substr(starts[i], starts[i + 3] - starts[i]));
      if (seen.insert(lowered).second) trigrams.push_back(std::move(lowered));
    }
  }
  return all_of(trigrams);
}

std::optional<std::string> quad_match(std::string_view keyword) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  for (std::string_view piece : literal_pieces(keyword)) {
    for (auto& term : four_grams::pieces(piece)) {
      if (seen.insert(term).second) terms.push_back(std::move(term));
    }
  }
  return all_of(terms);
}

std::optional<std::string> digits_match(std::string_view digits) {
  return all_of(four_grams::pieces(digits));
}

}  // namespace rag::search_index
