/*
 * Prepares what a chat model is told about CRM records, from JSON history items and the user's
 * message. To create a record, one path looks back through the history for a usable JSON object,
 * and another checks the configured target and builds an extraction prompt. To read records,
 * build_crm_data_context tests the message against word lists, a name pattern and the history,
 * then hands it to the Salesforce or HubSpot query code. build_crm_system_prompt takes that text
 * as an argument, so the data step has to run first. The steps share no state beyond the stored
 * provider and record type.
 */
#include "assistant/crm_context.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "assistant/crm_data.h"
#include "config/config.h"
#include "crm/crm.h"
#include "crm/extraction_prompts.h"
#include "platform/json_reader.h"
#include "assistant/log_excerpt.h"
#include "platform/unicode.h"

namespace assistant {
namespace {

using Json = nlohmann::json;
namespace uni = platform::unicode;

// The text is passed as an argument to %s, so a percent sign in a user's message is printed rather
// than read as a format.
void line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

const char* flag(bool b) { return b ? "true" : "false"; }

// Compares bytes and minds case, so the keyword tests lower-case their text before they get here.
bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// N comes from the array's type, so lists of different lengths share this one function. The
// needles must be written in lower case to match lower-cased text.
template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& needles) {
  for (std::string_view n : needles) {
    if (contains(text, n)) return true;
  }
  return false;
}

// Gives null for a non-object item, a missing key or a value that is not a string, so callers need
// a single check. The pointer refers to the string inside the item, so the item must outlive it
// and stay unchanged.
const std::string* string_member(const Json& item, const char* key) {
  if (!item.is_object()) return nullptr;
  auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string joined_history(const std::vector<Json>& history) {
  std::string out;
  bool first = true;
  for (const std::string& l : format_history_lines(history)) {
    if (!first) out += "\n";
    out += l;
    first = false;
  }
  return out;
}

// The JSON candidate of one content text, or nothing when its rule finds none.
std::optional<std::string_view> json_candidate(std::string_view text) {
  constexpr std::string_view kFence = "```";
  // A json-tagged fence wins wherever it stands, even after a plain one. Once a fence is found its
  // rule is final: if it has no closing fence the text yields nothing, and the brace scan is not
  // tried.
  size_t open = text.find("```json");
  size_t start;
  if (open != std::string_view::npos) {
    // 7 is the length of the tagged fence, three backticks plus "json".
    start = open + 7;
  } else if ((open = text.find(kFence)) != std::string_view::npos) {
    start = open + kFence.size();
  } else {
    size_t brace = text.find('{');
    if (brace == std::string_view::npos) return std::nullopt;
    // Tracks nesting so that inner objects don't end the match. In `x {"a":{}} y` the scan starts
    // at 2, depth goes 1, 2, 1 and reaches 0 at index 9, so 8 characters from index 2 are
    // returned.
    long depth = 0;
    for (size_t i = brace; i < text.size(); ++i) {
      if (text[i] == '{') ++depth;
      if (text[i] == '}' && --depth == 0) return text.substr(brace, i - brace + 1);
    }
    return std::nullopt;
  }
  // Searching from start keeps the opening fence from being taken as the closing one.
  size_t close = text.find(kFence, start);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(start, close - start);
}

// Matches the stored upper-case codes exactly; anything else becomes the neutral "CRM".
std::string display_name(const std::string& provider) {
  if (provider == "SALESFORCE") return "Salesforce";
  if (provider == "HUBSPOT") return "HubSpot";
  if (provider == "ZOHO") return "Zoho";
  if (provider == "DYNAMICS") return "Microsoft Dynamics 365";
  return "CRM";
}

// Expects `lower` to be lower-cased already. Words match as substrings, so "number" also covers
// "numbers".
bool is_crm_question(const std::string& lower, bool name_pattern, bool crm_context) {
  // "opportunit": "how many opportunities" asks about opportunities too.
  static constexpr std::array<std::string_view, 17> kWords = {
      "contact", "lead",     "opportunit",  "case",       "find",      "look for",
      "search",  "get",      "email",       "phone",      "last name", "lastname",
      "first name", "firstname", "number",  "info",       "information"};
  static constexpr std::array<std::string_view, 4> kFollowUps = {"what", "how about", "show me",
                                                                 "give me"};
  if (contains_any(lower, kWords)) return true;
  if (name_pattern) return true;
  // Follow-up phrases are too general to count alone: "what about him" is a CRM question only when
  // the history already mentions CRM matters.
  return crm_context && contains_any(lower, kFollowUps);
}

}  // namespace

// Walks from the newest item back and returns the first candidate that parses and has not been
// sent. An unreadable or already sent one does not end the search, so an older record can still be
// returned.
std::optional<std::string> extract_json_from_history(const std::vector<Json>& history,
                                                     const SentRecords* sent) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    const std::string* content = string_member(*it, "content");
    if (content == nullptr) continue;
    std::optional<std::string_view> candidate = json_candidate(*content);
    if (!candidate) continue;
    // The candidate is a view into the history's own string, which stays alive here. Trimming
    // drops the line breaks that usually surround a fenced block's body.
    auto value = platform::parse_json<Json>(uni::trim(*candidate));
    if (!value.ok()) {
      // Ordinary parse failures are passed over silently, since chat text often holds braces that
      // are not JSON; only too deep nesting is logged.
      if (value.error() == platform::json_too_deep_error()) line("DEBUG: Skipped history JSON: " + value.error());
      continue;
    }
    if (sent != nullptr && sent->contains(*value)) {
      line("DEBUG: Passed over a record already sent to the CRM");
      continue;
    }
    // An indent of -1 gives one compact line, false keeps non-ASCII text unescaped, and the
    // replace handler substitutes invalid UTF-8 where the default would throw.
    return value->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return std::nullopt;
}

// Yields exactly one entry per item in the original order; an item that is not an object becomes
// "unknown: ".
std::vector<std::string> format_history_lines(const std::vector<Json>& history) {
  std::vector<std::string> lines;
  lines.reserve(history.size());
  for (const Json& item : history) {
    const std::string* type = string_member(item, "type");
    const std::string* content = string_member(item, "content");
    lines.push_back((type ? *type : std::string("unknown")) + ": " +
                    (content ? *content : std::string()));
  }
  return lines;
}

// The defaults are filled in before the check, so unset settings are tested as a Salesforce Lead.
// build_create_prompt uses the same defaults; changing one alone would let the check approve a
// different target than the prompt names.
platform::Result<RecordTarget> creatable_record_target(const platform::App& app) {
  RecordTarget t{config::load_crm_provider(app).value_or("SALESFORCE"),
                 config::load_crm_object_type(app).value_or("Lead")};
  auto creatable = crm::check_creatable_object_type(t.provider, t.object_type);
  if (!creatable.ok()) return std::move(creatable).take_error();
  return t;
}

std::string build_create_prompt(const platform::App& app, const std::string& message,
                                const std::vector<Json>& history) {
  const std::string provider = config::load_crm_provider(app).value_or("SALESFORCE");
  const std::string object_type = config::load_crm_object_type(app).value_or("Lead");
  const std::string tmpl = crm::extraction_prompt_template(provider, object_type);

  // Takes the span from the template's first brace to its last, nested objects included: `Return
  // {"a": {"b": 1}} now` gives `{"a": {"b": 1}}`. With no such pair the excerpt is empty.
  size_t first = tmpl.find('{');
  size_t last = tmpl.rfind('}');
  std::string excerpt = (first != std::string::npos && last != std::string::npos && first < last)
                            ? tmpl.substr(first, last - first + 1)
                            : std::string();
  // The accuracy warning is added only for templates that carry this exact phrase, capital letter
  // included.
  std::string care = contains(tmpl, "Be extremely careful")
                         ? "\n\nBe extremely careful with spelling and data accuracy. If uncertain "
                           "about any field, use null."
                         : "";

  std::string prompt =
      "EXTRACT CRM DATA AND RETURN JSON ONLY. NO EXPLANATIONS. NO MARKDOWN. NO TEXT BEFORE OR "
      "AFTER THE JSON.\n\nUser wants to create a ";
  prompt += uni::to_lower(provider) + " " + uni::to_lower(object_type);
  prompt +=
      " record. Extract the required information from the conversation and documents "
      "below.\n\nConversation history:\n";
  prompt += joined_history(history);
  prompt += "\n\nCurrent user request: " + message + "\n" + care;
  prompt +=
      "\n\nYOUR RESPONSE MUST BE ONLY THIS JSON FORMAT (replace values with actual data from "
      "above, use null for missing):\n";
  prompt += excerpt;
  prompt +=
      "\n\nRESPOND WITH ONLY THE JSON OBJECT. START WITH { AND END WITH }. DO NOT INCLUDE "
      "```json``` MARKERS. DO NOT INCLUDE ANY EXPLANATION TEXT BEFORE OR AFTER THE JSON.";
  line("DEBUG: Using CRM create prompt template for " + provider + " " + object_type);
  return prompt;
}

// Needs the message in its original case, because the capital letter is the signal. One qualifying
// word is enough.
bool has_name_pattern(const std::string& message) {
  // Compared with the whole lower-cased word, so "Who" is dropped but "Whole" is kept. Capitalised
  // words outside this list count, including an ordinary one that opens a sentence.
  static constexpr std::array<std::string_view, 8> kQuestionWords = {
      "what", "when", "where", "who", "how", "the", "her", "his"};
  std::string_view text(message);
  size_t pos = 0;
  while (pos < text.size()) {
    // Up to the next white space; the word runs from its first to its last letter.
    size_t letters_begin = std::string_view::npos, letters_end = 0;
    while (pos < text.size()) {
      size_t at = pos;
      char32_t c = uni::next_code_point(text, pos);
      // pos has already moved past the white space, so the outer loop goes on with the next word.
      if (uni::is_white_space(c)) break;
      if (uni::is_alphabetic(c)) {
        if (letters_begin == std::string_view::npos) letters_begin = at;
        // Holds the offset just past the latest letter, so inner punctuation stays while outer
        // marks fall away: "(O'Brien)," gives begin 1, end 8 and the word "O'Brien".
        letters_end = pos;
      }
    }
    // Reached for repeated spaces and for words without letters, such as "42".
    if (letters_begin == std::string_view::npos) continue;
    std::string_view word = text.substr(letters_begin, letters_end - letters_begin);
    // Counts bytes, not characters: "Al" is skipped, while a two-letter word with one two-byte
    // letter passes.
    if (word.size() < 3) continue;
    size_t first_end = 0;
    char32_t first = uni::next_code_point(word, first_end);
    bool upper = first < 0x80 ? (first >= 'A' && first <= 'Z') : uni::is_uppercase(first);
    if (!upper) continue;
    const std::string lower = uni::to_lower(word);
    bool question_word = false;
    for (std::string_view q : kQuestionWords) question_word = question_word || lower == q;
    if (!question_word) return true;
  }
  return false;
}

// Looks at the content of every item whatever its type, and stops at the first hit.
bool has_crm_context(const std::vector<Json>& history) {
  // One ordinary first name stands for a person being talked about.
  static constexpr std::array<std::string_view, 7> kKeywords = {
      "salesforce", "contact", "last name", "lastname", "john", "email", "phone"};
  for (const Json& item : history) {
    const std::string* content = string_member(item, "content");
    if (content != nullptr && contains_any(uni::to_lower(*content), kKeywords)) return true;
  }
  return false;
}

std::string build_crm_data_context(platform::App& app, const std::string& message,
                                   const std::vector<Json>& history,
                                   const crm::SignInOptions& sign_in) {
  std::string crm_data_context;
  line("DEBUG: Checking if question is CRM-related: " + log_excerpt(message));
  const bool crm_context = has_crm_context(history);
  const bool name_pattern = has_name_pattern(message);
  // The keyword test gets a lower-cased copy, whereas the name test above had to see the original
  // message.
  const bool crm_question = is_crm_question(uni::to_lower(message), name_pattern, crm_context);
  line(std::string("DEBUG: is_crm_question = ") + flag(crm_question) +
       ", has_name_pattern = " + flag(name_pattern) + ", has_crm_context = " + flag(crm_context));
  // For other questions, and for providers without a branch below, the text stays empty and no
  // query is made.
  if (crm_question) {
    const std::string provider = config::load_crm_provider(app).value_or("SALESFORCE");
    if (provider == "SALESFORCE") {
      crm_data_context = salesforce_data_context(app, message, history, provider, sign_in);
    } else if (provider == "HUBSPOT") {
      crm_data_context = hubspot_data_context(app, message, sign_in);
    }
  }
  line("DEBUG: crm_data_context length: " + std::to_string(crm_data_context.size()) + " bytes");
  if (!crm_data_context.empty()) {
    line("DEBUG: CRM data context preview: " +
         std::string(uni::first_characters(crm_data_context, 200)));
  }
  return crm_data_context;
}

// The data text goes in ahead of the instructions, which refer to the section "above"; keep that
// order when editing. The user's question is given both at the start and at the end.
std::string build_crm_system_prompt(const platform::App& app, const std::string& message,
                                    const std::vector<Json>& history,
                                    const std::string& crm_data_context) {
  // Uses the same fallback provider as the data step, so the name in the instructions fits the
  // data when nothing is stored.
  const std::string d = display_name(config::load_crm_provider(app).value_or("SALESFORCE"));
  std::string p = "You are a helpful AI assistant with access to " + d +
                  " CRM data. The user's question is: " + message + "\n\n" + crm_data_context +
                  "\n\nPrevious conversation:\n" + joined_history(history);
  p += "\n\nCRITICAL INSTRUCTIONS - READ CAREFULLY:\n1. Look at the " + d +
       " data section above. EVERY field shown there EXISTS and must be reported.\n2. If you see "
       "\"Phone: ";
  p += "555-010-0199";
  p += "\" in the data, you MUST include it in your answer. Do NOT say \"no phone number "
       "available\" if you see a Phone field.\n3. If you see \"Email: ";
  p += "jane.doe@example.com";
  p += "\" in the data, you MUST include it.\n4. If you see \"Title: Vice President\" in the data, "
       "you MUST include it.\n5. When asked for \"all information\" or \"all the info\", list "
       "EVERY field that appears in the " +
       d +
       " data section.\n6. Do NOT invent, guess, or hallucinate any data.\n7. Do NOT say "
       "information is \"not present\" or \"not available\" if it IS shown in the data "
       "above.\n8. Copy the field values EXACTLY as they appear in the " +
       d + " data section.\n9. Do NOT mention \"Salesforce\" if the CRM is " + d + ". Only reference " +
       d + " when discussing the data.\n\nThe " + d +
       " data section shows only fields that exist. If a field appears there, it means the data "
       "is available and you must report it.\n\nUser question: " + message;
  return p;
}

}  // namespace assistant
