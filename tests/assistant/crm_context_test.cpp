/*
 * Checks how a conversation becomes CRM work: finding a record in the history, remembering which
 * records were sent, deciding whether a question concerns the CRM, and building the prompts.
 * History items are loose JSON, so many cases leave out keys or use wrong types to show that such
 * items are tolerated. Provider and object type come from the stored settings, which the prompt
 * tests save before each build. Part of the behaviour is seen only through debug lines on stderr,
 * so their exact wording matters here.
 */
#include "assistant/crm_context.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/temp_settings.h"
#include "crm/extraction_prompts.h"

namespace assistant {
namespace {

using Json = nlohmann::json;

Json item(const std::string& type, const std::string& content) {
  return {{"type", type}, {"content", content}};
}

TEST(ExtractJsonFromHistory, NewestReadableCandidateWins) {
  struct Case {
    std::string name;
    std::vector<Json> history;
    std::optional<std::string> out;
  };
  // The search runs from the newest item to the oldest and stops at the first that yields valid
  // JSON. Within an item a fence takes precedence: once one is opened but never closed, the braces
  // in that item are not tried, and the search moves to an older item. Without a fence, the text
  // from the first opening brace to its matching closing brace is taken, so a second object later
  // in the message is ignored. What is found is written back compactly with sorted keys.
  const std::vector<Case> cases = {
      {"empty history", {}, std::nullopt},
      {"no content or non-string contents",
       {Json{{"type", "user"}}, Json{{"content", 5}}, Json{{"content", Json{{"a", 1}}}}, Json(7)},
       std::nullopt},
      {"json fence, keys sorted and compact",
       {item("ai", "Here:\n```json\n{ \"b\": 1, \"a\": {\"d\": 2, \"c\": [1, 2]} }\n```\nok")},
       R"({"a":{"c":[1,2],"d":2},"b":1})"},
      {"unclosed json fence passes the item over, older one is used",
       {item("user", "{\"x\": 1}"), item("ai", "```json {\"y\": 2}")}, R"({"x":1})"},
      {"plain fence keeps a language word, so upper-case JSON does not read",
       {item("user", "{\"old\": true}"), item("ai", "```JSON\n{\"a\": 1}\n```")},
       R"({"old":true})"},
      {"plain fence without language", {item("ai", "``` [1, \"two\"] ```")}, R"([1,"two"])"},
      {"unclosed plain fence is not tried by braces", {item("ai", "``` {\"a\": 1}")}, std::nullopt},
      {"nested object followed by words",
       {item("user", "Save {\"n\": {\"m\": 1}, \"k\": \"v\"} please and {\"z\": 0}")},
       R"({"k":"v","n":{"m":1}})"},
      {"braces around text that is not JSON", {item("user", "set {name} now")}, std::nullopt},
      {"braces never balance", {item("user", "{\"a\": {\"b\": 1}")}, std::nullopt},
      {"type is not looked at", {Json{{"type", 3}, {"content", "{\"t\": 1}"}}}, R"({"t":1})"},
      {"newest of two readable items", {item("user", "{\"a\": 1}"), item("ai", "{\"b\": 2}")},
       R"({"b":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_json_from_history(c.history), c.out);
  }
}

// The page says which records it has sent as it parsed them: equal values
// count as the same record, however the answer wrote them.
TEST(ExtractJsonFromHistory, RecordsAlreadySentArePassedOver) {
  SentRecords sent;
  // Noted with an integer amount. The first case writes 12000.0 and still counts as the same
  // record, because the JSON library compares numbers by value, and objects without regard to the
  // order of keys in the text.
  sent.add(Json::parse(R"({"email": "john@a.com", "amount": 12000})"));
  struct Case {
    std::string name;
    std::vector<Json> history;
    std::optional<std::string> out;
  };
  // A sent record does not end the search; it is skipped, and an older one that was not sent can
  // still be the answer. One differing value, 12001 against 12000, makes it another record.
  const std::vector<Case> cases = {
      {"the sent record, keys in another order and a number written as a decimal",
       {item("ai", "```json\n{\"amount\": 12000.0, \"email\": \"john@a.com\"}\n```")},
       std::nullopt},
      {"an older record not sent is the answer",
       {item("user", "{\"email\": \"jane@b.com\"}"),
        item("ai", "{\"email\": \"john@a.com\", \"amount\": 12000}")},
       R"({"email":"jane@b.com"})"},
      {"a record that differs in one value was not sent",
       {item("ai", "{\"email\": \"john@a.com\", \"amount\": 12001}")},
       R"({"amount":12001,"email":"john@a.com"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    EXPECT_EQ(extract_json_from_history(c.history, &sent), c.out);
    testing::internal::GetCapturedStderr();
  }
}

TEST(SentRecords, TheOldestIsForgottenPastTheBound) {
  SentRecords sent;
  // The loop includes its upper limit and so adds one record more than fits: number 0 must be
  // gone, while number 1 and the last one are still held.
  for (size_t i = 0; i <= SentRecords::kMaxRecords; ++i) sent.add(Json{{"n", i}});
  EXPECT_FALSE(sent.contains(Json{{"n", 0}}));
  EXPECT_TRUE(sent.contains(Json{{"n", 1}}));
  EXPECT_TRUE(sent.contains(Json{{"n", SentRecords::kMaxRecords}}));
  // The notes text alone fills the byte limit, so with its key and braces the record is over it.
  // It must be refused without pushing out those already held, which is why record 1 is looked up
  // again.
  const Json huge = {{"notes", std::string(SentRecords::kMaxBytes, 'x')}};
  sent.add(huge);
  EXPECT_FALSE(sent.contains(huge));
  EXPECT_TRUE(sent.contains(Json{{"n", 1}}));
}

TEST(FormatHistoryLines, UnknownTypeAndMissingContent) {
  // Each item still gives one line, even a bare string: a type that is missing or not a string
  // becomes "unknown", and a content that is not a string becomes empty text.
  std::vector<Json> history = {item("user", "hi"), Json{{"content", "x"}},
                               Json{{"type", "ai"}, {"content", nullptr}}, Json("loose"),
                               Json{{"type", 1}, {"content", ""}}};
  EXPECT_EQ(format_history_lines(history),
            (std::vector<std::string>{"user: hi", "unknown: x", "ai: ", "unknown: ",
                                      "unknown: "}));
}

TEST(HasNamePattern, CapitalisedWordsThatAreNotQuestionWords) {
  struct Case {
    std::string name, message;
    bool out;
  };
  // The test is a rough one: "Tell" counts as a name just for its capital. Punctuation is taken
  // off before a word is compared, so "Who?" is still excluded as a question word, and "(Smith),"
  // still counts. "Al" is too short, and the capital may be a non-ASCII letter, here É.
  const std::vector<Case> cases = {
      {"ordinary capitalised first word", "Tell me a joke", true},
      {"all lower case", "tell me a joke", false},
      {"question word with a question mark", "Who? What? How?", false},
      {"short capitalised word", "Al is here", false},
      {"surname with an apostrophe", "find o'neil or O'Neil", true},
      {"punctuation around a name", "about \"(Smith),\"", true},
      {"non-ASCII upper case", "\xc3\x89mile called", true},
      {"The and His are excluded", "The His Her", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_name_pattern(c.message), c.out);
  }
}

TEST(HasCrmContext, KeywordsInAnyContent) {
  // Keywords are found in any letter case and in items of either side, while a content that is not
  // a string is passed over. The last line shows that the type plays no part.
  EXPECT_FALSE(has_crm_context({}));
  EXPECT_FALSE(has_crm_context({item("user", "hello"), Json{{"content", 3}}}));
  EXPECT_TRUE(has_crm_context({item("ai", "hello"), item("user", "Her EMAIL is on file")}));
  EXPECT_TRUE(has_crm_context({Json{{"type", 0}, {"content", "LastName: Doe"}}}));
}

// Each test stores the provider and object type it needs before building a prompt. An empty
// optional leaves the setting unset, which is how the defaults are reached. A failed ASSERT inside
// save returns from save alone, so the test itself would go on.
class CrmPromptTest : public ::testing::Test {
 protected:
  void save(std::optional<std::string> provider, std::optional<std::string> object_type) {
    config::Config c;
    c.crm_provider = provider;
    c.crm_object_type = object_type;
    ASSERT_TRUE(config::save_config(settings_.app(), c).ok());
  }
  testenv::TempSettings settings_;
};

TEST_F(CrmPromptTest, CreatePromptFramesTheTemplatesFieldList) {
  // Nothing is stored, so the builder falls back to SALESFORCE and Lead, as the debug line below
  // confirms.
  save(std::nullopt, std::nullopt);
  std::vector<Json> history = {item("user", "Jane Roe, jane@example.org"), Json(1)};
  testing::internal::CaptureStderr();
  std::string prompt = build_create_prompt(settings_.app(), "add her", history);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "DEBUG: Using CRM create prompt template for SALESFORCE Lead\n");

  const std::string tmpl = crm::extraction_prompt_template("SALESFORCE", "Lead");
  // The expected field list is cut from the real template, from its first opening brace to its
  // last closing one, so the test follows changes to the template's fields.
  const std::string excerpt = tmpl.substr(tmpl.find('{'), tmpl.rfind('}') - tmpl.find('{') + 1);
  // A search from the end limited to position 0 is a prefix check. The cut starts with an empty
  // pair of braces and a quote, so it begins ahead of the field list proper.
  ASSERT_EQ(excerpt.rfind("{}\"", 0), 0u);
  // The second history item is a bare number, which is why the conversation ends with an "unknown:
  // " line that has no text.
  const std::string head =
      "EXTRACT CRM DATA AND RETURN JSON ONLY. NO EXPLANATIONS. NO MARKDOWN. NO TEXT BEFORE OR "
      "AFTER THE JSON.\n\nUser wants to create a salesforce lead record. Extract the required "
      "information from the conversation and documents below.\n\nConversation history:\nuser: "
      "Jane Roe, jane@example.org\nunknown: \n\nCurrent user request: add her\n";
  const std::string tail =
      "\n\nYOUR RESPONSE MUST BE ONLY THIS JSON FORMAT (replace values with actual data from "
      "above, use null for missing):\n" +
      excerpt +
      "\n\nRESPOND WITH ONLY THE JSON OBJECT. START WITH { AND END WITH }. DO NOT INCLUDE "
      "```json``` MARKERS. DO NOT INCLUDE ANY EXPLANATION TEXT BEFORE OR AFTER THE JSON.";
  const std::string care =
      tmpl.find("Be extremely careful") != std::string::npos
          ? "\n\nBe extremely careful with spelling and data accuracy. If uncertain about any "
            "field, use null."
          : "";
  // Guards the expectation itself: 93 characters of text and two line breaks make 95.
  EXPECT_EQ(care.size(), tmpl.find("Be extremely careful") != std::string::npos ? 95u : 0u);
  EXPECT_EQ(prompt, head + care + tail);
}

TEST_F(CrmPromptTest, GenericTemplateGivesBracesOnly) {
  // For this object type the cut from the template is just "{}", while the sentence on careful
  // spelling is still present and must be carried over.
  save("SALESFORCE", "Account");
  const std::string tmpl = crm::extraction_prompt_template("SALESFORCE", "Account");
  ASSERT_NE(tmpl.find("Be extremely careful"), std::string::npos);
  testing::internal::CaptureStderr();
  std::string prompt = build_create_prompt(settings_.app(), "m", {});
  testing::internal::GetCapturedStderr();
  EXPECT_NE(prompt.find("create a salesforce account record."), std::string::npos);
  EXPECT_NE(prompt.find("use null for missing):\n{}\n\nRESPOND"), std::string::npos);
  // Three line breaks in a row: one ends the request line, and two open the sentence on care.
  EXPECT_NE(prompt.find("request: m\n\n\nBe extremely careful"), std::string::npos);
}

TEST_F(CrmPromptTest, SystemPromptNamesTheProvider) {
  struct Case {
    std::string name;
    std::optional<std::string> provider;
    std::string display;
  };
  // Provider names are matched exactly, so "hubspot" in lower case gets the neutral "CRM", while
  // an absent provider counts as Salesforce.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "Salesforce"}, {"hubspot", "HUBSPOT", "HubSpot"},
      {"zoho", "ZOHO", "Zoho"},               {"dynamics", "DYNAMICS", "Microsoft Dynamics 365"},
      {"lower case", "hubspot", "CRM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save(c.provider, std::nullopt);
    std::string p = build_crm_system_prompt(settings_.app(), "Q?", {item("user", "hi")}, "DATA");
    const std::string& d = c.display;
    // Another prefix check by searching at position 0. It fixes the order of the opening:
    // question, fetched data, earlier conversation, then the instructions.
    EXPECT_EQ(p.rfind("You are a helpful AI assistant with access to " + d +
                          " CRM data. The user's question is: Q?\n\nDATA\n\nPrevious "
                          "conversation:\nuser: hi\n\nCRITICAL INSTRUCTIONS - READ CAREFULLY:\n1. "
                          "Look at the " + d + " data section above.",
                      0),
              0u);
    EXPECT_NE(p.find("9. Do NOT mention \"Salesforce\" if the CRM is " + d + ". Only reference " +
                     d + " when discussing the data.\n\nThe " + d + " data section"),
              std::string::npos);
    // The ending is 19 characters long. The size is tested first because subtracting 19 from a
    // shorter length would wrap around and make substr throw. The question thus stands both at the
    // start and at the very end of the prompt.
    EXPECT_TRUE(p.size() > 20 && p.substr(p.size() - 19) == "\n\nUser question: Q?");
  }
}

// The question is recognised as one about the CRM, by its keyword and by the capital in "Jane's",
// and still the data is empty: with this provider nothing is fetched.
TEST_F(CrmPromptTest, OtherProvidersFetchNothing) {
  save("ZOHO", std::nullopt);
  testing::internal::CaptureStderr();
  std::string data = build_crm_data_context(settings_.app(), "find Jane's email", {});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(data, "");
  EXPECT_EQ(err,
            "DEBUG: Checking if question is CRM-related: find Jane's email\n"
            "DEBUG: is_crm_question = true, has_name_pattern = true, has_crm_context = false\n"
            "DEBUG: crm_data_context length: 0 bytes\n");
}

TEST_F(CrmPromptTest, QuestionTest) {
  // This provider fetches no data, so each case exercises the decision alone.
  save("ZOHO", std::nullopt);
  struct Case {
    std::string name, message;
    std::vector<Json> history;
    std::string flags;
  };
  // A keyword or a name pattern is enough by itself. "What about her?" depends on the
  // conversation: it is false on its own and true once an earlier answer mentions a phone.
  const std::vector<Case> cases = {
      {"keyword", "show the lead", {}, "true, has_name_pattern = false, has_crm_context = false"},
      {"plural of opportunity", "how many opportunities do we have", {},
       "true, has_name_pattern = false, has_crm_context = false"},
      {"name pattern only", "Tell me a joke", {},
       "true, has_name_pattern = true, has_crm_context = false"},
      {"what without context", "what about her?", {},
       "false, has_name_pattern = false, has_crm_context = false"},
      {"what with context", "what about her?", {item("ai", "Phone: 1")},
       "true, has_name_pattern = false, has_crm_context = true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    build_crm_data_context(settings_.app(), c.message, c.history);
    std::string err = testing::internal::GetCapturedStderr();
    // The flags are read from the debug line, since the returned data would be empty either way.
    // The closing line break makes the match cover the line to its end.
    EXPECT_NE(err.find("DEBUG: is_crm_question = " + c.flags + "\n"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace assistant
