// The two full-text indexes beside `chunks` that let the search answer
// without reading every chunk:
//   - chunks_text_index: trigrams of each chunk's text with ASCII letters
//     lower-cased (SQLite's built-in lower()), case-sensitive otherwise. That
//     is exactly how LIKE compares, so an index hit for a literal piece of a
//     keyword is a LIKE hit whatever the script or case of the text;
//   - chunks_digits_index: the four-digit pieces (four_grams.h) of the
//     chunk's `digits` column, its ASCII digits in order, for the
//     phone-number search;
//   - chunks_quad_index: the four-character pieces of the same lower-cased
//     text, for keywords of four characters and more.
// All are contentless FTS5 tables. Deleting or changing a chunk updates
// the first by triggers on `chunks`; deleting a document removes the
// others' rows by delete_statements(); adding one goes through Inserter,
// in the same transaction.
// Not thread-safe: callers hold the connection lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "rag/database.h"

namespace rag {

namespace search_index {

// Registers kb_digits(text), used when digits are filled in for old rows,
// and kb_four_grams(text), which the digits and quad indexes are filled
// with.
platform::Result<void> register_functions(Database& db);
bool register_functions(sqlite3* db);

enum class Check {
  kQuick,  // schema, rows without digits, last row ids: a few b-tree steps
  kFull,   // the same and the row counts, which read every index page
};

// Why the indexes can't be trusted ("" when they can): a table, trigger or
// column missing or from another version, rows without digits, or index rows
// that differ from `chunks` (last row id; with kFull also the counts).
std::string stale_reason(Database& db, Check check);

// What an index holds for each chunk: `value` is the SQL of it, with "$"
// for the chunk's text or digits.
struct IndexedValue {
  enum class Source { kText, kDigits };
  const char* table;
  const char* column;
  Source source;
  const char* value;
  bool kept_by_trigger;  // else written and deleted by the program alone

  // The value made from `of`: a column or a parameter ("?").
  std::string value_of(std::string_view of) const;
  // "text" or "digits", the column of `chunks` it is made from.
  const char* source_column() const;
  // The insert of one chunk's row: parameter 1 the chunk's id, 2 its source.
  std::string insert_sql() const;
};

// Every index, in the order Inserter fills them.
std::span<const IndexedValue> indexed_values();

// The statements that remove the rows of one document's chunks (parameter
// 1: its id) from the indexes no trigger keeps, run before the chunks are
// deleted.
const std::vector<std::string>& delete_statements();

// Drops what earlier versions kept beside the indexes that this one must
// not have (an insert trigger). Failure: SQLite's error text.
platform::Result<void> drop_obsolete(Database& db);

// Index rows for chunks as they are inserted, in the caller's transaction.
class Inserter {
 public:
  // Failure (no index tables): SQLite's error text.
  static platform::Result<Inserter> prepare(Database& db);
  platform::Result<void> add(int64_t chunk_id, std::string_view text, std::string_view digits);

 private:
  explicit Inserter(std::vector<Statement> statements) : statements_(std::move(statements)) {}
  std::vector<Statement> statements_;  // one per index, as indexed_values()
};

// Called with the chunks indexed so far and their total, a batch at a time;
// false stops the rebuild, which then fails with "stopped".
using Progress = std::function<bool(uint64_t done, uint64_t total)>;

// Drops and rebuilds the indexes from `chunks` in one transaction, printing
// one line that names the reason. Failure: SQLite's error text, nothing
// changed.
platform::Result<void> rebuild(Database& db, const std::string& reason,
                               const Progress& progress = nullptr);

// How many b-trees (segments) an index (by its table name) is made of; every
// lookup reads each. Failure: SQLite's error text.
Result<uint64_t> segment_count(Database& db, const std::string& table);

// Merging what the writes left in pieces, a bounded piece at a time, each
// piece a transaction of its own, so that writes go on between pieces and
// readers never wait. Each commit leaves a segment, and a store filled by
// hundreds of additions searched several times slower than a merged one;
// merging them all into one rewrote the whole index after each small
// addition (4 GB written for 3.4 MB added at a million chunks). Segments
// are merged by FTS5's levels instead (see search_index.cpp): an
// addition's small ones with each other, the large one only once the merged
// small ones reach its level.
class Merge {
 public:
  // One piece: at most kPiecePages index pages written. Answers whether
  // work is left. Failure: SQLite's error text.
  Result<bool> step(Database& db);

  static constexpr int kPiecePages = 512;  // of about 4 KB

 private:
  size_t index_ = 0;     // which index is being merged
  bool started_ = false;  // whether its levels are set
};

// Merges, within the caller's transaction, what it added to each index,
// writing at most `pages` index pages per index: segments written and
// merged in one transaction never reach the file, only what they merge
// into. The large segment is left to the merge when writes are quiet, as
// FTS5's levels bring it in. Failure: SQLite's error text.
Result<void> merge_added(Database& db, int pages);

// The FTS5 query that every chunk matching `LIKE '%keyword%'` also matches:
// the distinct trigrams of the keyword's literal pieces between `%` and `_`
// of three or more characters, ASCII-lower-cased, each a term of its own
// (all of them up to a cap, then spread over the keyword), up to a NUL,
// where LIKE's pattern ends. nullopt when no piece is that long, so the
// index can't narrow the search.
std::optional<std::string> text_match(std::string_view keyword);

// The same for the quad index: the four-character pieces of the literal
// pieces of four or more characters. nullopt when there is none.
std::optional<std::string> quad_match(std::string_view keyword);

// The digits index query that every chunk whose digits hold `digits` also
// matches: its four-digit pieces. nullopt for fewer than four digits.
std::optional<std::string> digits_match(std::string_view digits);

}  // namespace search_index
}  // namespace rag
