// The `.env` reader over any text: every line is either a pair or a bad line
// number, in order, and a pair's name is never empty.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crm/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = crm::dotenv::parse_env_text(text);
  for (const auto& [name, value] : parsed.pairs) {
    if (name.empty()) std::abort();
  }
  for (size_t i = 1; i < parsed.bad_lines.size(); ++i) {
    if (parsed.bad_lines[i] <= parsed.bad_lines[i - 1]) std::abort();
  }
  return 0;
}
