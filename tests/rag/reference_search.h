// The keyword search as the plain statements it is defined by, run by SQLite
// itself on a connection of the caller's: the reference the indexed search
// must agree with (tests and bench/rag_bench only). It shares the program's
// term and keyword extraction, nothing of how the program reads the store.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rag {

// The search's answer for `query` on the connection: phone matches from a
// full read of every chunk's digits, then "SELECT text FROM chunks WHERE text
// LIKE ? LIMIT 5" with "%keyword%" bound byte for byte (a NUL included, where
// LIKE ends the pattern) for each keyword, every TEXT row an answer with its
// ill-formed bytes replaced by U+FFFD, de-duplicated, the first `top_k`.
std::vector<std::string> reference_search(sqlite3* db, std::string_view query, uint64_t top_k);

}  // namespace rag
