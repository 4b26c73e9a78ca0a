#include "platform/json_reader.h"
#include "platform/webview.h"

namespace platform {

Result<Invocation> decode_command_message(std::string_view json_text) {
  auto parsed = parse_json(json_text);
  if (!parsed.ok() && parsed.error() == json_too_deep_error()) return std::move(parsed).take_error();
  if (!parsed.ok()) return err("invalid command call");
  nlohmann::json& message = *parsed;
  if (!message.is_object()) return err("invalid command call");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return err("invalid command call");
  Invocation call;
  call.name = cmd->get<std::string>();
  auto bytes = message.find("bytes");
  if (bytes == message.end() || !bytes->is_boolean() || !bytes->get<bool>()) {
    auto args = message.find("args");
    call.payload = args != message.end() ? std::move(*args) : nlohmann::json(nullptr);
  }
  return call;
}

}  // namespace platform
