/*
 * Drives ask_text_question from start to finish against fake chat and CRM servers and checks what
 * leaves the program: the messages sent to the chat service, the queries sent to the CRM and the
 * log text. A test saves a config, asks through the fixture, then reads the last request back from
 * the fake. The saved settings and the wording of the message together choose between the default,
 * create and read prompts. Some paths must end before the chat request, and those tests check that
 * the fake saw nothing.
 */
#include "assistant/text_chat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "assistant/assistant.h"
#include "assistant/crm_context.h"
#include "config/config.h"
#include "config/temp_settings.h"
#include "assistant/fake_crm.h"
#include "fakes/fake_chat_service.h"
#include "fakes/fake_screen.h"
#include "rag/install.h"
#include "rag/rag.h"

namespace assistant {
namespace {

using Json = nlohmann::json;

// Compared in full with the prompt that was sent, so a change of a single character in the real
// one shows up here.
const std::string kDefaultPrompt =
    "You are a helpful AI assistant. Please respond to the user's questions and requests in a "
    "natural, conversational way. Be informative, accurate, and concise. If you have access to "
    "relevant knowledge from documents, use that information to provide more accurate and "
    "helpful answers.";

// The shape of a history entry as the caller passes it: type is "user" or "ai", not the role name
// used in the chat request.
Json item(const std::string& type, const std::string& content) {
  return {{"type", type}, {"content", content}};
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The function gets text that is already in lower case and matches parts of words: "recreated"
// contains "create", and "additional" contains "add". Words such as "add" and "contact" count only
// together with "crm", so "address please" is no intent.
TEST(HasSendIntent, PhrasesOrCrmWithAVerb) {
  struct Case {
    std::string name, lower;
    bool out;
  };
  const std::vector<Case> cases = {
      {"send it", "please send it now", true}, {"save to", "save to my list", true},
      {"create anywhere", "recreated", true},  {"crm and add", "crm: additional notes", true},
      {"crm and contact", "my crm contacts", true}, {"crm alone", "what is a crm", false},
      {"add alone", "address please", false},   {"nothing", "hello there", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_send_intent(c.lower), c.out);
  }
}

class TextChatTest : public ::testing::Test {
 protected:
  // settings_ and chat_ are built before this body runs, so the client can be pointed at the
  // fake's address. The services are handed to the app, where ask_text_question finds them.
  TextChatTest() {
    app().manage(std::make_unique<AssistantServices>(
        AssistantServices{GroqClient(chat_.base_url()), std::make_unique<fakes::FakeScreen>()}));
    chat_.answer("the answer");
    // Values for these from the surrounding environment must not steer the tests; a test that
    // needs one sets it itself.
    for (const char* name : {"SF_CLIENT_ID", "HS_CLIENT_ID", "HS_API_BASE_URL"}) {
      settings_.env().set(name, std::nullopt);
    }
  }
  // The knowledge manager is reached through a global function, so one installed by a test would
  // otherwise still be there for the next.
  ~TextChatTest() override { rag::uninstall_rag_manager_for_tests(); }

  platform::App& app() { return settings_.app(); }
  // The least a request needs: a key and a model. CRM and knowledge settings keep their defaults
  // until a test sets them.
  config::Config with_key() {
    config::Config c;
    c.groq_api_key = "gsk_test";
    c.groq_model = "model-t";
    return c;
  }
  // The question is answered from the saved settings, so a changed record has no effect until it
  // goes through here. The assertion returns from this function only, not from the calling test.
  void save(const config::Config& c) { ASSERT_TRUE(config::save_config(app(), c).ok()); }

  platform::Result<std::string> ask(const std::string& message, const std::vector<Json>& history,
                                    const std::string& photo = "", std::string* err = nullptr,
                                    std::string* out = nullptr) {
    // Both streams are captured on every call and released before returning, so a test may stop at
    // a failed assertion without leaving a capture open. The texts are handed over only when the
    // caller passes a pointer.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto r = ask_text_question(app(), message, history, photo);
    std::string o = testing::internal::GetCapturedStdout();
    std::string e = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = e;
    if (out != nullptr) *out = o;
    return r;
  }
  std::string system_prompt() {
    // Reads the latest request the fake received. After a question that ended without a request
    // this would still show an earlier one, so it is meaningful only after a successful send.
    return chat_.last_request()["messages"][0]["content"][0]["text"];
  }

  testenv::TempSettings settings_;
  fakes::FakeChatService chat_;
};

TEST_F(TextChatTest, ModeFollowsSettingsAndIntent) {
  struct Case {
    std::string name;
    // Empty means that the setting is absent, which is not the same as false or "read".
    std::optional<bool> crm;
    std::optional<std::string> mode;
    std::string message;
    std::string prompt_start;  // of the system prompt
    // A part of the log line, not always the whole of it.
    std::string debug;
  };
  const std::string create = "EXTRACT CRM DATA AND RETURN JSON ONLY.";
  const std::string read = "You are a helpful AI assistant with access to Zoho CRM data.";
  // With CRM off, an intent to create changes nothing. With CRM on, a missing mode counts as
  // create, so even "hi" gets the extraction prompt. In read mode an intent in the message
  // switches to create; "ok SAVE IT" shows that letter case is ignored for this, and
  // "additionally" supplies the "add" that goes with "crm". The mode setting itself is compared
  // exactly: "Read" and "Create" match neither mode and fall back to the default prompt.
  const std::vector<Case> cases = {
      {"CRM off, create intent", false, "read", "Create a joke", kDefaultPrompt,
       "crm_enabled: false, crm_mode: read, has_send_intent: true, user_message: Create a joke"},
      {"CRM on, mode absent: a greeting is create mode", true, std::nullopt, "hi", create,
       "crm_enabled: true, crm_mode: create, has_send_intent: false, user_message: hi"},
      {"read mode", true, "read", "hi", read,
       "crm_enabled: true, crm_mode: read, has_send_intent: false, user_message: hi"},
      {"read mode, save it", true, "read", "ok SAVE IT", create, "has_send_intent: true"},
      {"read mode, crm and add", true, "read", "put in crm, additionally", create,
       "has_send_intent: true"},
      {"capitalised Read is neither", true, "Read", "hi", kDefaultPrompt, "crm_mode: Read"},
      {"capitalised Create is neither", true, "Create", "hi", kDefaultPrompt, "crm_mode: Create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config record = with_key();
    record.crm_integration_enabled = c.crm;
    record.crm_mode = c.mode;
    record.crm_provider = "ZOHO";
    save(record);
    std::string err;
    auto answer = ask(c.message, {}, "", &err);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "the answer");
    // rfind with position 0 tries only the start of the text, so this is a starts-with test.
    EXPECT_EQ(system_prompt().rfind(c.prompt_start, 0), 0u) << system_prompt();
    EXPECT_TRUE(has(err, "DEBUG: CRM create mode check - ")) << err;
    EXPECT_TRUE(has(err, c.debug)) << err;
  }
  // Pins the length as well, so the constant here cannot drift along with the real prompt
  // unnoticed.
  EXPECT_EQ(kDefaultPrompt.size(), 280u);
}

// The log line keeps its shape but only the message's first 200 characters,
// whole UTF-8 sequences; the chat service still gets the whole message.
TEST_F(TextChatTest, LoggedMessageIsCutToItsFirst200Characters) {
  // Saved once for all cases: the logged settings stay the same and only the message varies.
  save(with_key());
  struct Case {
    std::string name, message, logged;
  };
  // One character of two bytes and one of four, to tell counting characters from counting bytes.
  const std::string e = "\xC3\xA9", emoji = "\xF0\x9F\x98\x80";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // The limit counts characters, not bytes: 300 two-byte characters are logged as 200, which is
  // 400 bytes. A four-byte character in position 200 is kept whole, giving 203 bytes, and what
  // follows it is dropped. The ASCII case carries 3 MiB of extra text, so the log stays short
  // however long the message is.
  const std::vector<Case> cases = {
      {"short stays whole", "hi there", "hi there"},
      {"exactly 200", std::string(200, 'a'), std::string(200, 'a')},
      {"ASCII", std::string(199, 'a') + "bc" + std::string(3u << 20, 'x'), std::string(199, 'a') + "b"},
      {"two-byte characters", times(e, 300), times(e, 200)},
      {"four-byte character across the cut", std::string(199, 'a') + emoji + "tail",
       std::string(199, 'a') + emoji},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    ASSERT_TRUE(ask(c.message, {}, "", &err).ok());
    // Compares all of stderr, so a second line, or a mark added where the text was cut, would
    // fail. The mode is logged as "create" although the config sets none.
    EXPECT_EQ(err, "DEBUG: CRM create mode check - crm_enabled: false, crm_mode: create, "
                   "has_send_intent: false, user_message: " + c.logged + "\n");
    // Message 0 is the system prompt, so the user's turn is message 1, here at its full length.
    EXPECT_EQ(chat_.last_request()["messages"][1]["content"][0]["text"], c.message);
  }
}

// CRM is on and the mode is absent, so this is create mode. A JSON object found in an earlier turn
// is then returned at once, although neither the new message nor the last turn contains one.
TEST_F(TextChatTest, RecordInTheHistoryIsTheAnswerWithoutARequest) {
  config::Config record = with_key();
  record.crm_integration_enabled = true;
  save(record);
  std::string err;
  auto answer = ask("hello", {item("user", "{\"last\": \"Roe\", \"first\": \"Jane\"}"),
                              item("ai", "Noted.")},
                    "", &err);
  ASSERT_TRUE(answer.ok());
  // The record is parsed and written again, not copied: the space after the colon is gone and the
  // keys are in alphabetical order, "first" before "last".
  EXPECT_EQ(*answer, R"({"first":"Jane","last":"Roe"})");
  EXPECT_TRUE(has(err, "DEBUG: Extracted JSON from conversation history\n"));
  EXPECT_TRUE(chat_.seen().empty());
}

// Create mode for a type HubSpot cannot create ends before the extraction
// request, even with a record in the conversation; read mode creates nothing.
TEST_F(TextChatTest, HubspotTypeItCannotCreateIsRefusedInCreateMode) {
  // The same record is used throughout; only crm_mode changes from case to case.
  config::Config record = with_key();
  record.crm_integration_enabled = true;
  record.crm_provider = "HUBSPOT";
  record.crm_object_type = "Deal";
  const std::string refusal =
      "HubSpot records can only be created as contacts; Deal is not supported. Choose Contact as "
      "the object type.";
  struct Case {
    std::string name;
    std::string mode;
    std::string message;
    std::vector<Json> history;
  };
  // The second case has a record that would otherwise be returned from the history, so the refusal
  // must come before that shortcut. The third is in read mode, but "send it" switches it to create
  // and so to the refusal.
  const std::vector<Case> cases = {
      {"create mode", "create", "Jane Roe, jane@example.org", {}},
      {"a record in the history", "create", "ok", {item("ai", "{\"dealname\": \"Big\"}")}},
      {"send intent in read mode", "read", "send it to the crm", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record.crm_mode = c.mode;
    save(record);
    auto answer = ask(c.message, c.history);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), refusal);
  }
  EXPECT_TRUE(chat_.seen().empty());

  // With no send intent, read mode is not refused for the same object type. The count of 1 also
  // shows that none of the refused questions had reached the chat service.
  record.crm_mode = "read";
  save(record);
  ASSERT_TRUE(ask("hello there", {}).ok());
  EXPECT_EQ(chat_.seen().size(), 1u);
}

TEST_F(TextChatTest, MessagesFromHistoryThenTheNewMessage) {
  save(with_key());
  // Only "user" and "ai" items with string content survive, and the match is exact: "assistant",
  // "system" and "AI" are dropped, as are a number as content, an item without a type and a bare
  // string. An empty user turn is kept. Of ten items, four are usable, and the last of these is
  // the new message itself.
  std::vector<Json> history = {item("user", "first"),   item("ai", "reply"),
                               item("assistant", "x"),  item("system", "x"),
                               item("AI", "x"),         item("user", ""),
                               Json{{"type", "user"}, {"content", 5}},
                               Json{{"content", "no type"}}, Json("loose"),
                               item("user", "again")};
  ASSERT_TRUE(ask("again", history, "abc").ok());
  Json sent = chat_.last_request();
  EXPECT_EQ(sent["model"], "model-t");
  EXPECT_EQ(sent["max_completion_tokens"], 500);
  // The doubled inner braces make content an array holding one part, the form the chat request
  // uses even for plain text.
  auto text = [](const std::string& role, const std::string& t) {
    return Json{{"role", role}, {"content", {{{"type", "text"}, {"text", t}}}}};
  };
  // The history's last item is this message's own turn: sent once, with the photo.
  Json expected = Json::array({text("system", kDefaultPrompt), text("user", "first"),
                               text("assistant", "reply"), text("user", "")});
  Json last = text("user", "again");
  // A photo given as bare base64 gets the JPEG data URL prefix and follows the text as a second
  // part of the same message.
  last["content"].push_back(
      {{"type", "image_url"}, {"image_url", {{"url", "data:image/jpeg;base64,abc"}}}});
  expected.push_back(last);
  EXPECT_EQ(sent["messages"], expected);

  // A data URL is sent unchanged, whatever its size; an empty message still has its part.
  const std::string url = "data:image/png;base64," + std::string(6 * 1024 * 1024, 'A');
  ASSERT_TRUE(ask("", {}, url).ok());
  // Fetched again, since the earlier copy holds the previous request.
  sent = chat_.last_request();
  ASSERT_EQ(sent["messages"].size(), 2u);
  EXPECT_EQ(sent["messages"][1]["content"][0], (Json{{"type", "text"}, {"text", ""}}));
  EXPECT_EQ(sent["messages"][1]["content"][1]["image_url"]["url"], url);
}

// The user's turn goes once when the history ends with it, as the page sends
// it; any other history is sent whole, followed by the message.
TEST_F(TextChatTest, TheNewMessageIsSentOnce) {
  save(with_key());
  struct Case {
    std::string name;
    std::vector<Json> history;
    std::string message;
    std::vector<std::pair<std::string, std::string>> turns;  // after the system prompt
  };
  // The last history item is left out only if it is a user turn with the same text as the message.
  // An equal text from the assistant, or one further back, does not count. The check looks at the
  // very last item, usable or not: a loose string after "hi" is not sent itself, yet it hides the
  // match, so "hi" goes twice.
  const std::vector<Case> cases = {
      {"first message", {item("user", "hi")}, "hi", {{"user", "hi"}}},
      {"after earlier turns",
       {item("user", "a"), item("ai", "b"), item("user", "hi")},
       "hi",
       {{"user", "a"}, {"assistant", "b"}, {"user", "hi"}}},
      {"photo only", {item("user", "")}, "", {{"user", ""}}},
      {"no history", {}, "hi", {{"user", "hi"}}},
      {"last turn another text", {item("user", "a")}, "hi", {{"user", "a"}, {"user", "hi"}}},
      {"same text as an answer", {item("ai", "hi")}, "hi", {{"assistant", "hi"}, {"user", "hi"}}},
      {"same text, not last",
       {item("user", "hi"), item("ai", "b")},
       "hi",
       {{"user", "hi"}, {"assistant", "b"}, {"user", "hi"}}},
      {"an unusable item last",
       {item("user", "hi"), Json("loose")},
       "hi",
       {{"user", "hi"}, {"user", "hi"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ask(c.message, c.history).ok());
    Json sent = chat_.last_request()["messages"];
    // One more than the turns, for the system prompt. Fatal, because the loop below indexes by the
    // expected count.
    ASSERT_EQ(sent.size(), c.turns.size() + 1);
    for (size_t i = 0; i < c.turns.size(); ++i) {
      EXPECT_EQ(sent[i + 1]["role"], c.turns[i].first);
      EXPECT_EQ(sent[i + 1]["content"][0]["text"], c.turns[i].second);
    }
  }
}

TEST_F(TextChatTest, KnowledgeFramedInCreateModeAppendedOtherwise) {
  // Installs the manager for the whole process; the fixture's destructor takes it out again.
  ASSERT_TRUE(rag::RagManager::init(app()).ok());
  auto manager = rag::rag_manager();
  ASSERT_TRUE(manager.ok());
  (*manager)->add_files_with_content(
      {{{"name", "people.txt"}, {"content", "Jane Roe works at Acme as CTO"}}});
  const std::string message = "Jane Roe";
  // The test runs the same search itself and builds the expected text from the result, so it does
  // not depend on how the manager formats a hit. Exactly one hit is required, since only the first
  // goes into the expected prompt.
  auto found = (*manager)->search(message);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  const std::string knowledge = "\n\nRelevant knowledge from your documents:\n" + (*found)[0];

  config::Config record = with_key();
  record.rag_enabled = true;
  save(record);
  // CRM is still off here, so the knowledge is simply added after the default prompt.
  ASSERT_TRUE(ask(message, {}).ok());
  EXPECT_EQ(system_prompt(), kDefaultPrompt + knowledge);

  record.crm_integration_enabled = true;
  record.crm_provider = "ZOHO";
  save(record);
  ASSERT_TRUE(ask(message, {}).ok());
  // With CRM on and no mode set this is create mode, where the knowledge stands between two
  // instructions. The knowledge text brings its own two leading newlines, so three newlines in a
  // row follow "documents:".
  EXPECT_EQ(system_prompt(),
            build_create_prompt(app(), message, {}) +
                "\n\nIMPORTANT: Use the document information below to extract the contact data. "
                "The information you need is in these documents:\n" +
                knowledge + "\n\nExtract the data from the documents above and return it as JSON.");

  record.crm_mode = "read";
  save(record);
  ASSERT_TRUE(ask(message, {}).ok());
  // Read mode adds the knowledge without the framing, as the default prompt does. The expected
  // base comes from the real prompt builder, so only the joining is tested here.
  EXPECT_EQ(system_prompt(), build_crm_system_prompt(app(), message, {}, "") + knowledge);

  // Spaces only: no search, and nothing printed about it but the setting's own line.
  record.crm_integration_enabled = false;
  save(record);
  std::string err, out;
  ASSERT_TRUE(ask("   ", {}, "", &err, &out).ok());
  // The knowledge base still holds the document and the setting is still on; it is the blank
  // message that prevents the search.
  EXPECT_EQ(system_prompt(), kDefaultPrompt);
  // The message is logged as it came: one space from the log format, then the three of the
  // message. crm_mode still reads "read" from the step before, although CRM is off.
  EXPECT_EQ(err, "DEBUG: CRM create mode check - crm_enabled: false, crm_mode: read, "
                 "has_send_intent: false, user_message:    \n");
  EXPECT_EQ(out.rfind("Config: load_rag_enabled returning: true", 0), 0u) << out;
  // A single newline means a single line, so a search that printed something would show up here.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

// The setting is on but no manager was installed. The question is still answered, with the plain
// default prompt and no word about it on stderr.
TEST_F(TextChatTest, MissingKnowledgeBaseIsSilent) {
  config::Config record = with_key();
  record.rag_enabled = true;
  save(record);
  std::string err;
  ASSERT_TRUE(ask("Jane Roe", {}, "", &err).ok());
  EXPECT_EQ(system_prompt(), kDefaultPrompt);
  EXPECT_FALSE(has(err, "RAG"));
}

// A count question asks the org for its total: a page of rows would say 10
// for any larger org.
TEST_F(TextChatTest, SalesforceCountQuestionsGiveTheTotal) {
  fakes::FakeCrm crm;
  // The totals differ per object, so an answer taken from the wrong one is noticed, and all three
  // lie above the page size of 10.
  crm.salesforce_rows({{"Contact", 2345}, {"Lead", 40}, {"Opportunity", 13}});
  config::Config record = with_key();
  record.crm_integration_enabled = true;
  record.crm_mode = "read";
  record.crm_provider = "SALESFORCE";
  record.salesforce_access_token = "sf-token";
  record.salesforce_base_url = crm.base_url();
  // Unix seconds, one hour ahead, so the stored token counts as valid while the test runs.
  record.salesforce_token_expires =
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  save(record);
  struct Case {
    std::string name;
    std::string question;
    std::string soql;
    std::string data;  // in the system prompt
  };
  // A count question sends COUNT() without a row limit and puts the total into the prompt as a
  // sentence. In the condition case the WHERE clause is checked through the query alone: the
  // expected total is still 40, the fake's figure for all leads. The last case is no count, so it
  // fetches records with a limit of 10.
  const std::vector<Case> cases = {
      {"contacts", "how many contacts do we have", "SELECT COUNT() FROM Contact",
       "\n\n=== SALESFORCE DATA ===\nYou have 2345 Contact in Salesforce.\n=== END SALESFORCE DATA ===\n"},
      {"leads", "how many leads are there?", "SELECT COUNT() FROM Lead",
       "\n\n=== SALESFORCE DATA ===\nYou have 40 Lead in Salesforce.\n=== END SALESFORCE DATA ===\n"},
      {"opportunities", "how many opportunities do we have", "SELECT COUNT() FROM Opportunity",
       "\n\n=== SALESFORCE DATA ===\nYou have 13 Opportunity in Salesforce.\n=== END SALESFORCE DATA ===\n"},
      {"the builder's condition is kept", "number of leads with last name Doe",
       "SELECT COUNT() FROM Lead WHERE LastName = 'Doe'",
       "\n\n=== SALESFORCE DATA ===\nYou have 40 Lead in Salesforce.\n=== END SALESFORCE DATA ===\n"},
      {"not a count: one page of records", "find my contacts",
       "SELECT Id, Name, Email, Phone, Title FROM Contact LIMIT 10",
       "\n\n=== SALESFORCE DATA ===\nName: Contact 1\n\nName: Contact 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = ask(c.question, {});
    ASSERT_TRUE(answer.ok()) << answer.error();
    ASSERT_FALSE(crm.seen().empty());
    // Looks at the latest CRM request, which is why the list is first checked not to be empty.
    EXPECT_EQ(crm.seen().back().soql, c.soql);
    // The data block starts with two newlines of its own, so four stand between the question and
    // the heading.
    EXPECT_TRUE(has(system_prompt(), "The user's question is: " + c.question + "\n\n" + c.data))
        << system_prompt();
  }
  // Relies on the record question being the last case in the table: the prompt read here is the
  // one left by the loop. Row 10 followed directly by the end mark shows that the page holds no
  // eleventh record.
  EXPECT_TRUE(has(system_prompt(), "Name: Contact 10\n=== END SALESFORCE DATA ===\n"));
}

// Each read-mode question reaches the CRM as the query it asks for: a record
// question as records, a count as a count, and a person by their surname.
TEST_F(TextChatTest, ReadModeQuestionsReachTheCrmAsTheQueryTheyAsk) {
  fakes::FakeCrm crm;
  // The HubSpot address is taken from the environment, while the Salesforce one is part of the
  // saved config; both lead to the same fake.
  settings_.env().set("HS_API_BASE_URL", crm.base_url());
  const int64_t later = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  // Holds valid tokens for both providers, so that the loop below only has to switch crm_provider.
  config::Config record = with_key();
  record.crm_integration_enabled = true;
  record.crm_mode = "read";
  record.salesforce_access_token = "sf-token";
  record.salesforce_base_url = crm.base_url();
  record.salesforce_token_expires = later;
  record.hubspot_access_token = "hs-token";
  record.hubspot_token_expires = later;
  struct Case {
    std::string question;
    std::string soql;
    std::string hubspot;  // "count <segment>" and its filter groups, or "search" and the search's name filters
  };
  // "account", "country" and "discount" contain "count" but must not turn a record question into a
  // count. The providers differ on purpose in what is expected: a lone name such as Acme is
  // LastName for Salesforce but firstname for HubSpot, "van der Berg" is searched as Berg in
  // HubSpot, and a question about leads counts contacts there. A typographic apostrophe becomes
  // the ASCII one, which the query escapes with a backslash, and a possessive ending is removed:
  // "Jane Smith's" gives Smith.
  const std::vector<Case> cases = {
      {"What is the account name of Jane Doe?",
       "SELECT Id, Name, Email, Phone, Title, AccountId, Account.Name FROM Contact WHERE "
       "LastName = 'Doe' LIMIT 10",
       "search firstname=Jane lastname=Doe"},
      {"What country is Jane Doe in?",
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Doe' LIMIT 10",
       "search firstname=Jane lastname=Doe"},
      {"any discount for Acme?",
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Acme' LIMIT 10",
       "search firstname=Acme"},
      {"How many contacts do I have in Salesforce?", "SELECT COUNT() FROM Contact",
       "count contacts"},
      {"How many Leads are there?", "SELECT COUNT() FROM Lead", "count contacts"},
      {"How many contacts named Smith", "SELECT COUNT() FROM Contact WHERE LastName = 'Smith'",
       "count contacts | lastname=Smith | firstname=Smith"},
      {"What is the email of Ada Quillfeather?",
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Quillfeather' LIMIT 10",
       "search firstname=Ada lastname=Quillfeather"},
      {"Find the lead with last name Doe",
       "SELECT Id, Name, Email, Phone FROM Lead WHERE LastName = 'Doe' LIMIT 10",
       "search lastname=Doe"},
      {"last name: Doe",
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Doe' LIMIT 10",
       "search lastname=Doe"},
      {"last name - Doe",
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = '' LIMIT 10",
       "search lastname=Doe"},
      // Surnames as people write them; the CRM holds the ASCII apostrophe.
      {"What is the email of Siobhan O'Brien?",
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'O\\'Brien' LIMIT 10",
       "search firstname=Siobhan lastname=O'Brien"},
      {"What is the email of Siobhan O\u2019Brien?",
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'O\\'Brien' LIMIT 10",
       "search firstname=Siobhan lastname=O'Brien"},
      {"What is the phone of Marco D'Angelo",
       "SELECT Id, Name, Phone, Email, Title FROM Contact WHERE LastName = 'D\\'Angelo' LIMIT 10",
       "search firstname=Marco lastname=D'Angelo"},
      {"What is Jane Smith's email?",
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'Smith' LIMIT 10",
       "search firstname=Jane lastname=Smith"},
      {"What is Amadou N\u2019Dour\u2019s email?",
       "SELECT Id, Name, Email, Phone, Title FROM Contact WHERE LastName = 'N\\'Dour' LIMIT 10",
       "search firstname=Amadou lastname=N'Dour"},
      {"I need the phone number for O\u2019Brien",
       "SELECT Id, Name, Phone, Email, Title FROM Contact WHERE LastName = 'O\\'Brien' LIMIT 10",
       "search firstname=O'Brien"},
      {"I'll call Jane Doe's office, what is her phone?",
       "SELECT Id, Name, Phone, Email, Title FROM Contact WHERE LastName = 'Doe' LIMIT 10",
       "search firstname=Jane lastname=Doe"},
      {"What is the phone of Pieter van der Berg?",
       "SELECT Id, Name, Phone, Email, Title FROM Contact WHERE LastName = 'van der Berg' LIMIT 10",
       "search firstname=Pieter lastname=Berg"},
  };
  // What the HubSpot requests since `from` asked for.
  auto hubspot_asked = [&crm](size_t from) {
    std::vector<fakes::FakeCrm::Seen> seen = crm.seen();
    // A count is recognised by being a single request with a limit of 1; a lone request of another
    // kind falls through to the "requests: 1" text below.
    if (seen.size() == from + 1) {
      Json body = Json::parse(seen[from].body);
      if (body["limit"] == 1) {
        std::string path = seen[from].path;
        // Keeps the segment after the common prefix: "/crm/v3/objects/contacts/search" becomes
        // "contacts".
        path = path.substr(std::string("/crm/v3/objects/").size());
        std::string out = "count " + path.substr(0, path.find('/'));
        // A bar opens each filter group, so two groups with one filter each read "| lastname=Smith
        // | firstname=Smith", distinct from one group with both.
        for (const Json& g : body["filterGroups"]) {
          out += " |";
          for (const Json& f : g["filters"]) {
            out += " " + f["propertyName"].get<std::string>() + "=" + f["value"].get<std::string>();
          }
        }
        return out;
      }
    }
    // A record search consists of four requests. Any other number is returned as text, so the
    // failed comparison shows how many there were.
    if (seen.size() != from + 4) return "requests: " + std::to_string(seen.size() - from);
    std::string out = "search";
    const Json body = Json::parse(seen[from].body);
    // The name filters are in the second filter group of the first of the four requests; the other
    // groups are not compared.
    for (const Json& f : body["filterGroups"][1]["filters"]) {
      out += " " + f["propertyName"].get<std::string>() + "=" + f["value"].get<std::string>();
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    // Each question is asked twice, once per provider, and the record must be saved after each
    // switch to take effect.
    record.crm_provider = "SALESFORCE";
    save(record);
    ASSERT_TRUE(ask(c.question, {}).ok());
    ASSERT_FALSE(crm.seen().empty());
    EXPECT_EQ(crm.seen().back().soql, c.soql);

    record.crm_provider = "HUBSPOT";
    save(record);
    // Taken after the Salesforce question, so that only the requests of the HubSpot one are
    // described.
    const size_t before = crm.seen().size();
    ASSERT_TRUE(ask(c.question, {}).ok());
    EXPECT_EQ(hubspot_asked(before), c.hubspot);
  }
}

TEST_F(TextChatTest, Failures) {
  // No key: an error before any CRM step or request.
  config::Config record;
  // A key of nothing but white space counts as no key.
  record.groq_api_key = " \n ";
  record.crm_integration_enabled = true;
  save(record);
  std::string err;
  // With CRM on, the JSON object in this history would be a ready answer. The missing key must win
  // over it, and not even the mode line is logged.
  auto answer = ask("hi", {item("user", "{\"a\":1}")}, "", &err);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("NO_GROQ_KEY:", 0), 0u);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(chat_.seen().empty());

  // The chat client's text, unchanged.
  save(with_key());
  // The refusal has to serve two calls: the question below and the direct one it is compared with.
  chat_.reply(401, "{\"error\":\"bad key\"}");
  answer = ask("hi", {});
  ASSERT_FALSE(answer.ok());
  GroqClient client(chat_.base_url());
  // Goes to the same fake with another model and system prompt. Equal texts show that
  // ask_text_question passes the client's error on without adding to it.
  auto direct = client.groq_chat_messages("gsk_test", "m", "s", {});
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(answer.error(), direct.error());
  EXPECT_TRUE(has(answer.error(), "401 Unauthorized")) << answer.error();
  EXPECT_TRUE(has(answer.error(), "{\"error\":\"bad key\"}"));
}

}  // namespace
}  // namespace assistant
