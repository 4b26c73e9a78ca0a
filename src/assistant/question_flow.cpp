/*
 * Answers a question about the recorded conversation with one chat request. ask_question checks
 * the key, picks a prompt template, takes a screenshot unless that is turned off, reads the
 * transcript and searches the knowledge base with its last words. A failure in the key, template
 * or screenshot step ends the question before any request, while a knowledge-base failure is only
 * printed and leaves the passages empty. The settings are read again for each question.
 */
#include <cstdio>
#include <exception>
#include <future>
#include <string_view>
#include <vector>

#include "assistant/assistant.h"
#include "assistant/screenshot.h"
#include "audio/audio.h"
#include "config/config.h"
#include "assistant/crm_context.h"
#include "crm/extraction_prompts.h"
#include "platform/unicode.h"
#include "rag/rag.h"

namespace assistant {
namespace {

constexpr char kNoKey[] =
    "NO_GROQ_KEY: No Groq API key is set. Add your key in Settings to ask questions.";

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The screenshot blocks on the X server: it runs on a thread of its own
// while the question's task waits.
platform::Result<std::string> screenshot(platform::ScreenGrabber& screen) {
  // std::async throws when no thread can be started, and get() rethrows whatever the capture
  // threw; both become an error result here instead of leaving the function.
  try {
    // Capturing `screen` by reference is sound because get() waits for the thread before this
    // scope ends.
    auto job = std::async(std::launch::async, [&screen] { return capture_screenshot(screen); });
    return job.get();
  } catch (const std::exception& e) {
    return platform::err(e.what());
  }
}

// With the CRM integration on, the stored custom prompt is not consulted: a missing record target
// is returned as the error rather than falling back to it.
platform::Result<std::string> template_for(const platform::App& app) {
  if (config::load_crm_integration_enabled(app)) {
    TRY_ASSIGN(RecordTarget target, creatable_record_target(app));
    return crm::extraction_prompt_template(target.provider, target.object_type);
  }
  // A blank prompt would send an empty message without the transcript; the
  // stored setting is left as the user wrote it.
  std::string custom = config::load_custom_prompt(app);
  if (platform::unicode::is_blank(custom)) return config::builtin_prompt();
  return custom;
}

// Only a whole word matches, so "[MIC]" is dropped from a query but "[MIC]hello" stays.
bool is_source_tag(std::string_view word) { return word == "[MIC]" || word == "[SYSTEM]"; }

std::string knowledge_passages(const platform::App& app, const std::string& transcript) {
  const bool enabled = config::load_rag_enabled(app);
  print_line(std::string("Ask Question: RAG enabled: ") + (enabled ? "true" : "false"));
  if (!enabled) {
    print_line("Ask Question: RAG disabled, skipping knowledge base search");
    return "";
  }
  auto manager = rag::rag_manager();
  if (!manager.ok()) {
    print_line("Ask Question: RAG manager error: " + manager.error());
    return "";
  }
  print_line("Ask Question: RAG manager found, transcript length: " +
             std::to_string(transcript.size()));
  // The search gets only the tail of the transcript, so a long recording is matched on what was
  // said last.
  const std::string query = audio_search_query(transcript);
  if (platform::unicode::is_blank(query)) {
    print_line("Ask Question: Empty search query, skipping RAG search");
    return "";
  }
  auto found = (*manager)->search(query);
  if (!found.ok()) {
    print_line("Ask Question: RAG search error: " + found.error());
    return "";
  }
  print_line("Ask Question: RAG search found " + std::to_string(found->size()) + " contexts");
  if (found->empty()) {
    print_line("Ask Question: No relevant contexts found");
    return "";
  }
  std::string passages = "\n\nRelevant knowledge from your documents:\n";
  for (size_t i = 0; i < found->size(); ++i) {
    if (i > 0) passages += "\n\n";
    passages += (*found)[i];
  }
  return passages;
}

}  // namespace

// Services registered on the app win. Otherwise one set is built on the first such call and shared
// by later ones, and the language makes that first construction happen once even with concurrent
// callers.
AssistantServices& assistant_services(platform::App& app) {
  if (AssistantServices* registered = app.try_state<AssistantServices>()) return *registered;
  static AssistantServices defaults{GroqClient(), platform::make_x11_screen_grabber()};
  return defaults;
}

// Works in one pass from left to right and never rescans what it inserted, so a "{}" inside
// `value` stays as it is. For example "a{}b{}" with "X" gives "aXbX"; text without "{}" comes back
// unchanged.
std::string replace_placeholders(std::string_view text, std::string_view value) {
  std::string out;
  out.reserve(text.size() + value.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find("{}", pos)) != std::string_view::npos; pos = hit + 2) {
    out.append(text.substr(pos, hit - pos));
    out.append(value);
  }
  out.append(text.substr(pos));
  return out;
}

std::string audio_search_query(std::string_view transcript) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  size_t start = std::string_view::npos;
  // Ends the open word just before `end`. With no word open it does nothing, so a run of several
  // spaces yields no empty words.
  auto close_word = [&](size_t end) {
    if (start == std::string_view::npos) return;
    std::string_view word = transcript.substr(start, end - start);
    if (!is_source_tag(word)) words.push_back(word);
    start = std::string_view::npos;
  };
  while (pos < transcript.size()) {
    // next_code_point moves `pos` past the character, so its first byte is kept: a word must end
    // before a white-space character that may take several bytes.
    const size_t here = pos;
    if (platform::unicode::is_white_space(platform::unicode::next_code_point(transcript, pos))) {
      close_word(here);
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  // A last word with no white space after it is still open here.
  close_word(transcript.size());

  std::string query;
  // The comparison comes first because the subtraction is unsigned and would wrap for a short
  // transcript. With three words more than the limit, `first` is 3.
  const size_t first = words.size() > kAudioQueryWords ? words.size() - kAudioQueryWords : 0;
  for (size_t i = first; i < words.size(); ++i) {
    if (!query.empty()) query += ' ';
    query += words[i];
  }
  return query;
}

platform::Result<std::string> ask_question(platform::App& app, audio::AppState& state) {
  std::string key = config::load_config(app).groq_api_key.value_or("");
  if (platform::unicode::is_blank(key)) return platform::err(kNoKey);
  auto prompt_template = template_for(app);
  if (!prompt_template.ok()) return platform::err(prompt_template.error());
  const std::string model = config::load_groq_model(app);

  AssistantServices& services = assistant_services(app);
  std::string image;
  // An unset option compares unequal to false, so screenshots are on unless the setting is
  // explicitly false.
  if (config::load_config(app).enable_screenshots != std::optional<bool>(false)) {
    auto shot = screenshot(*services.screen);
    if (!shot.ok()) return platform::err("Failed to capture screenshot: " + shot.error());
    image = std::move(*shot);
  }

  // Read after the capture, so words transcribed while the screenshot was being taken can still be
  // part of the question.
  const std::string transcript = audio::get_transcript(state);
  const std::string passages = knowledge_passages(app, transcript);
  const std::string prompt = replace_placeholders(*prompt_template + passages, transcript);
  return services.chat.groq_chat_completion(key, model, prompt, image);
}

}  // namespace assistant
