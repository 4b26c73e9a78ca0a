#include "audio/transcript.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/test_home.h"
#include "support/file_bytes.h"

namespace audio {
namespace {

using testsupport::read_file;

std::filesystem::path debug_file() { return testenv::documents() / "halvix" / "transcript_debug.txt"; }

class TranscriptTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::remove_all(testenv::documents()); }
  TranscriptCell cell;
};

TEST_F(TranscriptTest, AppendsTaggedSegments) {
  append_transcript(cell, "hello", "MIC");
  EXPECT_EQ(cell.text, "[MIC] hello ");
  append_transcript(cell, "yes", "SYSTEM");
  EXPECT_EQ(cell.text, "[MIC] hello [SYSTEM] yes ");
}

// Builds a text of `words` words with irregular white space, multi-byte
// words and non-ASCII white space among the separators.
std::string irregular_words(size_t words) {
  const char* separators[] = {" ", "\n", "  ", "\u00A0", "\u3000", "\t"};
  const char* samples[] = {"señor", "日本語", "x", "🙂"};
  std::string text;
  for (size_t i = 0; i < words; ++i) {
    text += samples[i % 4];
    text += separators[i % 6];
  }
  return text;
}

TEST_F(TranscriptTest, WordCapCountsUnicodeWhiteSpace) {
  // The appended segment adds two words: its tag and its one-word text.
  cell.text = irregular_words(kTranscriptWordCap - 2);
  const std::string before = cell.text;
  append_transcript(cell, "último", "MIC");
  EXPECT_EQ(cell.text, before + "[MIC] último ") << "at the cap the text stays as appended";

  append_transcript(cell, "más", "SYSTEM");
  // Two words over: the first two words go and everything is single-spaced.
  EXPECT_EQ(cell.text.rfind("x 🙂 señor 日本語 x", 0), 0u);
  EXPECT_EQ(cell.text.substr(cell.text.size() - 28), "[MIC] último [SYSTEM] más ");
  EXPECT_EQ(cell.text.find('\n'), std::string::npos);
  EXPECT_EQ(cell.text.find("\u00A0"), std::string::npos);
  EXPECT_EQ(cell.text.find("  "), std::string::npos);
  size_t spaces = 0;
  for (char c : cell.text) spaces += c == ' ';
  EXPECT_EQ(spaces, kTranscriptWordCap);
}

TEST_F(TranscriptTest, DebugFileContentAndMode) {
  append_transcript(cell, "hello", "MIC");
  ASSERT_TRUE(write_transcript_debug_file(cell).ok());
  const std::string content = read_file(debug_file());
  const std::regex shape(
      "=== Transcript Debug - \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ===\n\\[MIC\\] hello \n\n");
  EXPECT_TRUE(std::regex_match(content, shape)) << content;
  struct stat st {};
  ASSERT_EQ(::stat(debug_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TranscriptDebugContent, LocalTimeWithZeroPaddedTwentyFourHourFields) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 1;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  t.tm_isdst = -1;
  EXPECT_EQ(transcript_debug_content("[MIC] hi ", std::mktime(&t)),
            "=== Transcript Debug - 2026-03-01 14:05:09 ===\n[MIC] hi \n\n");
}

TEST_F(TranscriptTest, BlankTranscriptLeavesTheDebugFileAlone) {
  cell.text = " \n\u3000 ";
  EXPECT_TRUE(write_transcript_debug_file(cell).ok());
  EXPECT_FALSE(std::filesystem::exists(debug_file()));
}

// A write that fails says which file and why (a full disk is tried in the
// end-to-end tests): here a folder stands where the file goes.
TEST_F(TranscriptTest, AFailedDebugWriteNamesTheFileAndTheCause) {
  append_transcript(cell, "hello", "MIC");
  std::filesystem::create_directories(debug_file() / "in the way");
  auto failed = write_transcript_debug_file(cell);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), debug_file().string() + ": " + std::strerror(EISDIR));
}

TEST_F(TranscriptTest, ClearWithoutDebugFileCreatesOnlyTheFolder) {
  cell.text = "[MIC] hello ";
  ASSERT_TRUE(clear_transcript_and_debug_file(&cell).ok());
  EXPECT_EQ(cell.text, "");
  EXPECT_TRUE(std::filesystem::is_directory(debug_file().parent_path()));
  EXPECT_FALSE(std::filesystem::exists(debug_file()));
}

TEST_F(TranscriptTest, ClearEmptiesAnExistingDebugFileWithOrWithoutATranscript) {
  for (TranscriptCell* target : {&cell, static_cast<TranscriptCell*>(nullptr)}) {
    SCOPED_TRACE(target ? "with a recorder" : "without a recorder");
    append_transcript(cell, "hello", "MIC");
    ASSERT_TRUE(write_transcript_debug_file(cell).ok());
    ASSERT_FALSE(read_file(debug_file()).empty());
    ASSERT_TRUE(clear_transcript_and_debug_file(target).ok());
    EXPECT_TRUE(std::filesystem::exists(debug_file()));
    EXPECT_EQ(std::filesystem::file_size(debug_file()), 0u);
    cell.text.clear();
  }
}

TEST_F(TranscriptTest, ClearReportsAFolderThatCannotBeCreated) {
  std::filesystem::create_directories(testenv::documents());
  std::ofstream(testenv::documents() / "halvix") << "a file in the way";
  auto cleared = clear_transcript_and_debug_file(&cell);
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().rfind("Failed to create halvix directory: ", 0), 0u) << cleared.error();
}

TEST_F(TranscriptTest, ConcurrentRewritesAndAClearEndEmpty) {
  // Whatever the interleaving, a rewrite never lands after the clear.
  append_transcript(cell, "hello", "MIC");
  ASSERT_TRUE(write_transcript_debug_file(cell).ok());
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      for (int j = 0; j < 50; ++j) (void)write_transcript_debug_file(cell);
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(clear_transcript_and_debug_file(&cell).ok());
  for (auto& w : writers) w.join();
  EXPECT_EQ(std::filesystem::file_size(debug_file()), 0u);
}

// A Stop's transcript keeps what the transcript held when it was taken and
// takes the blocks of the recordings it covers, by the clear it saw; a later
// clear, a later recording and its holder letting go leave it as it is.
TEST_F(TranscriptTest, AStopTranscriptTakesOnlyItsRecordingsBlocks) {
  using Clock = std::chrono::steady_clock;
  const auto shared = std::make_shared<TranscriptCell>();
  TranscriptCell& cell = *shared;
  const Clock::time_point before_clear = Clock::now();
  append_transcript(cell, "gone", "MIC");
  clear_transcript_text(cell);  // before the Stop
  const Clock::time_point before_stop = Clock::now();
  append_transcript(cell, "earlier", "MIC");
  std::shared_ptr<StopTranscript> stop = open_stop_transcript(shared);
  clear_transcript_text(cell);  // after the Stop
  limit_stop_transcript(cell, *stop, 2);
  EXPECT_EQ(unwanted_before(cell, 2), stop->cleared) << "its own blocks are still wanted";
  EXPECT_EQ(unwanted_before(cell, 3), cell.cleared);

  struct Block {
    const char* text;
    RecordingId recording;
    Clock::time_point captured;
    bool in_transcript;
  };
  const Block blocks[] = {
      {"cleared before the Stop", 2, before_clear, false},
      {"drained", 1, before_stop, false},
      {"stopped", 2, before_stop, false},
      {"next", 3, Clock::now(), true},
  };
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.text);
    EXPECT_EQ(append_transcript_captured_at(cell, b.text, "MIC", b.captured, b.recording),
              b.in_transcript);
  }
  EXPECT_EQ(stop->text, "[MIC] earlier [MIC] drained [MIC] stopped ");
  EXPECT_EQ(cell.text, "[MIC] next ");

  stop.reset();
  EXPECT_TRUE(cell.stops.empty()) << "a Stop transcript let go is forgotten";
  append_transcript_captured_at(cell, "after", "MIC", Clock::now(), 1);
  EXPECT_EQ(cell.text, "[MIC] next [MIC] after ");
}

// Stops that end nothing come and go with no block between them (a flood of
// them after one recording): each one's entry goes with its last holder; one
// held after its cell has gone is still whole.
TEST(StopTranscriptEntries, EndWithTheirLastHolder) {
  auto cell = std::make_shared<TranscriptCell>();
  append_transcript(*cell, "said once", "MIC");
  for (int i = 0; i < 1000; ++i) {
    std::shared_ptr<StopTranscript> asked = open_stop_transcript(cell);
    std::shared_ptr<StopTranscript> handed = asked;
    asked.reset();
    ASSERT_EQ(cell->stops.size(), 1u);
  }
  EXPECT_TRUE(cell->stops.empty());
  std::shared_ptr<StopTranscript> kept = open_stop_transcript(cell);
  cell.reset();
  EXPECT_EQ(kept->text, "[MIC] said once ");
}

}  // namespace
}  // namespace audio
