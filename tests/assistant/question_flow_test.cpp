/*
 * Runs a question through ask_question from saved settings to the reply, against a chat server and
 * a screen that are both fakes. A test stores a config, puts text in the recorder's transcript,
 * then asks; the prompt is read back from the request the chat fake recorded, and the log lines
 * from captured stdout. Order matters: ask_question is given no config, so a record must be saved
 * before the question it is meant for. Slot filling and the making of the search query are also
 * tested alone, without the fixture.
 */
#include <gtest/gtest.h>

#include "assistant/assistant.h"
#include "audio/audio_recorder.h"
#include "config/config.h"
#include "config/temp_settings.h"
#include "crm/extraction_prompts.h"
#include "fakes/fake_chat_service.h"
#include "fakes/fake_screen.h"
#include "rag/install.h"
#include "rag/rag.h"

namespace assistant {
namespace {

// The tag and the trailing space are part of the expected prompts, which are compared byte for
// byte. The search query made from this text has neither.
const std::string kTranscript = "[MIC] Call Alice about pricing ";

TEST(ReplacePlaceholders, OnePassLeftToRight) {
  struct Case {
    std::string name, text, value, out;
  };
  // In "{{}}" the first brace opens no slot and is copied, the "{}" after it becomes T, and the
  // last brace is copied: "{T}". The two "value" rows fail if the output is scanned again: "{}}"
  // with the value "{" gives "{}", which a second pass would take for a new slot.
  const std::vector<Case> cases = {
      {"none", "no slot", "T", "no slot"},
      {"empty text", "", "T", ""},
      {"twice", "a {} b {}", "T", "a T b T"},
      {"adjacent", "{}{}", "T", "TT"},
      {"nested braces", "{{}}", "T", "{T}"},
      {"extra closing", "{}}", "T", "T}"},
      {"extra opening", "{{}", "T", "{T"},
      {"reversed", "}{", "T", "}{"},
      {"value holds a slot", "<{}>", "x{}y", "<x{}y>"},
      {"value makes a slot with the text", "{}}", "{", "{}"},
      {"empty value", "\"{}\"", "", "\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replace_placeholders(c.text, c.value), c.out);
  }
}

// Each test gets its own settings, chat fake, screen fake and recorder state. The RAG manager is
// reached without the app, so it is the one thing here that has to be removed by hand.
class QuestionFlowTest : public ::testing::Test {
 protected:
  QuestionFlowTest() {
    auto screen = std::make_unique<fakes::FakeScreen>();
    // Taken before the move below, which leaves the unique_ptr empty. The app's services own the
    // screen from then on, and tests change it through this pointer.
    screen_ = screen.get();
    app().manage(std::make_unique<AssistantServices>(
        AssistantServices{GroqClient(chat_.base_url()), std::move(screen)}));
    chat_.answer("the answer");
  }
  // Without this a manager set up by one test would still be there for the next, and
  // KnowledgeBaseOffOrMissing relies on finding none.
  ~QuestionFlowTest() override { rag::uninstall_rag_manager_for_tests(); }

  platform::App& app() { return settings_.app(); }

  // Makes a new recorder with no capture backends and writes the text straight into its
  // transcript, so no audio is involved. A second call replaces the recorder and the earlier text
  // with it.
  void set_transcript(const std::string& text) {
    state_.recorder = std::make_unique<audio::AudioRecorder>(app(), audio::CaptureBackends{},
                                                             audio::TranscriberFactory{});
    // The transcript has its own mutex, which is held here for the write.
    std::lock_guard<std::mutex> lock(state_.recorder->transcript()->mutex);
    state_.recorder->transcript()->text = text;
  }

  // The fields not set here stay at their defaults, so a test spells out just the settings it is
  // about.
  config::Config with_key() {
    config::Config c;
    c.groq_api_key = "gsk_test";
    c.groq_model = "model-q";
    return c;
  }

  // ASSERT_TRUE leaves this helper, not the calling test: after a failed save the test goes on
  // with the record stored before.
  void save(const config::Config& c) { ASSERT_TRUE(config::save_config(app(), c).ok()); }

  // Runs the flow and returns its stdout.
  std::string ask(platform::Result<std::string>* result = nullptr) {
    // Capture has to end before anything is returned, since gtest allows one stdout capture at a
    // time. A caller that passes no result ignores whether the question succeeded.
    testing::internal::CaptureStdout();
    auto r = ask_question(app(), state_);
    std::string out = testing::internal::GetCapturedStdout();
    if (result != nullptr) *result = r;
    return out;
  }

  // The text part and the number of content parts of the last request.
  std::string sent_prompt() { return chat_.last_request()["messages"][0]["content"][0]["text"]; }
  // One part is the text alone; two are the text followed by the screenshot.
  size_t sent_parts() { return chat_.last_request()["messages"][0]["content"].size(); }

  // Declared first, so destroyed last: the recorder in state_ was built with this app and goes
  // before it.
  testenv::TempSettings settings_;
  fakes::FakeChatService chat_;
  fakes::FakeScreen* screen_ = nullptr;
  audio::AppState state_;
};

// Each row saves a full record and asks anew, so no setting carries over from the row before.
TEST_F(QuestionFlowTest, SettingsChooseTemplateScreenshotAndModel) {
  struct Case {
    std::string name;
    // An empty optional is a setting missing from the record, which is not the same as false:
    // missing screenshots count as on, missing CRM integration as off.
    std::optional<bool> crm;
    std::optional<std::string> provider;
    std::optional<std::string> object_type;
    std::optional<std::string> custom_prompt;
    std::optional<bool> screenshots;
    std::string prompt;
    size_t parts;
  };
  const std::string lead = crm::extraction_prompt_template("SALESFORCE", "Lead");
  const std::string hubspot = crm::extraction_prompt_template("HUBSPOT", "Contact");
  // With CRM on, the extraction template wins over a custom prompt, and a missing provider and
  // type mean Salesforce Lead. With CRM off, the provider and type are ignored. A prompt of
  // nothing but whitespace counts as none.
  const std::vector<Case> cases = {
      {"built-in prompt, screenshots absent", {}, {}, {}, {}, {},
       replace_placeholders(config::builtin_prompt(), kTranscript), 2},
      {"custom prompt twice, screenshots off", false, {}, {}, "Q {} / {}", false,
       "Q " + kTranscript + " / " + kTranscript, 1},
      {"custom prompt without a slot", {}, {}, {}, "Just answer.", true, "Just answer.", 2},
      {"CRM on, nothing chosen: Salesforce Lead", true, {}, {}, "ignored {}", false,
       replace_placeholders(lead, kTranscript), 1},
      {"CRM on, HubSpot Contact", true, "HUBSPOT", "Contact", {}, false,
       replace_placeholders(hubspot, kTranscript), 1},
      {"CRM off keeps the custom prompt", false, "HUBSPOT", "Contact", "C {}", false,
       "C " + kTranscript, 1},
      {"blank custom prompt: the built-in one", false, {}, {}, " \n\t", false,
       replace_placeholders(config::builtin_prompt(), kTranscript), 1},
      {"empty custom prompt: the built-in one", {}, {}, {}, "", false,
       replace_placeholders(config::builtin_prompt(), kTranscript), 1},
  };
  set_transcript(kTranscript);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config record = with_key();
    record.crm_integration_enabled = c.crm;
    record.crm_provider = c.provider;
    record.crm_object_type = c.object_type;
    record.custom_prompt = c.custom_prompt;
    record.enable_screenshots = c.screenshots;
    save(record);
    // Starts as an error, so the check below passes just on a value that ask() wrote.
    platform::Result<std::string> answer = platform::err("");
    ask(&answer);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "the answer");
    EXPECT_EQ(sent_prompt(), c.prompt);
    // An ASSERT, because the second part is indexed further down.
    ASSERT_EQ(sent_parts(), c.parts);
    EXPECT_EQ(chat_.last_request()["model"], "model-q");
    EXPECT_EQ(chat_.seen().back().authorization, "Bearer gsk_test");
    // The fallback to the built-in prompt is made for the request alone; a stored " \n\t" must
    // still read back as " \n\t".
    EXPECT_EQ(config::load_config(app()).custom_prompt, c.custom_prompt) << "stored prompt kept";
    if (c.parts == 2) {
      std::string url = chat_.last_request()["messages"][0]["content"][1]["image_url"]["url"];
      // Base64 of a JPEG opens with these characters, so this checks the image data as well as the
      // declared type. The message is cut to 40 characters to keep a whole image out of the test
      // log.
      EXPECT_TRUE(url.starts_with("data:image/jpeg;base64,/9j/")) << url.substr(0, 40);
    }
  }
}

// The refusal comes before the screenshot and the extraction request: the
// user does not wait for a record that cannot be sent.
TEST_F(QuestionFlowTest, HubspotTypeItCannotCreateIsRefusedBeforeAnyRequest) {
  set_transcript(kTranscript);
  for (const char* type : {"Deal", "Company", "Ticket", "Task"}) {
    SCOPED_TRACE(type);
    config::Config record = with_key();
    record.crm_integration_enabled = true;
    record.crm_provider = "HUBSPOT";
    record.crm_object_type = type;
    save(record);
    platform::Result<std::string> answer = platform::err("");
    ask(&answer);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "HubSpot records can only be created as contacts; " +
                                  std::string(type) +
                                  " is not supported. Choose Contact as the object type.");
  }
  // The fakes keep what they saw across the loop, so one check here covers all four types.
  EXPECT_TRUE(chat_.seen().empty());
  EXPECT_TRUE(screen_->captured_.empty());
}

// The transcript's own braces must reach the model unchanged. Filling slots again after the
// insertion would put the transcript inside itself.
TEST_F(QuestionFlowTest, TranscriptWithSlotsIsInsertedOnce) {
  set_transcript("say {} and {{}} ");
  config::Config record = with_key();
  record.custom_prompt = "[{}]";
  record.enable_screenshots = false;
  save(record);
  ask();
  EXPECT_EQ(sent_prompt(), "[say {} and {{}} ]");
}

TEST_F(QuestionFlowTest, KnowledgeBasePassagesAreAddedAndFilled) {
  // init has to come first: rag_manager() gives an error until a manager is installed.
  ASSERT_TRUE(rag::RagManager::init(app()).ok());
  auto manager = rag::rag_manager();
  ASSERT_TRUE(manager.ok());
  (*manager)->add_files_with_content(
      {{{"name", "prices.txt"}, {"content", "Alice pricing: gold plan {} per seat"}}});
  set_transcript(kTranscript);
  config::Config record = with_key();
  record.custom_prompt = "Q {}";
  record.enable_screenshots = false;
  record.rag_enabled = true;
  save(record);

  std::string out = ask();
  auto found = (*manager)->search(audio_search_query(kTranscript));
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  // Slots in a passage are filled too: "gold plan {} per seat" is sent with the transcript in the
  // middle. The passage is taken from the same search the flow makes, so the test does not depend
  // on how a document is split.
  EXPECT_EQ(sent_prompt(), "Q " + kTranscript +
                               "\n\nRelevant knowledge from your documents:\n" +
                               replace_placeholders((*found)[0], kTranscript));
  EXPECT_NE(out.find("Ask Question: RAG enabled: true\n"), std::string::npos);
  // The logged length is that of the raw transcript, tag and trailing space included: 31 bytes
  // here, where the search query has 24.
  EXPECT_NE(out.find("Ask Question: RAG manager found, transcript length: " +
                     std::to_string(kTranscript.size()) + "\n"),
            std::string::npos);
  EXPECT_NE(out.find("Ask Question: RAG search found 1 contexts\n"), std::string::npos);

  // Nothing matches: both lines, and the template alone.
  set_transcript("[MIC] zzzz ");
  out = ask();
  EXPECT_NE(out.find("Ask Question: RAG search found 0 contexts\n"
                     "Ask Question: No relevant contexts found\n"),
            std::string::npos);
  EXPECT_EQ(sent_prompt(), "Q [MIC] zzzz ");

  // Before the first recording: the search is skipped.
  state_.recorder.reset();
  // A missing recorder counts as an empty transcript, so the question is still sent, with the slot
  // filled by nothing.
  out = ask();
  EXPECT_NE(out.find("Ask Question: Empty search query, skipping RAG search\n"),
            std::string::npos);
  EXPECT_EQ(sent_prompt(), "Q ");
}

TEST(AudioSearchQuery, DropsSourceTagsAndKeepsSpokenWords) {
  struct Case {
    std::string name, transcript, query;
  };
  // A tag is dropped when it stands as a word of its own, which is why "[MIC]x" stays. Newlines
  // and the no-break space separate words just as spaces do.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"tags only", "[MIC] [SYSTEM] [MIC] ", ""},
      {"tags out, single spaces", "[MIC] Hello  there\n[SYSTEM] hi\u00a0you ", "Hello there hi you"},
      {"other bracketed words stay", "[SYSTEM] [laughs] ok [MIC]x ", "[laughs] ok [MIC]x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audio_search_query(c.transcript), c.query);
  }
}

// A long meeting: the search keys on its first keywords, so only a query of
// the recent words finds the document those words are about.
TEST_F(QuestionFlowTest, KnowledgeBaseIsSearchedWithTheRecentWords) {
  ASSERT_TRUE(rag::RagManager::init(app()).ok());
  auto manager = rag::rag_manager();
  ASSERT_TRUE(manager.ok());
  (*manager)->add_files_with_content(
      {{{"name", "budget.txt"}, {"content", "Budget forecast: the quarterly revenue plan"}},
       {{"name", "fish.txt"}, {"content", "Zebrafish aquarium care: change the water weekly"}}});

  // 1,000 spoken words in 50 tagged pieces of 20; the last 200 are pieces
  // 40-49, which open with the fish words and go on in short fillers.
  const std::vector<std::string> early = {"budget", "forecast", "quarterly", "revenue"};
  const std::vector<std::string> late = {"so", "ok"};
  std::string transcript;
  std::vector<std::string> spoken;
  for (int piece = 0; piece < 50; ++piece) {
    transcript += piece % 2 == 0 ? "[MIC] " : "[SYSTEM] ";
    for (size_t i = 0; i < 20; ++i) {
      std::string word = piece < 40 ? early[i % early.size()] : late[i % late.size()];
      // Piece 40 starts at spoken word 40 * 20 = 800, so these two are the first words of the last
      // 200. A window one or two words too short would lose them.
      if (piece == 40 && i == 0) word = "zebrafish";
      if (piece == 40 && i == 1) word = "aquarium";
      transcript += word + ' ';
      spoken.push_back(word);
    }
  }
  ASSERT_EQ(spoken.size(), 1000u);
  std::string recent;
  // Tags are left out of the count. If they were counted, each piece would be 21 words long and
  // the last 200 would start inside piece 40, past both fish words.
  for (size_t i = 800; i < spoken.size(); ++i) recent += (recent.empty() ? "" : " ") + spoken[i];
  EXPECT_EQ(audio_search_query(transcript), recent);

  set_transcript(transcript);
  config::Config record = with_key();
  // With no slot the transcript stays out of the prompt, so what follows "Q" can come from the
  // search alone.
  record.custom_prompt = "Q";
  record.enable_screenshots = false;
  record.rag_enabled = true;
  save(record);
  ask();
  // The whole prompt is compared, so this also shows that the budget document was not added,
  // though most of the meeting was about it.
  EXPECT_EQ(sent_prompt(), "Q\n\nRelevant knowledge from your documents:\n"
                           "Zebrafish aquarium care: change the water weekly");
}

TEST_F(QuestionFlowTest, KnowledgeBaseOffOrMissing) {
  set_transcript(kTranscript);
  config::Config record = with_key();
  record.custom_prompt = "Q {}";
  record.enable_screenshots = false;
  save(record);
  std::string out = ask();
  EXPECT_NE(out.find("Ask Question: RAG enabled: false\n"
                     "Ask Question: RAG disabled, skipping knowledge base search\n"),
            std::string::npos);

  // Turned on with no manager installed: the error is logged and the question goes out without
  // passages.
  record.rag_enabled = true;
  save(record);
  platform::Result<std::string> answer = platform::err("");
  out = ask(&answer);
  EXPECT_TRUE(answer.ok());
  EXPECT_NE(out.find("Ask Question: RAG manager error: RAG manager not initialized\n"),
            std::string::npos);
  EXPECT_EQ(sent_prompt(), "Q " + kTranscript);
}

TEST_F(QuestionFlowTest, FailuresSendNothingOrPassTheClientsText) {
  set_transcript(kTranscript);
  platform::Result<std::string> answer = platform::err("");

  config::Config blank_key = with_key();
  // A key of whitespace alone is treated as missing.
  blank_key.groq_api_key = " \n";
  save(blank_key);
  ask(&answer);
  ASSERT_FALSE(answer.ok());
  EXPECT_TRUE(answer.error().starts_with("NO_GROQ_KEY:")) << answer.error();

  // Screenshots are left unset, which means on, so the next two questions get as far as the
  // capture.
  save(with_key());
  screen_->list_error_ = "Failed to open X display :99";
  ask(&answer);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "Failed to capture screenshot: Failed to open X display :99");
  // The listing error is cleared so that the flow goes on to look for a primary display in the
  // list set next.
  screen_->list_error_.reset();
  screen_->displays_ = {{5, 5, 10, 10}};
  ask(&answer);
  EXPECT_EQ(answer.error(), "Failed to capture screenshot: Error: Could not find a primary display.");
  // Checked before the last case, the one failure here that does reach the chat server.
  EXPECT_TRUE(chat_.seen().empty());

  config::Config no_shots = with_key();
  // The screen still has no primary display, so screenshots must be off for the request to be sent
  // at all.
  no_shots.enable_screenshots = false;
  save(no_shots);
  chat_.reply(500, "down");
  ask(&answer);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "API error (500 Internal Server Error): down");
}

}  // namespace
}  // namespace assistant
