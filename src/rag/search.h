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

struct QueryPlan {
  // The digits-and-plus text when the query holds 10 to 15 digits.
  std::optional<std::string> phone;
  std::vector<std::string> terms;
  std::string enhanced;
  // The first kKeywordStatements words of the enhanced query that are 3 or
  // more bytes long, in order, duplicates kept: the only ones searched.
  std::vector<std::string> keywords;
};

// How many keywords get a statement of their own.
constexpr size_t kKeywordStatements = 5;

QueryPlan plan_query(std::string_view query);

}  // namespace rag
