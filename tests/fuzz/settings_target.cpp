// The settings readers: config.json and the knowledge base's settings file.
// Whatever reads must write back to text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/config_file.h"
#include "rag/rag_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto record = config::file::parse(text)) {
    auto again = config::file::parse(config::file::serialize(*record));
    if (!again || !(*again == *record)) std::abort();
  }
  if (auto rag = rag::parse_rag_config(text)) {
    auto again = rag::parse_rag_config(rag::serialize_rag_config(*rag));
    if (!again || !(*again == *rag)) std::abort();
  }
  return 0;
}
