// RagConfig: the knowledge base's own settings, kept as config.json in the
// store folder (unrelated to the user's settings file of the same name).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace rag {

// Fields in the order config.json writes them.
struct RagConfig {
  bool enabled = true;  // stored and written back only
  uint64_t top_k = 20;  // most passages a search returns
  uint64_t chunk_size = 2000;  // chunk window in bytes (at least 300 is used)
  uint64_t chunk_overlap = 300;  // overlap in bytes (at most half the window is used)
  std::string embedder_name = "none";
  std::string embedder_version = "none";
  bool use_embeddings = false;

  bool operator==(const RagConfig&) const = default;
};

// Parses config.json's text: a JSON object (or an array of the values in
// declared order) in which each present key has its type, the numbers
// non-negative integers, no key twice. A missing key takes its default; other
// keys are ignored. nullopt when the text is anything else.
std::optional<RagConfig> parse_rag_config(std::string_view text);

// Two-space pretty JSON of the seven keys in declared order, no final line feed.
std::string serialize_rag_config(const RagConfig& config);

// Reads `folder`/config.json when it exists, without ever blocking: an
// unparseable file (invalid UTF-8 included) or anything that is not a regular
// file of at most 1 MiB (a FIFO, a link to a device) is kept as
// config.json.bad-<UTC time>, never replacing an earlier copy, and the
// defaults are used; then writes the record back when the file does not hold
// it already. The read and write hold config.json.lock beside the file
// against other processes. A write that fails (a full disk), a damaged file
// that cannot be moved aside or a lock held elsewhere for 5 s leaves the file
// as it is, with a line on standard error, and the settings are still given.
// Failure: the system's error text, when the file exists but can't be read.
platform::Result<RagConfig> load_rag_config(const std::filesystem::path& folder);

}  // namespace rag
