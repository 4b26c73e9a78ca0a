// The keyword search's query side: terms, enhanced query and keywords. Pure
// functions, thread-safe; RagManager::search runs the statements.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rag {

// Only the ASCII digits of the text, in order.
std::string keep_digits(std::string_view text);
// Only the ASCII digits and "+" characters of the text, in order.
std::string keep_digits_and_plus(std::string_view text);

// The plan copies nothing it need not: the enhanced query is the query
// itself when planning leaves it as it is, and keywords are views into it
// (an 8 MB word then costs no copy; fresh pages here cost about 20 ms per
// MB). So `query` must outlive the plan, which is neither copied nor moved.
struct QueryPlan {
  explicit QueryPlan(std::string_view query);
  QueryPlan(const QueryPlan&) = delete;
  QueryPlan& operator=(const QueryPlan&) = delete;

  // The digits-and-plus text when the query holds 10 to 15 digits.
  std::optional<std::string> phone;
  std::vector<std::string> terms;
  std::string_view enhanced;  // the query, or built_
  // The first kKeywordStatements words of the enhanced query that are 3 or
  // more bytes long, in order, duplicates kept (the search skips each
  // repeat): the only ones searched.
  std::vector<std::string_view> keywords;

  // Whether keywords[i] is an earlier keyword again, which finds the same
  // rows: a capitalised word is both a term and a word of the query ("Acme"
  // is searched as "Acme Acme").
  bool repeats(size_t i) const;

 private:
  std::string built_;
};

// How many keywords get a statement of their own.
constexpr size_t kKeywordStatements = 5;

inline QueryPlan plan_query(std::string_view query) { return QueryPlan(query); }

// What LIKE sees of a keyword: it reads its pattern only up to a NUL.
std::string_view like_literal(std::string_view keyword);

// The fewest characters a text must hold to match LIKE '%literal%': one per
// character of the literal other than "%", counted as SQLite reads a
// pattern (a byte from 0xC0 up takes the continuation bytes after it).
// LIKE compares one text character per pattern character, so case folding
// never changes the count.
size_t like_min_chars(std::string_view literal);

}  // namespace rag
