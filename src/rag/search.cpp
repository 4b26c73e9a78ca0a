#include "rag/search.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <unordered_set>

#include "rag/database.h"
#include "rag/diagnostics.h"
#include "rag/rag.h"
#include "rag/search_index.h"
#include "rag/unicode_text.h"

namespace rag {
namespace {

struct Synonym {
  std::string_view key;
  std::string_view expansion;
};
constexpr Synonym kSynonyms[] = {
    {"phone", "telephone mobile cell"},  {"email", "e-mail electronic mail"},
    {"address", "location street"},      {"name", "person individual"},
    {"number", "digit contact"},         {"date", "time when"},
    {"company", "business organization firm"},
};

struct FieldWord {
  std::vector<std::string_view> triggers;
  std::string_view term;
};
const FieldWord kFieldWords[] = {
    {{"email", "e-mail"}, "email"},
    {{"phone", "telephone", "number"}, "phone"},
    {{"address", "location"}, "address"},
    {{"company", "organization"}, "company"},
    {{"title", "job"}, "title"},
};

// The word without leading and trailing characters that are neither
// alphabetic nor numeric.
std::string_view trim_to_alphanumeric(std::string_view word) {
  size_t begin = word.size();
  size_t end = 0;
  for (size_t pos = 0; pos < word.size();) {
    size_t here = pos;
    if (text::is_alphanumeric(text::next_char(word, pos))) {
      if (begin == word.size()) begin = here;
      end = pos;
    }
  }
  return begin < end ? word.substr(begin, end - begin) : std::string_view();
}

bool starts_upper_case(std::string_view word) {
  size_t pos = 0;
  return !word.empty() && text::is_uppercase(text::next_char(word, pos));
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Every occurrence of `key`, left to right, becomes "key expansion"; the
// inserted text is not searched again.
std::string expand(const std::string& text, std::string_view key, std::string_view expansion) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  size_t from = 0;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, from)) {
    out.append(text, from, at - from);
    out.append(key).append(" ").append(expansion);
    from = at + key.size();
  }
  out.append(text, from);
  return out;
}

}  // namespace

std::string keep_digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

std::string keep_digits_and_plus(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || c == '+') out += c;
  }
  return out;
}

QueryPlan plan_query(std::string_view query) {
  QueryPlan plan;
  size_t digits = keep_digits(query).size();
  if (digits >= 10 && digits <= 15) {
    plan.phone = keep_digits_and_plus(query);
    plan.terms.push_back(*plan.phone);
    plan.terms.push_back(plan.phone->substr(plan.phone->size() - 7));
  }

  std::vector<std::string> group;
  auto close_group = [&] {
    if (!group.empty()) plan.terms.push_back(join(group));
    group.clear();
  };
  text::for_each_word(query, [&](std::string_view word) {
    auto trimmed = trim_to_alphanumeric(word);
    if (trimmed.size() >= 2 && starts_upper_case(trimmed)) {
      group.emplace_back(trimmed);
    } else {
      close_group();
    }
    return true;
  });
  close_group();

  const std::string lower = text::to_lower(query);
  for (const auto& field : kFieldWords) {
    for (auto trigger : field.triggers) {
      if (lower.find(trigger) != std::string::npos) {
        plan.terms.emplace_back(field.term);
        break;
      }
    }
  }

  plan.enhanced = plan.terms.empty() ? lower : join(plan.terms) + " " + std::string(query);
  for (const auto& s : kSynonyms) {
    if (plan.enhanced.find(s.key) != std::string::npos) {
      plan.enhanced = expand(plan.enhanced, s.key, s.expansion);
    }
  }
  text::for_each_word(plan.enhanced, [&](std::string_view word) {
    if (word.size() >= 3) plan.keywords.emplace_back(word);
    return plan.keywords.size() < kKeywordStatements;
  });
  return plan;
}

// Phone matches in row order: the rows whose digits hold `digits`.
void RagManager::search_phone_locked(const std::string& digits,
                                     const std::function<bool(std::string)>& add) const {
  auto matches = [&](std::string_view text) {
    return keep_digits(text).find(digits) != std::string::npos;
  };
  if (indexed_) {
    auto stmt = Statement::prepare(
        *db_,
        "SELECT chunks.text FROM chunks_digits_index CROSS JOIN chunks ON chunks.id = "
        "chunks_digits_index.rowid WHERE chunks_digits_index MATCH ? "
        "ORDER BY chunks_digits_index.rowid");
    if (stmt.ok() && stmt->bind(1, search_index::digits_match(digits)).ok()) {
      Step step;
      while ((step = stmt->step()) == Step::kRow) {
        auto text = stmt->text_view(0);
        if (text && matches(*text) && !add(std::string(*text))) return;
      }
      if (step == Step::kDone) return;
    }
    // A failing index: the scan below gives the whole answer again, and what
    // was added so far is a prefix of it.
  }
  auto stmt = Statement::prepare(*db_, "SELECT text FROM chunks");
  if (!stmt.ok()) return;
  while (stmt->step() == Step::kRow) {
    auto text = stmt->text_view(0);
    if (text && matches(*text) && !add(std::string(*text))) return;
  }
}

// The first 5 rows in row order whose text is LIKE '%keyword%'.
void RagManager::search_keyword_locked(const std::string& keyword,
                                       const std::function<bool(std::string)>& add) const {
  // Bound, never spliced into the SQL; "%" and "_" inside a keyword still
  // act as LIKE wildcards.
  const std::string pattern = "%" + keyword + "%";
  auto run = [&](Statement& stmt) {
    Step step;
    while ((step = stmt.step()) == Step::kRow) {
      if (auto text = stmt.text(0)) add(std::move(*text));
    }
    return step == Step::kDone;
  };
  if (indexed_) {
    if (auto match = search_index::text_match(keyword)) {
      // The index names every row that can match, in row order; LIKE on the
      // text keeps the rows the scan would keep, so LIMIT takes the same 5.
      auto stmt = Statement::prepare(
          *db_,
          "SELECT chunks.text FROM chunks_text_index CROSS JOIN chunks ON chunks.id = "
          "chunks_text_index.rowid WHERE chunks_text_index MATCH ? AND chunks.text LIKE ? "
          "ORDER BY chunks_text_index.rowid LIMIT 5");
      if (stmt.ok() && stmt->bind(1, *match).ok() && stmt->bind(2, pattern).ok() && run(*stmt)) {
        return;
      }
    }
  }
  auto stmt = Statement::prepare(*db_, "SELECT text FROM chunks WHERE text LIKE ? LIMIT 5");
  if (!stmt.ok() || !stmt->bind(1, pattern).ok()) return;
  run(*stmt);
}

Result<std::vector<std::string>> RagManager::search(std::string_view query) const {
  print_line("RAG: Using KEYWORD search fallback");
  const QueryPlan plan = plan_query(query);

  std::vector<std::string> results;
  std::unordered_set<std::string> seen;
  const size_t limit = static_cast<size_t>(std::min<uint64_t>(config_.top_k, SIZE_MAX));
  // False once `top_k` texts are found: nothing later can make the answer.
  auto add = [&](std::string text) {
    if (results.size() >= limit) return false;
    if (seen.insert(text).second) results.push_back(std::move(text));
    return results.size() < limit;
  };

  std::lock_guard<std::mutex> lock(connection_mutex_);
  if (plan.phone && limit > 0) search_phone_locked(keep_digits(*plan.phone), add);
  for (size_t i = 0; i < plan.keywords.size() && results.size() < limit; ++i) {
    search_keyword_locked(plan.keywords[i], add);
  }
  return results;
}

}  // namespace rag
