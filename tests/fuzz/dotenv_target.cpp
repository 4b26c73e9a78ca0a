// The `.env` reader over any text: pairs or an error naming a line.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crm/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto pairs = crm::dotenv::parse(text);
  if (!pairs.ok() && pairs.error().empty()) std::abort();
  return 0;
}
