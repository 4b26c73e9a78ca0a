#include "rag/chunking.h"

#include <algorithm>

#include "rag/unicode_text.h"

namespace rag {
namespace {

// Lines split at "\n", a "\r" right before it dropped; a final "\n" starts no line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

bool is_char_start(std::string_view text, size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// The first and last characters that are not White_Space are "{" and "}".
// Scans inwards from both ends only as far as the white space goes.
bool json_like(std::string_view line) {
  size_t pos = 0;
  char32_t first = 0;
  while (pos < line.size()) {
    first = text::next_char(line, pos);
    if (!text::is_white_space(first)) break;
  }
  if (first != U'{') return false;
  const size_t after_first = pos;
  size_t end = line.size();
  while (end > after_first) {
    size_t start = end - 1;
    while (start > after_first && !is_char_start(line, start)) --start;
    size_t at = start;
    char32_t last = text::next_char(line, at);
    if (at != end) return false;  // ill-formed tail: not white space, not "}"
    if (!text::is_white_space(last)) return last == U'}';
    end = start;
  }
  return false;
}

size_t back_to_char_start(std::string_view text, size_t pos) {
  while (pos > 0 && !is_char_start(text, pos)) --pos;
  return pos;
}

}  // namespace

std::vector<std::string_view> chunk_views(std::string_view text, uint64_t chunk_size,
                                          uint64_t chunk_overlap) {
  auto lines = split_lines(text);
  if (!lines.empty()) {
    size_t json_lines = static_cast<size_t>(std::count_if(lines.begin(), lines.end(), json_like));
    if (json_lines > 0 &&
        static_cast<float>(json_lines) / static_cast<float>(lines.size()) > 0.5f) {
      std::vector<std::string_view> chunks;
      chunks.reserve(json_lines);
      for (auto line : lines) {
        if (json_like(line)) chunks.push_back(line);
      }
      return chunks;
    }
  }

  const uint64_t window = std::max(chunk_size, kMinChunkWindow);
  if (text.size() <= window) return {text};
  // window < text.size() from here, so start + window cannot overflow.
  const size_t overlap = static_cast<size_t>(std::min(window / 2, chunk_overlap));
  std::vector<std::string_view> chunks;
  size_t start = 0;
  for (;;) {
    size_t edge = std::min<size_t>(start + window, text.size());
    size_t end = back_to_char_start(text, edge);
    // Only ill-formed text (a long run of continuation bytes) gets here;
    // cut at the byte edge rather than loop.
    if (end <= start) end = edge;
    chunks.push_back(text.substr(start, end - start));
    if (start + window >= text.size()) break;
    size_t next = back_to_char_start(text, end - std::min(end - start, overlap));
    start = next > start ? next : end;
  }
  return chunks;
}

std::vector<std::string> chunk_text(std::string_view text, uint64_t chunk_size,
                                    uint64_t chunk_overlap) {
  auto views = chunk_views(text, chunk_size, chunk_overlap);
  return std::vector<std::string>(views.begin(), views.end());
}

}  // namespace rag
