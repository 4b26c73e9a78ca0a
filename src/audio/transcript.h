// The running transcript and its debug copy in the user's Documents folder
// (halvix/transcript_debug.txt). The text lives in a TranscriptCell; these
// functions take its lock only for the copy, the clear or the append.
//
// Debug-file writes and the clear's truncation are ordered by one process-wide
// lock, taken before the cell's lock, so a stale copy never lands last.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "audio/recorder_cells.h"
#include "platform/result.h"

namespace audio {

using platform::Result;

inline constexpr size_t kTranscriptWordCap = 93500;

// Appends "[tag] text " and keeps at most the last kTranscriptWordCap words
// (split on Unicode White_Space; the kept words are then joined by single
// spaces with one trailing space).
void append_transcript(TranscriptCell& cell, std::string_view text, std::string_view tag);

// append_transcript, unless the transcript was cleared after `captured` (the
// capture time of the block's first audio): a clear wins over a block still
// in the works. The block of `recording` also goes to every Stop transcript
// still held that covers it, by the clear that Stop saw. True when the
// transcript itself took it.
bool append_transcript_captured_at(TranscriptCell& cell, std::string_view text,
                                   std::string_view tag,
                                   std::chrono::steady_clock::time_point captured,
                                   RecordingId recording);

// Audio of `recording` captured before this time goes nowhere: neither the
// transcript nor a Stop transcript that covers it takes it.
std::chrono::steady_clock::time_point unwanted_before(TranscriptCell& cell,
                                                      RecordingId recording);

// A Stop transcript holding the transcript as it is now, then fed with the
// blocks transcribed until the last copy of the result goes, which also
// ends its entry in the cell (so not while holding the cell's lock).
std::shared_ptr<StopTranscript> open_stop_transcript(const std::shared_ptr<TranscriptCell>& cell);
// From now on `stop` takes only the blocks of `through` and the recordings
// before it.
void limit_stop_transcript(TranscriptCell& cell, StopTranscript& stop, RecordingId through);

// Empties the text and records the clear's time.
void clear_transcript_text(TranscriptCell& cell);

// The debug file's path, after creating its folder when missing.
// Errors: "Could not find Documents directory",
// "Failed to create halvix directory: <cause>".
Result<std::filesystem::path> transcript_debug_path();

// Rewrites the debug file (mode 0600) from the transcript when it holds more
// than white space. On failure the earlier file stays, and the error names
// the file and the cause ("<path>: No space left on device").
Result<void> write_transcript_debug_file(TranscriptCell& cell);

// Empties `cell` (when given, as clear_transcript_text) and then truncates an existing debug file to
// length 0; the error is the path's error or the file system's text.
Result<void> clear_transcript_and_debug_file(TranscriptCell* cell);

// The debug file's whole content for `text` at the local time `when`.
std::string transcript_debug_content(const std::string& text, std::time_t when);

}  // namespace audio
