// crm_query_hubspot: one search (or count) at HubSpot's CRM v3 search endpoint.
#include "crm/hubspot_query.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "crm/crm.h"
#include "crm/crm_http.h"
#include "crm/text_words.h"
#include "platform/unicode.h"

namespace crm {
namespace {

using nlohmann::json;
using platform::err;
using text::contains;

namespace uni = platform::unicode;

struct PropertyKeywords {
  const char* property;
  std::vector<const char*> keywords;
};

// Keywords are looked up as substrings of the lower-cased question, so they must be lower case.
// The row order is the order in which asked-for properties enter the request.
const std::vector<PropertyKeywords>& keyword_table() {
  static const std::vector<PropertyKeywords> kTable = {
      {"email", {"email", "e-mail"}},
      {"phone", {"phone", "telephone", "tel"}},
      {"company", {"company", "organization", "org"}},
      {"jobtitle", {"title", "jobtitle", "job title", "position"}},
      {"address", {"address", "street", "city", "state", "zip", "postal"}},
  };
  return kTable;
}

const std::vector<std::string> kDefaultProperties = {"firstname", "lastname", "email",
                                                     "phone",     "company",  "jobtitle"};

// Expects `w` in lower case. The list holds field words such as "phone" and "company" beside
// common words, so that a capitalised "Email" in a question is not taken for a person's name.
bool is_stop_word(const std::string& w) {
  static const char* const kStop[] = {
      "what", "who",  "where", "when",   "why",    "how",  "the",         "a",
      "an",   "is",   "are",   "was",    "were",   "do",   "does",        "did",
      "can",  "could", "phone", "number", "email",  "contact", "info",    "information",
      "have", "has",  "had",   "get",    "got",    "find", "search",      "look",
      "in",   "hubspot", "salesforce", "address", "title", "company"};
  for (const char* s : kStop) {
    if (w == s) return true;
  }
  return false;
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The first word after a position that `match` accepts, trimmed and in the
// form the CRM holds, of at least 2 bytes.
template <class Match>
std::optional<std::string> word_after(const std::vector<std::string>& words, Match match) {
  // A match whose word is missing or too short does not end the search; later positions are still
  // tried.
  for (size_t i = 0; i < words.size(); ++i) {
    auto candidate = match(i);
    if (!candidate || *candidate >= words.size()) continue;
    std::string w = text::name_form(text::trim_non_alphanumeric(words[*candidate]));
    if (w.size() >= 2) return w;
  }
  return std::nullopt;
}

bool has_last_name_phrase(const std::string& lower) {
  return contains(lower, "last name") || contains(lower, "lastname");
}

std::optional<std::string> last_name_word(const std::string& question) {
  std::vector<std::string> words = text::words(question);
  return word_after(words, [&](size_t i) -> std::optional<size_t> {
    std::string w = text::lower(words[i]);
    // The name stands one word after "lastname" and two after "last name": in "last name Smith",
    // `i` is 0 and word 2 is taken.
    if (contains(w, "lastname")) return i + 1;
    if (contains(w, "last") && i + 1 < words.size() && text::lower(words[i + 1]) == "name") {
      return i + 2;
    }
    return std::nullopt;
  });
}

// The name after "named" or "called": one word in lower case ("named
// smith"), the run of capitalised words when it is capitalised ("called
// Jane Doe"), ended by punctuation or a stop word.
std::optional<std::string> named_text(const std::string& question) {
  std::vector<std::string> words = text::words(question);
  std::optional<size_t> at = text::named_word(words, is_stop_word);
  if (!at) return std::nullopt;
  std::string name = text::name_form(text::trim_non_alphanumeric(words[*at]));
  if (!text::starts_upper(name)) return name;
  // Goes on only while the current word has no trailing punctuation: in "called Jane Doe, Acme"
  // Doe is added, then "Doe," does not end with "Doe" and Acme stays out.
  for (size_t i = *at; i + 1 < words.size() && words[i].ends_with(text::trim_non_alphanumeric(words[i]));
       ++i) {
    std::string next = text::name_form(text::trim_non_alphanumeric(words[i + 1]));
    if (next.size() < 2 || !text::starts_upper(next) || is_stop_word(text::lower(next))) break;
    name += " " + next;
  }
  return name;
}

// The name a question gives by a phrase ("last name Smith", "named smith"),
// in any case.
std::optional<std::string> phrase_name(const std::string& question, const std::string& lower) {
  if (has_last_name_phrase(lower)) {
    if (auto w = last_name_word(question)) return w;
  }
  return named_text(question);
}

// Tries the clearest hint first: a naming phrase, then the text before the first comma, then the
// word after "for", and last the terms of the whole question. The comma comes before "for", so
// "email for Smith, please" is cut to "email for Smith", whose terms give "Smith".
std::string search_text_of(const std::string& question, const std::string& lower) {
  if (auto name = phrase_name(question, lower)) return *name;
  if (has_last_name_phrase(lower)) return extract_search_terms(question);
  size_t comma = question.find(',');
  if (comma != std::string::npos) {
    return extract_search_terms(std::string(uni::trim(std::string_view(question).substr(0, comma))));
  }
  if (contains(lower, " for ")) {
    std::vector<std::string> words = text::words(question);
    auto found = word_after(words, [&](size_t i) -> std::optional<size_t> {
      if (text::lower(words[i]) == "for") return i + 1;
      return std::nullopt;
    });
    return found ? *found : extract_search_terms(question);
  }
  return extract_search_terms(question);
}

std::string path_segment(const std::string& object_type) {
  if (object_type == "Company") return "companies";
  if (object_type == "Deal") return "deals";
  if (object_type == "Ticket") return "tickets";
  return "contacts";
}

json filter(const char* property, const std::string& value) {
  return {{"operator", "CONTAINS_TOKEN"}, {"propertyName", property}, {"value", value}};
}

// HubSpot joins the filters of one group with AND and the groups of a request with OR, so filters
// passed together must all match, while separate groups are alternatives.
json group(std::initializer_list<json> filters) {
  json list = json::array();
  for (const json& f : filters) list.push_back(f);
  return {{"filters", list}};
}

// The filter groups of a count: none for a question that names no one, so
// every record is counted; else the name compared with what names a record
// of that type (a contact's first or last name, a company's name, a deal's
// name, a ticket's subject).
json count_filter_groups(const std::string& object_type, const std::string& question) {
  const std::string lower = text::lower(question);
  const std::optional<std::string> name = phrase_name(question, lower);
  json groups = json::array();
  if (!name) return groups;
  const std::string segment = path_segment(object_type);
  if (segment != "contacts") {
    const char* property = segment == "companies" ? "name"
                           : segment == "deals"   ? "dealname"
                                                  : "subject";
    groups.push_back(group({filter(property, *name)}));
    return groups;
  }
  // With two or more words the first is compared as first name and the last as last name, both in
  // one group: "Jane van Doe" looks for Jane and Doe.
  std::vector<std::string> words = text::words(*name);
  if (words.size() >= 2) {
    groups.push_back(group({filter("firstname", words.front()), filter("lastname", words.back())}));
    return groups;
  }
  groups.push_back(group({filter("lastname", *name)}));
  // A single word may be either name, unless the question said it is the last name.
  if (!has_last_name_phrase(lower)) groups.push_back(group({filter("firstname", *name)}));
  return groups;
}

}  // namespace

// Works in two passes. Capitalised words of at least 3 bytes that are not stop words win: "What is
// the email of Jane Doe" gives "Jane Doe". Only when there are none are up to three words of at
// least 4 bytes taken in any case, so "find smith in boston" gives "smith boston". The result is
// empty when neither pass keeps a word.
std::string extract_search_terms(const std::string& input) {
  std::vector<std::string> words = text::words(input);
  std::vector<std::string> kept;
  for (const std::string& w : words) {
    // O'Brien whole: the one-letter part before its apostrophe is no name.
    std::string name = text::name_form(text::trim_non_alphanumeric(w));
    if (name.size() >= 3 && text::starts_upper(name) && !is_stop_word(text::lower(name))) {
      kept.push_back(name);
    }
  }
  if (!kept.empty()) return join(kept);
  for (const std::string& w : words) {
    if (w.size() >= 4 && !is_stop_word(text::lower(text::trim_non_alphanumeric(w)))) {
      kept.push_back(text::ascii_apostrophes(w));
      if (kept.size() == 3) break;
    }
  }
  return join(kept);
}

ContactQuestion parse_contact_question(const std::string& question) {
  std::string lower = text::lower(question);
  ContactQuestion q;
  for (const auto& row : keyword_table()) {
    for (const char* k : row.keywords) {
      if (contains(lower, k)) {
        q.properties.push_back(row.property);
        // One keyword is enough; without this "telephone" would add the property three times, as
        // it also contains "phone" and "tel".
        break;
      }
    }
  }
  q.search_text = search_text_of(question, lower);
  return q;
}

std::optional<std::string> hubspot_count_type(const std::string& question) {
  if (!is_count_question(question)) return std::nullopt;
  std::string lower = text::lower(question);
  static constexpr std::pair<const char*, const char*> kNames[] = {
      {"contact", "Contact"}, {"compan", "Company"}, {"deal", "Deal"}, {"ticket", "Ticket"}};
  size_t first = std::string::npos;
  std::string type = "Contact";
  for (const auto& [word, object] : kNames) {
    size_t at = lower.find(word);
    // The earliest mention wins: in "how many deals does this contact have" contact is at 25 and
    // deal at 9, so the type is Deal. A missing word gives npos, which is never less than `first`,
    // so Contact stays when none is named.
    if (at < first) {
      first = at;
      type = object;
    }
  }
  return type;
}

json hubspot_search_body(const std::string& question) {
  ContactQuestion q = parse_contact_question(question);
  std::vector<std::string> props = kDefaultProperties;
  for (const std::string& p : q.properties) {
    if (std::find(props.begin(), props.end(), p) == props.end()) props.push_back(p);
  }
  if (!q.properties.empty()) {
    // Properties the question asks for come first, then the remaining defaults, none twice: for
    // "address" the list is address, firstname, lastname and so on.
    std::vector<std::string> ordered = q.properties;
    for (const std::string& p : props) {
      if (std::find(ordered.begin(), ordered.end(), p) == ordered.end()) ordered.push_back(p);
    }
    props = ordered;
  }
  std::string lower = text::lower(question);
  bool last_name_flag = contains(lower, "last name") || contains(lower, "lastname");
  const std::string& s = q.search_text;
  std::vector<std::string> words = text::words(s);
  std::string first_word = words.empty() ? s : words.front();
  std::string last_word = words.size() >= 2 ? words.back() : s;

  // The groups are alternatives, as the text may be an email, a name or a company. Two or more
  // words add one group for both names together, three groups in all; otherwise the text is tried
  // as first and as last name separately, four in all.
  json groups = json::array();
  groups.push_back(group({filter("email", s)}));
  if (words.size() >= 2) {
    groups.push_back(group({filter("firstname", first_word), filter("lastname", last_word)}));
  } else if (last_name_flag) {
    groups.push_back(group({filter("lastname", s)}));
    groups.push_back(group({filter("firstname", s)}));
  } else {
    groups.push_back(group({filter("firstname", s)}));
    groups.push_back(group({filter("lastname", s)}));
  }
  groups.push_back(group({filter("company", s)}));
  return {{"filterGroups", groups}, {"limit", 10}, {"properties", props}};
}

namespace {
// `hubspot_did_not_answer` recognises errors by these prefixes, so the query must build its
// messages from the same constants.
constexpr std::string_view kCountNoAnswer = "HubSpot count request failed: ";
constexpr std::string_view kSearchNoAnswer = "HubSpot search request failed: ";
}  // namespace

// False for the query's other errors, such as an unreadable body, a 401 or another bad status,
// since those begin differently.
bool hubspot_did_not_answer(const std::string& error) {
  return error.starts_with(kCountNoAnswer) || error.starts_with(kSearchNoAnswer);
}

// Sends one POST and turns its outcome into text or an error. A successful search returns
// HubSpot's body unchanged and unparsed; a successful count is rewritten as an object with the
// number and an empty `results`.
Result<std::string> crm_query_hubspot(const std::string& access_token, const std::string& base_url,
                                      const std::string& object_type,
                                      const std::string& question,
                                      const RequestLimits& limits) {
  // Trailing slashes are dropped so that the path added below does not begin with a double one.
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  bool count = is_count_question(question);
  platform::http::Request req;
  req.method = "POST";
  req.url = base + "/crm/v3/objects/" + path_segment(object_type) + "/search";
  req.headers = {{"Authorization", "Bearer " + access_token},
                 {"Content-Type", "application/json"}};
  // A count reads the reply's `total`, so it asks for one record and only its id.
  json body = count ? json{{"filterGroups", count_filter_groups(object_type, question)},
                           {"limit", 1},
                           {"properties", json::array({"id"})}}
                    : hubspot_search_body(question);
  // `dump` throws on invalid UTF-8 by default; with `replace`, bad bytes in the question become
  // U+FFFD and the request still goes out.
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  Exchange ex = exchange(std::move(req), limits);
  if (ex.outcome == Exchange::Outcome::kNoResponse) {
    return err(std::string(count ? kCountNoAnswer : kSearchNoAnswer) + no_answer_text(ex, "HubSpot"));
  }
  // Covers both a body that could not be read and a reply past the size bound; neither leaves a
  // body to work with.
  if (ex.outcome != Exchange::Outcome::kComplete) {
    return err("Failed to read response: " + ex.error);
  }
  std::string text_body = ex.response.text();
  std::string status = ex.response.status_text();
  // Tested before the count and search paths part, so a 401 gets the `TOKEN_EXPIRED:` prefix in
  // both.
  if (ex.response.status == 401) {
    std::fprintf(stderr, "❌ HubSpot 401 error detected: %s\n", text_body.c_str());
    std::fflush(stderr);
    return err(std::string("TOKEN_EXPIRED:") + (count ? "HubSpot count error " : "HubSpot query error ") +
               status + ": " + text_body);
  }
  if (count) {
    if (!ex.response.success()) return err("HubSpot count error " + status + ": " + text_body);
    auto parsed = ex.response.json();
    if (!parsed.ok()) return err("Bad JSON in count response: " + parsed.error());
    const json& doc = *parsed;
    json n = 0;
    auto total = doc.is_object() ? doc.find("total") : doc.end();
    auto results = doc.is_object() ? doc.find("results") : doc.end();
    // Unsigned values are accepted before the signed test, because one above the int64 range could
    // read as negative. Without a usable `total` the length of `results` is taken, and without
    // that the count stays 0.
    if (total != doc.end() && total->is_number_integer() &&
        (total->is_number_unsigned() || total->get<int64_t>() >= 0)) {
      n = *total;
    } else if (results != doc.end() && results->is_array()) {
      n = results->size();
    }
    nlohmann::ordered_json result;
    result["count"] = n;
    result["is_count_query"] = true;
    result["results"] = json::array();
    return result.dump();
  }
  if (ex.response.success()) return text_body;
  return err("HubSpot query error " + status + ": " + text_body);
}

}  // namespace crm
