// The keyword search as a plain scan of `chunks`, kept as the reference the
// indexed search must agree with (tests and bench/rag_bench only).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rag {

// The search's answer for `query` on the connection: phone matches from a
// full read of every chunk's digits, then LIKE '%keyword%' ... LIMIT 5 per
// keyword (the keyword up to a NUL), de-duplicated, the first `top_k`.
std::vector<std::string> reference_search(sqlite3* db, std::string_view query, uint64_t top_k);

}  // namespace rag
