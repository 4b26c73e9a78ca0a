#include "rag/search.h"

#include <string.h>

#include <algorithm>
#include <array>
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
// alphabetic nor numeric. Reads from both ends only: a word may be 8 MB.
std::string_view trim_to_alphanumeric(std::string_view word) {
  size_t begin = 0;
  while (begin < word.size()) {
    size_t pos = begin;
    if (text::is_alphanumeric(text::next_char(word, pos))) break;
    begin = pos;
  }
  size_t end = word.size();
  while (end > begin) {
    // Back to the byte a forward read would start the last character at: a
    // lead byte within 3 continuation bytes, else the last byte alone.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80 &&
           end - start < 4) {
      --start;
    }
    size_t pos = start;
    char32_t c = text::next_char(word, pos);
    if (pos != end) {
      --end;  // an ill-formed last byte, read as U+FFFD
    } else if (text::is_alphanumeric(c)) {
      break;
    } else {
      end = start;
    }
  }
  return word.substr(begin, end - begin);
}

bool starts_upper_case(std::string_view word) {
  size_t pos = 0;
  return !word.empty() && text::is_uppercase(text::next_char(word, pos));
}

std::string join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// string_view::find tries every place its first byte occurs: on a long
// query the 18 fixed words took tens of ms. glibc's memmem skips ahead.
size_t find_word(std::string_view text, std::string_view word, size_t from = 0) {
  if (from > text.size()) return std::string_view::npos;
  const void* at = memmem(text.data() + from, text.size() - from, word.data(), word.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<size_t>(static_cast<const char*>(at) - text.data());
}

// Every fixed word the plan looks for: field-word triggers and synonym keys.
constexpr std::string_view kFixedWords[] = {
    "email",    "e-mail",  "phone",        "telephone", "number", "address", "location",
    "company",  "organization", "title",   "job",       "name",   "date"};

constexpr uint32_t bit(std::string_view word) {
  for (size_t i = 0; i < std::size(kFixedWords); ++i) {
    if (kFixedWords[i] == word) return 1u << i;
  }
  return 0;
}

// Which fixed words occur in the text, as bits, in one pass: one memmem per
// word took about 40 ms on an 8 MB query.
uint32_t fixed_words_in(std::string_view text) {
  static const auto starting = [] {
    std::array<uint32_t, 256> table{};
    for (size_t i = 0; i < std::size(kFixedWords); ++i) {
      table[static_cast<unsigned char>(kFixedWords[i][0])] |= 1u << i;
    }
    return table;
  }();
  uint32_t found = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    for (uint32_t m = starting[static_cast<unsigned char>(text[i])] & ~found; m != 0; m &= m - 1) {
      const auto w = static_cast<size_t>(__builtin_ctz(m));
      if (text.substr(i, kFixedWords[w].size()) == kFixedWords[w]) found |= 1u << w;
    }
  }
  return found;
}

size_t count_digits(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c >= '0' && c <= '9';
  return n;
}

// Every occurrence of `key`, left to right, becomes "key expansion"; the
// inserted text is not searched again. Sized exactly: the text may be as
// long as the query.
std::string expand(std::string_view text, std::string_view key, std::string_view expansion) {
  size_t count = 0;
  for (size_t at = find_word(text, key); at != std::string::npos;
       at = find_word(text, key, at + key.size())) {
    ++count;
  }
  std::string out;
  out.reserve(text.size() + count * (1 + expansion.size()));
  size_t from = 0;
  for (size_t at = find_word(text, key); at != std::string::npos; at = find_word(text, key, from)) {
    out.append(text.substr(from, at - from));
    out.append(key).append(" ").append(expansion);
    from = at + key.size();
  }
  out.append(text.substr(from));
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

QueryPlan::QueryPlan(std::string_view query) {
  size_t digits = count_digits(query);
  if (digits >= 10 && digits <= 15) {
    phone = keep_digits_and_plus(query);
    terms.push_back(*phone);
    terms.push_back(phone->substr(phone->size() - 7));
  }

  std::vector<std::string_view> group;
  auto close_group = [&] {
    if (!group.empty()) terms.push_back(join(group));
    group.clear();
  };
  text::for_each_word(query, [&](std::string_view word) {
    auto trimmed = trim_to_alphanumeric(word);
    if (trimmed.size() >= 2 && starts_upper_case(trimmed)) {
      group.push_back(trimmed);
    } else {
      close_group();
    }
    return true;
  });
  close_group();

  uint32_t in_lower = 0;
  {
    // Plain lower-case ASCII is its own lower case: no copy to make.
    const bool already_lower = std::all_of(query.begin(), query.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z');
    });
    std::string lowered = already_lower ? std::string() : text::to_lower(query);
    const std::string_view lower = already_lower ? query : std::string_view(lowered);
    in_lower = fixed_words_in(lower);
    for (const auto& field : kFieldWords) {
      for (auto trigger : field.triggers) {
        if (in_lower & bit(trigger)) {
          terms.emplace_back(field.term);
          break;
        }
      }
    }
    if (terms.empty()) {
      built_ = std::move(lowered);
      enhanced = already_lower ? query : std::string_view(built_);
    }
  }
  if (!terms.empty()) {
    size_t size = query.size();
    for (const auto& t : terms) size += t.size() + 1;
    built_.reserve(size);
    for (const auto& t : terms) built_.append(t).append(" ");
    built_.append(query);
    enhanced = built_;
  }
  // Without terms the enhanced query is the lower-cased one, already looked
  // through; after an expansion the text is new.
  const uint32_t in_enhanced = terms.empty() ? in_lower : fixed_words_in(enhanced);
  bool expanded = false;
  for (const auto& s : kSynonyms) {
    const bool present = expanded ? find_word(enhanced, s.key) != std::string::npos
                                  : (in_enhanced & bit(s.key)) != 0;
    if (present) {
      built_ = expand(enhanced, s.key, s.expansion);
      enhanced = built_;
      expanded = true;
    }
  }
  text::for_each_word(enhanced, [&](std::string_view word) {
    if (word.size() >= 3) keywords.push_back(word);
    return keywords.size() < kKeywordStatements;
  });
}

bool QueryPlan::repeats(size_t i) const {
  return std::find(keywords.begin(), keywords.begin() + i, keywords[i]) != keywords.begin() + i;
}

std::string_view like_literal(std::string_view keyword) {
  return keyword.substr(0, keyword.find('\0'));
}

size_t like_min_chars(std::string_view literal) {
  size_t chars = 0;
  for (size_t i = 0; i < literal.size();) {
    auto byte = static_cast<unsigned char>(literal[i++]);
    if (byte >= 0xC0) {
      while (i < literal.size() && (static_cast<unsigned char>(literal[i]) & 0xC0) == 0x80) ++i;
    }
    chars += byte != '%';
  }
  return chars;
}

// Phone matches in row order: the rows whose digits hold `digits`.
void RagManager::search_phone(const Database& db, bool indexed, const std::string& digits,
                              const std::function<bool(std::string)>& add) const {
  auto matches = [&](std::string_view text) {
    return keep_digits(text).find(digits) != std::string::npos;
  };
  // Every row that is TEXT is read, its ill-formed bytes (never digits)
  // replaced on the way out: the match looks at the bytes as stored, since
  // the replacement neither adds nor removes a digit.
  auto run = [&](Statement& stmt) {
    Step step;
    while ((step = stmt.step()) == Step::kRow) {
      auto bytes = stmt.bytes_view(0);
      if (bytes && matches(*bytes) && !add(text::to_valid_utf8(*bytes))) return true;
    }
    return step == Step::kDone;
  };
  const std::optional<std::string> match =
      indexed ? search_index::digits_match(digits) : std::nullopt;
  if (match) {
    // The index names every row that can match, in row order; `matches`
    // keeps the rows the scan would keep.
    auto stmt = Statement::prepare(
        db,
        "SELECT chunks.text FROM chunks_digits_index CROSS JOIN chunks ON chunks.id = "
        "chunks_digits_index.rowid WHERE chunks_digits_index MATCH ? "
        "ORDER BY chunks_digits_index.rowid");
    if (stmt.ok() && stmt->bind(1, *match).ok() && run(*stmt)) return;
    // A failing index: the scan below gives the whole answer again, and what
    // was added so far is a prefix of it.
  }
  auto stmt = Statement::prepare(db, "SELECT text FROM chunks");
  if (stmt.ok()) run(*stmt);
}

// The first 5 rows in row order whose text is LIKE '%keyword%'.
void RagManager::search_keyword(const Database& db, bool indexed, std::string_view keyword,
                                const std::function<bool(std::string)>& add) const {
  // Bound whole, never spliced into the SQL: "%" and "_" inside a keyword
  // act as LIKE wildcards, and LIKE itself ends the pattern at a NUL, so
  // "abc\0def" looks for texts that end in "abc".
  std::string pattern;
  pattern.reserve(keyword.size() + 2);
  pattern.append("%").append(keyword).append("%");
  // Rows that are not UTF-8 are answers too, their bad bytes replaced, so
  // LIMIT counts only rows that come out.
  auto run = [&](Statement& stmt) {
    Step step;
    while ((step = stmt.step()) == Step::kRow) {
      if (auto text = stmt.text_replacing(0)) add(std::move(*text));
    }
    return step == Step::kDone;
  };
  if (indexed) {
    // Four-character pieces where the keyword has them: a trigram of common
    // letters is in most chunks, and its list is as long as the store.
    std::optional<std::string> match = search_index::quad_match(keyword);
    const bool four = match.has_value();
    if (!four) match = search_index::text_match(keyword);
    if (match) {
      // The index names every row that can match, in row order; LIKE on the
      // text keeps the rows the scan would keep, so LIMIT takes the same 5.
      const std::string table = four ? "chunks_quad_index" : "chunks_text_index";
      auto stmt = Statement::prepare(
          db, ("SELECT chunks.text FROM " + table + " CROSS JOIN chunks ON chunks.id = " + table +
               ".rowid WHERE " + table + " MATCH ? AND chunks.text LIKE ? ORDER BY " + table +
               ".rowid LIMIT 5")
                  .c_str());
      if (stmt.ok() && stmt->bind(1, *match).ok() && stmt->bind(2, pattern).ok() && run(*stmt)) {
        return;
      }
    }
  }
  auto stmt = Statement::prepare(db, "SELECT text FROM chunks WHERE text LIKE ? LIMIT 5");
  if (!stmt.ok() || !stmt->bind(1, pattern).ok()) return;
  run(*stmt);
}

namespace {

// Keywords up to this long are searched without looking at the longest chunk.
constexpr size_t kLongKeywordBytes = 256;

// The most characters LIKE can see in one chunk (length() stops at a NUL, as
// LIKE does), from the index on length(text); SIZE_MAX when unknown. INDEXED
// BY makes a missing index an error rather than a read of every chunk.
size_t longest_chunk_chars(const Database& db) {
  auto stmt = Statement::prepare(
      db, "SELECT max(length(text)) FROM chunks INDEXED BY idx_chunks_text_length");
  if (!stmt.ok() || stmt->step() != Step::kRow) return SIZE_MAX;
  auto longest = stmt->integer(0);
  if (!longest) return stmt->type_name(0) == "Null" ? 0 : SIZE_MAX;  // NULL: no chunks
  return static_cast<size_t>(std::max<int64_t>(*longest, 0));
}

}  // namespace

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

  const bool indexed = indexes_usable();
  ReadAccess access = read_access();
  const Database& db = *access.db;
  if (plan.phone && limit > 0) search_phone(db, indexed, keep_digits(*plan.phone), add);
  std::optional<size_t> longest;
  for (size_t i = 0; i < plan.keywords.size() && results.size() < limit; ++i) {
    const std::string_view keyword = plan.keywords[i];
    // Its rows were offered already: a name or a code would cost twice.
    if (plan.repeats(i)) continue;
    // A pattern over SQLite's limit (which counts every byte, past a NUL
    // too) fails its statement, and one longer than every chunk matches
    // none: either way the keyword adds nothing, and searching it would cost
    // in proportion to its length.
    if (keyword.size() + 2 > db.like_pattern_limit()) continue;
    // A short keyword costs its statement less than that look would, one
    // more statement in every search.
    if (keyword.size() > kLongKeywordBytes) {
      if (!longest) longest = longest_chunk_chars(db);
      if (like_min_chars(like_literal(keyword)) > *longest) continue;
    }
    search_keyword(db, indexed, keyword, add);
  }
  return results;
}

}  // namespace rag
