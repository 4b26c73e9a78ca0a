#include "rag/rag_config.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/damaged_file.h"
#include "platform/file_lock.h"
#include "platform/json_reader.h"
#include "platform/regular_file.h"
#include "platform/replaced_file.h"
#include "rag/unicode_text.h"

namespace rag {
namespace {

using Json = nlohmann::json;

// Assigns one key's value; false when its type is wrong.
bool take(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
bool take(const Json& v, uint64_t& out) {
  if (!v.is_number_unsigned()) return false;
  out = v.get<uint64_t>();
  return true;
}
bool take(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Another copy of the program holds the lock only for its read and write.
constexpr std::chrono::milliseconds kLockLimit{5000};

// Far above any real file of seven keys; a bigger one is not ours.
constexpr uint64_t kMaxConfigBytes = 1 << 20;

constexpr std::array<const char*, 7> kKeys = {"enabled",       "top_k",         "chunk_size",
                                              "chunk_overlap", "embedder_name", "embedder_version",
                                              "use_embeddings"};

bool take_field(size_t index, const Json& v, RagConfig& c) {
  switch (index) {
    case 0: return take(v, c.enabled);
    case 1: return take(v, c.top_k);
    case 2: return take(v, c.chunk_size);
    case 3: return take(v, c.chunk_overlap);
    case 4: return take(v, c.embedder_name);
    case 5: return take(v, c.embedder_version);
    default: return take(v, c.use_embeddings);
  }
}

}  // namespace

std::optional<RagConfig> parse_rag_config(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  bool repeated = false;
  std::set<std::string> seen;
  Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (!seen.insert(parsed.get<std::string>()).second) {
        for (const char* key : kKeys) repeated = repeated || parsed == key;
      }
    }
    return true;
  };
  auto parsed = platform::parse_json<Json>(text, watch);
  if (!parsed.ok() || repeated) return std::nullopt;
  const Json& doc = *parsed;

  RagConfig config;
  if (doc.is_object()) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      auto it = doc.find(kKeys[i]);
      if (it != doc.end() && !take_field(i, *it, config)) return std::nullopt;
    }
    return config;
  }
  if (doc.is_array() && doc.size() <= kKeys.size()) {
    for (size_t i = 0; i < doc.size(); ++i) {
      if (!take_field(i, doc[i], config)) return std::nullopt;
    }
    return config;
  }
  return std::nullopt;
}

std::string serialize_rag_config(const RagConfig& c) {
  nlohmann::ordered_json j;
  j["enabled"] = c.enabled;
  j["top_k"] = c.top_k;
  j["chunk_size"] = c.chunk_size;
  j["chunk_overlap"] = c.chunk_overlap;
  j["embedder_name"] = c.embedder_name;
  j["embedder_version"] = c.embedder_version;
  j["use_embeddings"] = c.use_embeddings;
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

platform::Result<RagConfig> load_rag_config(const std::filesystem::path& folder) {
  const auto file = folder / "config.json";
  // Two copies of the program starting at once must not interleave their
  // load and write. Without the lock the file is only read.
  auto lock = platform::lock_beside(file, kLockLimit);
  if (!lock.ok()) {
    std::fprintf(stderr, "RAG: settings not written back: %s\n", lock.error().c_str());
  }
  RagConfig config;
  // Only a regular file of bounded size is read: a FIFO there would hold
  // start-up for ever and /dev/zero would read without end. Anything else
  // is no settings of ours and is kept aside like an unparseable file.
  platform::RegularFile read = platform::read_regular_file(file, kMaxConfigBytes);
  std::optional<RagConfig> parsed;
  bool present = true;
  switch (platform::found(read)) {
    case platform::Found::kText:
      parsed = parse_rag_config(read.bytes);
      break;
    case platform::Found::kMissing:
      present = false;
      break;
    case platform::Found::kNotOurs:
      break;
    case platform::Found::kUnreadable:
      return platform::err(std::generic_category().message(read.error));
  }
  if (parsed) config = *parsed;
  if (!lock.ok()) return config;
  const std::string text = serialize_rag_config(config);
  if (parsed && read.bytes == text) return config;
  if (!parsed && present) {
    // Keep what the user wrote before the defaults overwrite it.
    auto kept = platform::keep_damaged_file_through_links(file);
    if (!kept.ok()) {
      std::fprintf(stderr, "RAG: cannot keep the damaged %s aside (%s); using the defaults\n",
                   file.c_str(), kept.error().c_str());
      return config;
    }
  }
  platform::remove_leftover_files(file);
  // The settings are in hand either way: a full disk must not keep the
  // stored documents from opening.
  if (std::error_code ec = platform::replace_file(file, text, 0644)) {
    std::fprintf(stderr, "RAG: cannot write %s: %s\n", file.c_str(), ec.message().c_str());
  }
  return config;
}

}  // namespace rag
