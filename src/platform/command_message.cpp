#include "platform/json_reader.h"
#include "platform/pending_texts.h"
#include "platform/webview.h"

namespace platform {
namespace {

const std::string kTextKey("\0text", 5);

// Puts each long text back where its stand-in is. The reader has bounded
// the depth, so the walk's recursion is bounded too.
void restore_texts(nlohmann::json& value, std::vector<std::string>& texts) {
  if (value.is_object()) {
    auto at = value.find(kTextKey);
    if (value.size() == 1 && at != value.end() && at->is_number_unsigned() &&
        at->get<uint64_t>() < texts.size()) {
      value = std::move(texts[at->get<uint64_t>()]);
      return;
    }
  }
  if (value.is_structured()) {
    for (auto& member : value) restore_texts(member, texts);
  }
}

// The texts a message names, taken from those sent ahead of it.
Result<std::vector<std::string>> texts_of(const nlohmann::json& message, PendingTexts* pending) {
  auto list = message.find("texts");
  if (list == message.end()) return std::vector<std::string>();
  if (!list->is_array() || pending == nullptr) return err("invalid command call");
  std::vector<uint64_t> ids;
  bool valid = true;
  for (const auto& id : *list) {
    if (id.is_number_unsigned()) {
      ids.push_back(id.get<uint64_t>());
    } else {
      valid = false;
    }
  }
  // Taken either way: a failed call leaves nothing behind.
  auto taken = pending->take(ids);
  if (!valid) return err("invalid command call");
  return taken;
}

}  // namespace

Result<Invocation> decode_command_message(std::string_view json_text, PendingTexts* pending) {
  auto parsed = parse_json(json_text);
  if (!parsed.ok() && parsed.error() == json_too_deep_error()) return std::move(parsed).take_error();
  if (!parsed.ok()) return err("invalid command call");
  nlohmann::json& message = *parsed;
  if (!message.is_object()) return err("invalid command call");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return err("invalid command call");
  TRY_ASSIGN(auto texts, texts_of(message, pending));
  Invocation call;
  call.name = cmd->get<std::string>();
  auto bytes = message.find("bytes");
  if (bytes == message.end() || !bytes->is_boolean() || !bytes->get<bool>()) {
    auto args = message.find("args");
    call.payload = args != message.end() ? std::move(*args) : nlohmann::json(nullptr);
    if (!texts.empty()) restore_texts(*call.payload, texts);
  }
  return call;
}

}  // namespace platform
