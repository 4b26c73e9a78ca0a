/*
 * Keeps a word-capped transcript in a shared cell, feeds each block also to the Stop transcripts
 * registered there, and mirrors the text to a debug file. A block carries its capture time, which
 * is compared with the last clear seen by the cell and by each Stop, so the same block can be
 * refused by one and taken by another. Locks nest in one order: the debug-file mutex, then the
 * cell's, then a Stop transcript's.
 */
#include "audio/transcript.h"

#include <algorithm>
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
  // The views point into `text`, so they are valid only while it stays unmodified. A `start` of
  // npos means the scan is between words.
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

// Appends "[tag] text " to `t` and keeps its last kTranscriptWordCap words.
void append_capped(std::string& t, std::string_view text, std::string_view tag) {
  t += '[';
  t += tag;
  t += "] ";
  t += text;
  t += ' ';
  // The tag counts as a word too. Up to the cap the text keeps its original spacing; only a trim
  // rejoins it with single spaces.
  const std::vector<std::string_view> words = split_words(t);
  if (words.size() <= kTranscriptWordCap) return;
  std::string kept;
  kept.reserve(t.size());
  // With 93502 words the loop starts at index 2, so the two oldest go. The result is built apart
  // because the views still refer to `t`.
  for (size_t i = words.size() - kTranscriptWordCap; i < words.size(); ++i) {
    kept += words[i];
    kept += ' ';
  }
  t = std::move(kept);
}

// The Stop transcripts still held that cover `recording`. The cell's lock
// is held, so none of them can be freed meanwhile.
std::vector<StopTranscript*> stops_covering(TranscriptCell& cell, RecordingId recording) {
  std::vector<StopTranscript*> held;
  for (StopTranscript* stop : cell.stops) {
    // The bound is inclusive: a `through` of 5 covers recordings 5 and earlier, not 6.
    if (stop->through >= recording) held.push_back(stop);
  }
  return held;
}

}  // namespace

void append_transcript(TranscriptCell& cell, std::string_view text, std::string_view tag) {
  std::lock_guard<std::mutex> lock(cell.mutex);
  append_capped(cell.text, text, tag);
}

bool append_transcript_captured_at(TranscriptCell& cell, std::string_view text,
                                   std::string_view tag,
                                   std::chrono::steady_clock::time_point captured,
                                   RecordingId recording) {
  std::lock_guard<std::mutex> lock(cell.mutex);
  for (StopTranscript* stop : stops_covering(cell, recording)) {
    // Each Stop is judged by the clear it saw when opened, so one opened before a later clear
    // still gets blocks that the cell refuses below.
    if (captured < stop->cleared) continue;
    std::lock_guard<std::mutex> stop_lock(stop->mutex);
    append_capped(stop->text, text, tag);
  }
  // False speaks for the cell alone; Stop transcripts may have taken the block already. Audio
  // captured exactly at the clear is kept.
  if (captured < cell.cleared) return false;
  append_capped(cell.text, text, tag);
  return true;
}

std::chrono::steady_clock::time_point unwanted_before(TranscriptCell& cell,
                                                      RecordingId recording) {
  std::lock_guard<std::mutex> lock(cell.mutex);
  std::chrono::steady_clock::time_point before = cell.cleared;
  // A Stop's clear is never later than the cell's: clears only move on.
  for (StopTranscript* stop : stops_covering(cell, recording)) {
    // The earliest clear decides: with the cell cleared at 20 s and a covering Stop at 10 s, audio
    // from 15 s is still wanted by that Stop.
    before = std::min(before, stop->cleared);
  }
  return before;
}

// Its entry goes with its last holder, however many Stops come and go
// without a block appended between them.
StopTranscript::~StopTranscript() {
  // When the cell is already gone there is no list to leave. The guard sits inside the `if`, so
  // the mutex is released before `held` lets go of the cell.
  if (std::shared_ptr<TranscriptCell> held = cell.lock()) {
    std::lock_guard<std::mutex> lock(held->mutex);
    std::erase(held->stops, this);
  }
}

std::shared_ptr<StopTranscript> open_stop_transcript(const std::shared_ptr<TranscriptCell>& cell) {
  // Made before the lock is taken, so if the registration throws, the lock is released before the
  // destructor asks for it.
  auto stop = std::make_shared<StopTranscript>(cell);
  std::lock_guard<std::mutex> lock(cell->mutex);
  // Snapshot and registration share one lock, so a block is either in the copied text or delivered
  // later, never missed or doubled.
  stop->cleared = cell->cleared;
  stop->text = cell->text;
  cell->stops.push_back(stop.get());
  return stop;
}

void limit_stop_transcript(TranscriptCell& cell, StopTranscript& stop, RecordingId through) {
  std::lock_guard<std::mutex> lock(cell.mutex);
  stop.through = through;
}

void clear_transcript_text(TranscriptCell& cell) {
  std::lock_guard<std::mutex> lock(cell.mutex);
  cell.text.clear();
  // Stamped under the same lock as the emptying, so an append sees both or neither. Open Stop
  // transcripts keep their own text and clear time.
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

Result<void> write_transcript_debug_file(TranscriptCell& cell) {
  // Held from the copy to the end of the write; otherwise an older copy could overwrite a newer
  // one or refill a file just truncated.
  std::lock_guard<std::mutex> file_lock(debug_file_mutex());
  std::string copy;
  {
    std::lock_guard<std::mutex> lock(cell.mutex);
    // Copying lets the cell's lock go before the disk work, so appends need not wait for the file.
    copy = cell.text;
  }
  if (platform::unicode::is_blank(copy)) return platform::ok();
  auto documents = platform::folders::documents();
  if (!documents.ok()) return platform::err("Could not find Documents directory");
  const std::filesystem::path folder = debug_folder(*documents);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);  // a failure shows in the write
  const std::filesystem::path path = folder / "transcript_debug.txt";
  auto written = write_owned_file(path, transcript_debug_content(copy, std::time(nullptr)));
  if (!written.ok()) return platform::err(path.string() + ": " + written.error());
  return platform::ok();
}

Result<void> clear_transcript_and_debug_file(TranscriptCell* cell) {
  std::lock_guard<std::mutex> file_lock(debug_file_mutex());
  // The text goes first, so it is emptied even when the path lookup below fails. With a null cell
  // only the file is truncated.
  if (cell != nullptr) clear_transcript_text(*cell);
  TRY_ASSIGN(const std::filesystem::path path, transcript_debug_path());
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return platform::ok();
  return write_owned_file(path, "");
}

}  // namespace audio
