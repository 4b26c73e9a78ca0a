// Cutting a document's text into chunks. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rag {

// Smallest window ever used, whatever chunk_size says.
constexpr uint64_t kMinChunkWindow = 300;

// Mostly-JSON-lines text (strictly more than half of its lines are "{...}")
// gives one chunk per JSON-like line, exactly as written. Any other text is cut
// into windows of max(chunk_size, 300) bytes that overlap by
// min(window / 2, chunk_overlap) bytes, each edge moved back to a character's
// first byte. Always at least one chunk (an empty text gives one empty chunk).
// The views point into `text`.
std::vector<std::string_view> chunk_views(std::string_view text, uint64_t chunk_size,
                                          uint64_t chunk_overlap);

// chunk_views' chunks, copied.
std::vector<std::string> chunk_text(std::string_view text, uint64_t chunk_size,
                                    uint64_t chunk_overlap);

}  // namespace rag
