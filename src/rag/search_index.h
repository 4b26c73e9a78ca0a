// The two full-text indexes beside `chunks` that let the search answer
// without reading every chunk:
//   - chunks_text_index: trigrams of each chunk's text with ASCII letters
//     lower-cased (SQLite's built-in lower()), case-sensitive otherwise. That
//     is exactly how LIKE compares, so an index hit for a literal piece of a
//     keyword is a LIKE hit whatever the script or case of the text;
//   - chunks_digits_index: trigrams of the chunk's `digits` column, its ASCII
//     digits in order, for the phone-number search.
// Both are contentless FTS5 tables kept in step by triggers on `chunks`, so
// every writer of the table, in any transaction, keeps them right.
// Not thread-safe: callers hold the connection lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace rag {

class Database;

namespace search_index {

// Registers kb_digits(text), used when digits are filled in for old rows.
platform::Result<void> register_functions(Database& db);

// Why the indexes can't be trusted ("" when they can): a table, trigger or
// column missing or from another version, rows without digits, or index row
// counts that differ from `chunks`. Cheap: a few b-tree counts.
std::string stale_reason(Database& db);

// Called with the chunks indexed so far and their total, a batch at a time.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// Drops and rebuilds both indexes from `chunks` in one transaction, printing
// one line that names the reason. Failure: SQLite's error text, nothing
// changed.
platform::Result<void> rebuild(Database& db, const std::string& reason,
                               const Progress& progress = nullptr);

// Rebuilds when stale_reason() finds a reason.
platform::Result<void> ensure(Database& db);

// The FTS5 query that every chunk matching `LIKE '%keyword%'` also matches:
// the keyword's literal pieces between `%` and `_` of three or more
// characters, ASCII-lower-cased, each a phrase (the first few only), up to
// a NUL, where LIKE's pattern ends. nullopt when no piece is that long, so
// the index can't narrow the search.
std::optional<std::string> text_match(std::string_view keyword);

// The phrase for a run of digits (three or more).
std::string digits_match(std::string_view digits);

}  // namespace search_index
}  // namespace rag
