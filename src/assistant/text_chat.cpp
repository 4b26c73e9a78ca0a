/*
 * Answers one chat message. ask_text_question checks the key, derives a mode from the CRM settings
 * and the wording of the message, and builds the system prompt for that mode. It then appends
 * knowledge-base passages and sends the prompt with the converted history. Create mode can end
 * early with a record found in the history. text_chat_mode reaches its decision through the same
 * mode_for, so a caller asking beforehand gets the same mode while the settings stay unchanged.
 */
#include "assistant/text_chat.h"

#include <array>
#include <cstdio>
#include <string_view>

#include "assistant/assistant.h"
#include "assistant/crm_context.h"
#include "config/config.h"
#include "assistant/log_excerpt.h"
#include "platform/unicode.h"
#include "rag/rag.h"

namespace assistant {
namespace {

using Json = nlohmann::json;

constexpr char kNoKey[] =
    "NO_GROQ_KEY: No Groq API key is set. Add your key in Settings to use the chat.";

constexpr char kDefaultPrompt[] =
    "You are a helpful AI assistant. Please respond to the user's questions and requests in a "
    "natural, conversational way. Be informative, accurate, and concise. If you have access to "
    "relevant knowledge from documents, use that information to provide more accurate and "
    "helpful answers.";

void line(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

using Mode = TextChatMode;

// The order of the tests matters: wording that asks to send beats the stored mode, so "read" with
// the message "send it" gives kCreate. With the integration off, neither counts.
Mode mode_for(bool crm_enabled, const std::string& crm_mode, bool send_intent) {
  if (!crm_enabled) return Mode::kDefault;
  if (crm_mode == "create" || send_intent) return Mode::kCreate;
  if (crm_mode == "read") return Mode::kRead;
  return Mode::kDefault;
}

// Passages for the message, or "" when the knowledge base is off, missing,
// the message is blank, or the search fails or finds nothing.
std::string knowledge_for(const platform::App& app, const std::string& message) {
  if (!config::load_rag_enabled(app)) return "";
  auto manager = rag::rag_manager();
  // A blank message is rejected before the search, as it gives nothing to look for.
  if (!manager.ok() || platform::unicode::is_blank(message)) return "";
  auto found = (*manager)->search(message);
  if (!found.ok() || found->empty()) return "";
  std::string out = "\n\nRelevant knowledge from your documents:\n";
  for (size_t i = 0; i < found->size(); ++i) {
    if (i > 0) out += "\n\n";
    out += (*found)[i];
  }
  return out;
}

// The page puts the new message into the history before sending it; that
// last item is the user's turn the final message already carries (with the
// photo), so it is not sent a second time.
bool ends_with_message(const std::vector<Json>& history, const std::string& message) {
  // The emptiness test must come first, because back() on an empty vector is undefined.
  if (history.empty() || !history.back().is_object()) return false;
  const Json& last = history.back();
  auto type = last.find("type");
  auto content = last.find("content");
  return type != last.end() && *type == "user" && content != last.end() && *content == message;
}

// Builds the turns in order: the usable history items, then the new message as the final user
// turn, with the photo attached to that turn alone.
std::vector<ChatMessage> chat_messages(const std::string& message,
                                       const std::vector<Json>& history,
                                       const std::string& photo) {
  std::vector<ChatMessage> messages;
  // Cannot wrap below zero, since ends_with_message is false for an empty history. Five items
  // ending with this message leave four earlier turns.
  const size_t earlier = history.size() - (ends_with_message(history, message) ? 1 : 0);
  for (size_t i = 0; i < earlier; ++i) {
    const Json& item = history[i];
    // Malformed items are skipped rather than failing the request; the type checks also keep
    // get_ref and get from throwing.
    if (!item.is_object()) continue;
    auto type = item.find("type");
    auto content = item.find("content");
    if (type == item.end() || !type->is_string() || content == item.end() ||
        !content->is_string()) {
      continue;
    }
    const std::string& t = type->get_ref<const std::string&>();
    // The page's "ai" becomes the service's "assistant" role. An item of a type other than "ai" or
    // "user" is left out of the request.
    const char* role = t == "ai" ? "assistant" : t == "user" ? "user" : nullptr;
    if (role == nullptr) continue;
    messages.push_back({role, {TextPart{content->get<std::string>()}}});
  }
  ChatMessage last{"user", {TextPart{message}}};
  if (!photo.empty()) {
    // rfind with position 0 tests only the start of the text. A photo that is already a data URL
    // keeps its own media type; bare base64 is labelled as JPEG.
    std::string url = photo.rfind("data:", 0) == 0 ? photo : "data:image/jpeg;base64," + photo;
    last.content.push_back(ImagePart{ImageUrl{std::move(url)}});
  }
  messages.push_back(std::move(last));
  return messages;
}

}  // namespace

// Matches plain substrings, so the caller must lower-case first and longer words count too:
// "created" contains "create". "Put this contact in the CRM", lower-cased, holds none of the
// phrases but passes through the second test, which needs "crm" together with another word.
bool has_send_intent(const std::string& lower) {
  static constexpr std::array<std::string_view, 7> kPhrases = {
      "send it", "send to", "add it", "add to", "create", "save to", "save it"};
  for (std::string_view p : kPhrases) {
    if (contains(lower, p)) return true;
  }
  return contains(lower, "crm") &&
         (contains(lower, "contact") || contains(lower, "create") || contains(lower, "add"));
}

TextChatMode text_chat_mode(const platform::App& app, const std::string& message) {
  return mode_for(config::load_crm_integration_enabled(app), config::load_crm_mode(app),
                  has_send_intent(platform::unicode::to_lower(message)));
}

platform::Result<std::string> ask_text_question(platform::App& app, const std::string& message,
                                                const std::vector<Json>& history,
                                                const std::string& photo) {
  const std::string key = config::load_config(app).groq_api_key.value_or("");
  if (platform::unicode::is_blank(key)) return platform::err(kNoKey);

  // The settings are read once into locals, so the logged values are the ones the mode is chosen
  // from.
  const bool crm_enabled = config::load_crm_integration_enabled(app);
  const std::string crm_mode = config::load_crm_mode(app);
  const bool send_intent = has_send_intent(platform::unicode::to_lower(message));
  line(std::string("DEBUG: CRM create mode check - crm_enabled: ") +
       (crm_enabled ? "true" : "false") + ", crm_mode: " + crm_mode +
       ", has_send_intent: " + (send_intent ? "true" : "false") + ", user_message: " +
       log_excerpt(message));

  const Mode mode = mode_for(crm_enabled, crm_mode, send_intent);
  std::string system_prompt;
  if (mode == Mode::kCreate) {
    // Checked before the history is searched, so without a usable target even a record already in
    // the conversation is not offered.
    if (auto target = creatable_record_target(app); !target.ok()) return platform::err(target.error());
    // A borrowed pointer: the services keep ownership. It lets the history search pass over
    // records that were already sent.
    const SentRecords* sent = assistant_services(app).sent_records.get();
    // The record itself is the answer, so neither the model nor the knowledge base is used on this
    // path.
    if (auto record = extract_json_from_history(history, sent)) {
      line("DEBUG: Extracted JSON from conversation history");
      return *record;
    }
    system_prompt = build_create_prompt(app, message, history);
  } else if (mode == Mode::kRead) {
    // Gathered before the system prompt is built, because that prompt takes the data as an input;
    // this call can block for a long time.
    const std::string data =
        build_crm_data_context(app, message, history, assistant_services(app).crm);
    system_prompt = build_crm_system_prompt(app, message, history, data);
  } else {
    system_prompt = kDefaultPrompt;
  }

  const std::string model = config::load_groq_model(app);
  const std::string knowledge = knowledge_for(app, message);
  if (!knowledge.empty()) {
    // In create mode the passages are framed by instructions on both sides, so that the model
    // treats them as the source of the record and still answers in JSON. The other modes append
    // them as plain background.
    if (mode == Mode::kCreate) {
      system_prompt +=
          "\n\nIMPORTANT: Use the document information below to extract the contact data. The "
          "information you need is in these documents:\n" +
          knowledge + "\n\nExtract the data from the documents above and return it as JSON.";
    } else {
      system_prompt += knowledge;
    }
  }
  return assistant_services(app).chat.groq_chat_messages(key, model, system_prompt,
                                                         chat_messages(message, history, photo));
}

}  // namespace assistant
