// build_soql_query: record type and fields from keywords, and at most one
// condition on the name of a record.
#include "crm/soql_builder.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "crm/crm.h"
#include "crm/text_words.h"
#include "platform/unicode.h"

namespace crm {
namespace {

using text::contains;

void line(const std::string& t) {
  std::fprintf(stderr, "%s\n", t.c_str());
  std::fflush(stderr);
}

// What Salesforce holds for each object type a question can name: the field
// that names a record (listed second), the one a name in the question is
// compared with (a person's surname; an opportunity's name; a case's
// subject), and which of the fields a question can ask for it has.
// Salesforce refuses a query that names a field its object lacks.
struct ObjectFields {
  const char* type;
  const char* title;
  const char* name_field;
  std::vector<std::string> asked;
};

const ObjectFields& object_fields(const std::string& type) {
  static const ObjectFields kObjects[] = {
      {"Contact", "Name", "LastName", {"Email", "Phone", "Title", "AccountId", "Account.Name"}},
      {"Lead", "Name", "LastName", {"Email", "Phone", "Company", "Title"}},
      {"Opportunity", "Name", "Name", {"AccountId", "Account.Name"}},
      {"Case", "Subject", "Subject", {"AccountId", "Account.Name"}},
  };
  for (const ObjectFields& o : kObjects) {
    if (type == o.type) return o;
  }
  return kObjects[0];
}

class FieldList {
 public:
  FieldList() = default;
  // A list that takes only the fields `object` has.
  explicit FieldList(const ObjectFields& object) : object_(&object) {}

  void add(const std::string& f) {
    if (!has(f) && takes(f)) fields_.push_back(f);
  }
  bool has(const std::string& f) const {
    return std::find(fields_.begin(), fields_.end(), f) != fields_.end();
  }
  const std::vector<std::string>& items() const { return fields_; }

 private:
  bool takes(const std::string& f) const {
    if (object_ == nullptr || f == "Id" || f == object_->title) return true;
    return std::find(object_->asked.begin(), object_->asked.end(), f) != object_->asked.end();
  }

  const ObjectFields* object_ = nullptr;
  std::vector<std::string> fields_;
};

std::string record_type(const std::string& lower) {
  if (contains(lower, "lead") && !contains(lower, "contact")) return "Lead";
  // "opportunit" so that "opportunities" is an Opportunity question too.
  if (contains(lower, "opportunit")) return "Opportunity";
  if (contains(lower, "case")) return "Case";
  return "Contact";
}

bool any_of(const std::string& s, std::initializer_list<const char*> needles) {
  for (const char* n : needles) {
    if (contains(s, n)) return true;
  }
  return false;
}

// Fields the question names after its first comma.
void fields_after_comma(const std::string& question, FieldList& requested) {
  size_t first = question.find(',');
  if (first == std::string::npos) return;
  std::string piece = question.substr(first + 1);
  piece = piece.substr(0, piece.find(','));
  std::string p = text::lower(platform::unicode::trim(piece));
  if (any_of(p, {"email", "e-mail"})) requested.add("Email");
  if (any_of(p, {"phone", "number", "tel"})) requested.add("Phone");
  if (any_of(p, {"company"})) requested.add("Company");
  if (any_of(p, {"title", "job"})) requested.add("Title");
}

void fields_anywhere(const std::string& lower, FieldList& requested) {
  if (any_of(lower, {"email", "e-mail"})) requested.add("Email");
  if (any_of(lower, {"phone", "tel"})) requested.add("Phone");
  if (any_of(lower, {"company", "organization"})) requested.add("Company");
  if (any_of(lower, {"title", "position"})) requested.add("Title");
}

void fields_by_type(const std::string& type, const std::string& lower, FieldList& list) {
  auto account = [&] {
    if (contains(lower, "account") && !list.has("AccountId")) {
      list.add("AccountId");
      list.add("Account.Name");
    }
  };
  if (type == "Lead") {
    list.add("Email");
    list.add("Phone");
    if (contains(lower, "company")) list.add("Company");
  } else if (type == "Contact") {
    list.add("Email");
    list.add("Phone");
    list.add("Title");
    account();
  } else {
    if (any_of(lower, {"email", "e-mail"})) list.add("Email");
    if (any_of(lower, {"phone", "number"})) list.add("Phone");
    if (contains(lower, "company")) list.add("Company");
    account();
  }
}

// The word two places after a "last name"/"lastname" word, trimmed. With
// `skip_empty`, a match whose word trims to nothing does not count.
std::optional<std::string> last_name_phrase(const std::vector<std::string>& words,
                                            bool skip_empty) {
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w = text::lower(words[i]);
    bool match = contains(w, "lastname") ||
                 (contains(w, "last") && i + 1 < words.size() && text::lower(words[i + 1]) == "name");
    if (!match || i + 2 >= words.size()) continue;
    std::string surname = text::trim_non_alphanumeric(words[i + 2]);
    if (skip_empty && surname.empty()) continue;
    return surname;
  }
  return std::nullopt;
}

// Words that never start or continue a person's name: question words, the
// fields asked for, and capitalised words that name the CRM, a kind of
// record, a count or the request itself ("How many Leads are there in
// Salesforce?" and "Show my Contacts" name nobody).
bool is_stop_word(const std::string& lower_word) {
  static const char* const kStop[] = {
      "who",        "why",         "how",      "the",         "are",           "was",
      "did",        "can",         "what",     "when",        "were",          "does",
      "info",       "where",       "could",    "email",       "phone",         "information",
      "salesforce", "hubspot",     "zoho",     "dynamics",    "crm",           "contact",
      "contacts",   "lead",        "leads",    "opportunity", "opportunities", "case",
      "cases",      "task",        "tasks",    "event",       "events",        "account",
      "accounts",   "company",     "companies", "deal",       "deals",         "ticket",
      "tickets",    "count",       "total",    "number",      "many",          "find",
      "show",       "list",        "give",     "tell",        "get",           "search",
      "look",       "display"};
  for (const char* s : kStop) {
    if (lower_word == s) return true;
  }
  return false;
}

// Words that begin a surname of several words: "van der Berg", "de la
// Cruz", "Van Dyke".
bool is_surname_particle(const std::string& lower_word) {
  static const char* const kParticles[] = {"van", "von", "der", "den", "de",  "del", "della",
                                           "di",  "da",  "du",  "dos", "das", "la",  "le",
                                           "ten", "ter", "bin", "al"};
  for (const char* p : kParticles) {
    if (lower_word == p) return true;
  }
  return false;
}

// The surname of the name that starts at words[first]: the last word of
// the run of capitalised words from there, with the particles that lead to
// it ("Jane Doe" is Doe, "Mary Ann O'Brien" is O'Brien, "Jane A. Doe" is
// Doe, "Pieter van der Berg" is van der Berg). Punctuation after a word ends
// the run, an initial's period excepted; lower-case particles belong to it
// only when a capitalised word follows them.
std::string surname_of_run(const std::vector<std::string>& words, size_t first) {
  std::string surname = text::trim_non_alphanumeric(words[first]);
  std::string particles;  // those since the last name word, each followed by a blank
  for (size_t i = first; i + 1 < words.size();) {
    std::string trimmed = text::trim_non_alphanumeric(words[i]);
    bool initial = trimmed.size() == 1 && words[i] == trimmed + ".";
    if (!initial && !words[i].ends_with(trimmed)) break;
    size_t next_at = i + 1;
    while (next_at + 1 < words.size() && is_surname_particle(words[next_at])) ++next_at;
    std::string next = text::trim_non_alphanumeric(words[next_at]);
    if (next.empty() || !text::starts_upper(next) || is_stop_word(text::lower(next))) break;
    for (size_t p = i + 1; p < next_at; ++p) particles += words[p] + " ";
    if (is_surname_particle(text::lower(next)) && next_at + 1 < words.size()) {
      particles += next + " ";  // "Van" of "Dick Van Dyke"
    } else {
      if (next.size() >= 2) surname = particles + next;
      particles.clear();
    }
    i = next_at;
  }
  if (!particles.empty()) surname = particles.substr(0, particles.size() - 1);
  return surname;
}

std::optional<std::string> capitalised_surname(const std::string& question) {
  std::string_view part = question;
  size_t comma = question.find(',');
  if (comma != std::string::npos) part = platform::unicode::trim(part.substr(0, comma));
  std::vector<std::string> words = text::words(part);
  line("DEBUG: Extracting names from question words: " + text::debug_list(words));
  for (size_t i = 0; i < words.size(); ++i) {
    // "What's" and "I'll" start no name.
    std::string name = text::name_form(text::trim_non_alphanumeric(words[i]));
    if (name.size() >= 3 && text::starts_upper(words[i]) && !is_stop_word(text::lower(name))) {
      return surname_of_run(words, i);
    }
  }
  return std::nullopt;
}

std::optional<std::string> from_history(const std::vector<nlohmann::json>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (!it->is_object()) continue;
    auto content = it->find("content");
    if (content == it->end() || !content->is_string()) continue;
    const std::string& c = content->get_ref<const std::string&>();
    if (!contains(text::lower(c), "last name")) continue;
    std::vector<std::string> words = text::words(c);
    line("DEBUG: Found 'last name' in history, checking parts: " + text::debug_list(words));
    if (auto surname = last_name_phrase(words, true)) return surname;
  }
  return std::nullopt;
}

// The surname the question itself names: a last-name phrase first, then the
// name after "named" or "called" in any case, else the name that starts with
// its first capitalised word.
std::optional<std::string> question_surname(const std::string& question, const std::string& lower) {
  const std::vector<std::string> words = text::words(question);
  if (contains(lower, "last name") || contains(lower, "lastname")) {
    if (auto s = last_name_phrase(words, false)) return s;
  }
  if (auto at = text::named_word(words, is_stop_word)) return surname_of_run(words, *at);
  return capitalised_surname(question);
}

// " WHERE <name field> = '...'" for a name as the CRM holds it, or "".
std::string where_clause(const ObjectFields& object, const std::optional<std::string>& name) {
  // The name comes from the user's text: it only ever appears inside an
  // escaped literal, so no question can change the query's shape.
  if (!name) return "";
  return " WHERE " + std::string(object.name_field) + " = " + soql_literal(text::name_form(*name));
}

std::string final_query(std::string query) {
  line("DEBUG: Final SOQL query: " + query);
  return query;
}

}  // namespace

std::string soql_literal(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string build_soql_query(const std::string& question, const std::string& /*provider_name*/,
                             const std::vector<nlohmann::json>& history) {
  std::string lower = text::lower(question);
  std::string type = record_type(lower);
  const ObjectFields& object = object_fields(type);
  FieldList requested;
  fields_after_comma(question, requested);
  fields_anywhere(lower, requested);
  FieldList list(object);
  list.add("Id");
  list.add(object.title);
  for (const std::string& f : requested.items()) list.add(f);
  fields_by_type(type, lower, list);

  std::optional<std::string> surname = question_surname(question, lower);
  if (!surname) surname = from_history(history);
  const std::string where = where_clause(object, surname);
  std::string fields;
  for (const std::string& f : list.items()) fields += (fields.empty() ? "" : ", ") + f;
  return final_query("SELECT " + fields + " FROM " + type + where + " LIMIT 10");
}

std::optional<SoqlCount> build_soql_count_query(const std::string& question) {
  if (!is_salesforce_count_question(question)) return std::nullopt;
  std::string lower = text::lower(question);
  SoqlCount count;
  count.object_type = record_type(lower);
  // A person named earlier in the chat does not narrow "how many leads?".
  count.query = final_query("SELECT COUNT() FROM " + count.object_type +
                            where_clause(object_fields(count.object_type),
                                         question_surname(question, lower)));
  return count;
}

}  // namespace crm
