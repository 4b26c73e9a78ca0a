// The page's command message and the dispatcher's argument decoding: any
// text either decodes or is refused with an error; nothing else may happen.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/dispatcher.h"
#include "platform/app.h"
#include "platform/webview.h"

namespace {
class NoEvents final : public platform::EventSink {
 public:
  void emit(const std::string&, const nlohmann::json&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NoEvents events;
  static platform::App app("com.halvix.fuzz", events);
  auto call = platform::decode_command_message(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!call.ok()) {
    if (call.error().empty()) std::abort();
    return 0;
  }
  app::CommandCall args(app, *call);
  std::vector<std::string> keys = {"apiKey", "id", "x"};
  if (call->payload && call->payload->is_object()) {
    for (const auto& [key, value] : call->payload->items()) keys.push_back(key);
  }
  for (const std::string& key : keys) {
    // Each answer is a value or a non-empty error text.
    auto check = [](const auto& r) {
      if (!r.ok() && r.error().empty()) std::abort();
    };
    check(args.text(key));
    check(args.flag(key));
    check(args.i64(key));
    check(args.i32(key));
    check(args.texts(key));
    check(args.values(key));
  }
  return 0;
}
