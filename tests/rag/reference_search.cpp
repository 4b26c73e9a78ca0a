/*
 * Answers a query by letting SQLite scan the chunks table, with no index of the program's
 * involved. The query plan yields an optional phone number and a list of keywords; phone matches
 * are gathered first, then each keyword's, into one list that keeps the first appearance of a
 * text. The cut to top_k comes last.
 */
#include "reference_search.h"

#include <unordered_set>

#include "rag/search.h"
#include "rag/unicode_text.h"

namespace rag {
namespace {

// Column 0 when it is TEXT, as the page receives it.
bool read_text(sqlite3_stmt* stmt, std::string& out) {
  // The type is asked first because column_text may convert the value.
  if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT) return false;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  out = text::to_valid_utf8(std::string_view(
      bytes != nullptr ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(stmt, 0))));
  return true;
}

}  // namespace

std::vector<std::string> reference_search(sqlite3* db, std::string_view query, uint64_t top_k) {
  const QueryPlan plan = plan_query(query);
  std::vector<std::string> results;
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& text) {
    if (seen.insert(text).second) results.push_back(text);
  };
  std::string text;
  if (plan.phone) {
    const std::string wanted = keep_digits(*plan.phone);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT text FROM chunks", -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        // Comparing digits alone lets "(550) 111-1000" match "550.111.1000".
        if (read_text(stmt, text) && keep_digits(text).find(wanted) != std::string::npos) add(text);
      }
    }
    sqlite3_finalize(stmt);
  }
  for (const auto& keyword : plan.keywords) {
    sqlite3_stmt* stmt = nullptr;
    // The limit counts rows before duplicates are dropped, so five equal texts give one answer.
    if (sqlite3_prepare_v2(db, "SELECT text FROM chunks WHERE text LIKE ? LIMIT 5", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      // A % or _ inside the keyword stays a wildcard.
      const std::string pattern = "%" + std::string(keyword) + "%";
      sqlite3_bind_text64(stmt, 1, pattern.data(), pattern.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        if (read_text(stmt, text)) add(text);
      }
    }
    sqlite3_finalize(stmt);
  }
  if (results.size() > top_k) results.resize(static_cast<size_t>(top_k));
  return results;
}

}  // namespace rag
