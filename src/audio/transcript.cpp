#include "audio/transcript.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "audio/owned_file.h"
#include "platform/folders.h"
#include "platform/unicode.h"

namespace audio {
namespace {

// Orders every rewrite and truncation of the debug file; taken before a
// transcript cell's lock.
std::mutex& debug_file_mutex() {
  static std::mutex m;
  return m;
}

// The words of `text`: maximal runs of non-White_Space characters.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const size_t here = pos;
    const char32_t c = platform::unicode::next_code_point(text, pos);
    if (platform::unicode::is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::filesystem::path debug_folder(const std::filesystem::path& documents) {
  return documents / "halvix";
}

// append_transcript with the cell's lock held.
void append_locked(TranscriptCell& cell, std::string_view text, std::string_view tag) {
  std::string& t = cell.text;
  t += '[';
  t += tag;
  t += "] ";
  t += text;
  t += ' ';
  const std::vector<std::string_view> words = split_words(t);
  if (words.size() <= kTranscriptWordCap) return;
  std::string kept;
  kept.reserve(t.size());
  for (size_t i = words.size() - kTranscriptWordCap; i < words.size(); ++i) {
    kept += words[i];
    kept += ' ';
  }
  t = std::move(kept);
}

}  // namespace

void append_transcript(TranscriptCell& cell, std::string_view text, std::string_view tag) {
  std::lock_guard<std::mutex> lock(cell.mutex);
  append_locked(cell, text, tag);
}

bool append_transcript_captured_at(TranscriptCell& cell, std::string_view text,
                                   std::string_view tag,
                                   std::chrono::steady_clock::time_point captured) {
  std::lock_guard<std::mutex> lock(cell.mutex);
  if (captured < cell.cleared) return false;
  append_locked(cell, text, tag);
  return true;
}

void clear_transcript_text(TranscriptCell& cell) {
  std::lock_guard<std::mutex> lock(cell.mutex);
  cell.text.clear();
  cell.cleared = std::chrono::steady_clock::now();
}

Result<std::filesystem::path> transcript_debug_path() {
  auto documents = platform::folders::documents();
  if (!documents.ok()) return platform::err("Could not find Documents directory");
  const std::filesystem::path folder = debug_folder(*documents);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return platform::err("Failed to create halvix directory: " + ec.message());
  return folder / "transcript_debug.txt";
}

std::string transcript_debug_content(const std::string& text, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return std::string("=== Transcript Debug - ") + stamp + " ===\n" + text + "\n\n";
}

void write_transcript_debug_file(TranscriptCell& cell) {
  std::lock_guard<std::mutex> file_lock(debug_file_mutex());
  std::string copy;
  {
    std::lock_guard<std::mutex> lock(cell.mutex);
    copy = cell.text;
  }
  if (platform::unicode::is_blank(copy)) return;
  auto documents = platform::folders::documents();
  if (!documents.ok()) return;
  const std::filesystem::path folder = debug_folder(*documents);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a failure shows in the write
  (void)write_owned_file(folder / "transcript_debug.txt",
                         transcript_debug_content(copy, std::time(nullptr)));
}

Result<void> clear_transcript_and_debug_file(TranscriptCell* cell) {
  std::lock_guard<std::mutex> file_lock(debug_file_mutex());
  if (cell != nullptr) clear_transcript_text(*cell);
  TRY_ASSIGN(const std::filesystem::path path, transcript_debug_path());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return platform::ok();
  return write_owned_file(path, "");
}

}  // namespace audio
