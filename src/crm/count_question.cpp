// Whether a chat question asks how many records there are, by its words.
#include <set>
#include <string>
#include <vector>

#include "crm/crm.h"
#include "crm/text_words.h"

namespace crm {
namespace {

std::vector<std::string> trimmed_lower_words(const std::string& question) {
  std::vector<std::string> words;
  for (const std::string& w : text::words(text::lower(question))) {
    words.push_back(text::trim_non_alphanumeric(w));
  }
  return words;
}

// "how many", "count of", or "number of" that is not a number a record
// holds ("the phone number of Jane Doe").
bool has_count_phrase(const std::vector<std::string>& words) {
  static const std::set<std::string> kNumbersOfARecord = {"phone", "telephone", "mobile",
                                                          "cell",  "fax",       "account",
                                                          "case",  "id",        "tax"};
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& next = words[i + 1];
    if (words[i] == "how" && next == "many") return true;
    if (words[i] == "count" && next == "of") return true;
    if (words[i] == "number" && next == "of" &&
        (i == 0 || kNumbersOfARecord.count(words[i - 1]) == 0)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_count_question(const std::string& question) {
  const std::vector<std::string> words = trimmed_lower_words(question);
  for (const std::string& w : words) {
    if (w == "count" || w == "total") return true;
  }
  return has_count_phrase(words);
}

bool is_salesforce_count_question(const std::string& question) {
  return has_count_phrase(trimmed_lower_words(question));
}

}  // namespace crm
