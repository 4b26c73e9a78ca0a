/*
 * Checks how chunk_text splits a text, either into overlapping byte windows or, when most lines
 * look like JSON objects, into one chunk per such line. Two tables pin exact results for each mode
 * and the borders between them. A randomized test then checks what must hold for any window-mode
 * text: chunks are valid UTF-8, no longer than the window, and leave no gap from the first byte to
 * the last.
 */
#include "rag/chunking.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/unicode.h"

namespace rag {
namespace {

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(ChunkText, CutsWindowsAndJsonLines) {
  using Ranges = std::vector<std::pair<size_t, size_t>>;
  const std::string euro = "\xe2\x82\xac";  // 3 bytes
  const std::string e_acute = "\xc3\xa9";   // 2 bytes
  // Byte 2,000 inside a 2-byte character, and the next start inside a 3-byte one.
  const std::string edges = repeat("a", 1698) + euro + repeat("a", 298) + e_acute + repeat("b", 500);
  struct Case {
    const char* name;
    std::string text;
    uint64_t size = 2000;
    uint64_t overlap = 300;
    Ranges expected;
  };
  // Pairs are byte offsets, end exclusive. A size under 300 is raised to 300 and the overlap is
  // capped at half the window, so 100 and 300 act as 300 and 150: the second chunk starts at 150.
  // In the edges row, byte 2,000 splits the character at 1999, so the cut moves back there; the
  // next start falls inside the one at 1698 and moves back too.
  const std::vector<Case> cases = {
      {"empty text gives one empty chunk", "", 2000, 300, {{0, 0}}},
      {"one letter", "a", 2000, 300, {{0, 1}}},
      {"exactly one window", repeat("x", 2000), 2000, 300, {{0, 2000}}},
      {"one byte over", repeat("x", 2001), 2000, 300, {{0, 2000}, {1700, 2001}}},
      {"5,000 bytes", repeat("x", 5000), 2000, 300, {{0, 2000}, {1700, 3700}, {3400, 5000}}},
      {"small size uses a 300-byte window", repeat("x", 400), 100, 300, {{0, 300}, {150, 400}}},
      {"300 is not raised", repeat("x", 301), 300, 0, {{0, 300}, {300, 301}}},
      {"edges move back to character starts", edges, 2000, 300, {{0, 1999}, {1698, 2501}}},
      {"huge size keeps the text whole", repeat("x", 5000), UINT64_MAX, UINT64_MAX, {{0, 5000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = chunk_text(c.text, c.size, c.overlap);
    // Must stop here on a mismatch, as the loop indexes the expected ranges by chunk number.
    ASSERT_EQ(chunks.size(), c.expected.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      auto [b, e] = c.expected[i];
      EXPECT_EQ(chunks[i], c.text.substr(b, e - b)) << "chunk " << i;
    }
  }
}

TEST(ChunkText, MostlyJsonLinesGiveOneChunkPerJsonLine) {
  using Chunks = std::vector<std::string>;
  std::string six_of_ten, five_of_ten;
  for (int i = 0; i < 10; ++i) {
    six_of_ten += i < 6 ? "  {\"n\": " + std::to_string(i) + "}\n" : "prose line\n";
    five_of_ten += i < 5 ? "{\"n\": " + std::to_string(i) + "}\n" : "prose line\n";
  }
  struct Case {
    const char* name;
    std::string text;
    Chunks expected;
  };
  // JSON lines must be more than half: five of ten is not enough. A final newline starts no
  // further line, so the CRLF row counts two of three, while the extra newline in the
  // empty-last-line row makes it two of four. In JSON mode the other lines are dropped. The
  // 3,002-byte lines count although they would not parse.
  const std::vector<Case> cases = {
      {"six of ten, leading spaces kept", six_of_ten,
       {"  {\"n\": 0}", "  {\"n\": 1}", "  {\"n\": 2}", "  {\"n\": 3}", "  {\"n\": 4}", "  {\"n\": 5}"}},
      {"five of ten is window mode", five_of_ten, {five_of_ten}},
      {"CRLF line ends are dropped", "{\"a\":1}\r\n{\"b\":2}\r\nprose\r\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"a last line keeps its lone CR", "{\"a\":1}\nprose\n{\"b\":2}\r", {"{\"a\":1}", "{\"b\":2}\r"}},
      {"an empty last line counts", "{}\n{}\nprose\n\n", {"{}\n{}\nprose\n\n"}},
      {"Unicode white space trimmed for the test", "\xe3\x80\x80{}\xc2\xa0\n{}\nx",
       {"\xe3\x80\x80{}\xc2\xa0", "{}"}},
      {"long JSON lines are not cut", repeat("{" + repeat("x", 3000) + "}\n", 2),
       {"{" + repeat("x", 3000) + "}", "{" + repeat("x", 3000) + "}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunk_text(c.text, 2000, 300), c.expected);
  }
}

TEST(ChunkText, RandomTextIsCoveredByValidBoundedChunks) {
  std::mt19937 rng(12345);
  // Characters of one to four bytes, so cuts often land inside one. There is no brace, so no line
  // can look like JSON and window mode is certain.
  const std::vector<std::string> alphabet = {"a", "Z", " ", "\n", "\xc3\xa9", "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80", "\xd0\x96", "7"};
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::string text;
    size_t n = std::uniform_int_distribution<size_t>(0, 4000)(rng);
    for (size_t i = 0; i < n; ++i) text += alphabet[rng() % alphabet.size()];
    uint64_t size = std::uniform_int_distribution<uint64_t>(0, 2500)(rng);
    uint64_t overlap = std::uniform_int_distribution<uint64_t>(0, 2000)(rng);
    // The same limits chunk_text applies to its arguments, needed for the bounds below.
    const uint64_t window = std::max<uint64_t>(size, 300);
    const uint64_t max_overlap = std::min(window / 2, overlap);

    auto chunks = chunk_text(text, size, overlap);
    ASSERT_FALSE(chunks.empty());
    // Find each chunk's start: the first at 0, the last as the text's tail,
    // each other within the overlap (plus up to 3 bytes moved back) of the
    // previous chunk's end.
    size_t prev_begin = 0, prev_end = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
      const std::string& c = chunks[i];
      EXPECT_TRUE(platform::unicode::is_valid_utf8(c)) << "chunk " << i;
      EXPECT_LE(c.size(), window);
      size_t begin = std::string::npos;
      if (i == 0) {
        if (text.compare(0, c.size(), c) == 0) begin = 0;
      } else {
        // The first term keeps the start past the previous chunk's start, so each chunk must
        // advance. After a chunk of 0 to 1999 with overlap 300, low is 1999 - 303 = 1696, which
        // admits a start moved back to 1698.
        size_t low = prev_end - std::min<size_t>(prev_end - prev_begin - 1, max_overlap + 3);
        if (i + 1 == chunks.size()) {
          // The last chunk is tried only as the tail: in repetitive text an earlier match could
          // end short of the text's end.
          size_t tail = text.size() - std::min(text.size(), c.size());
          if (tail >= low && tail <= prev_end && text.compare(tail, c.size(), c) == 0) begin = tail;
        } else {
          // A start equal to prev_end is allowed, as with no overlap; a later one would leave a
          // gap.
          for (size_t s = low; s <= prev_end && begin == std::string::npos; ++s) {
            if (text.compare(s, c.size(), c) == 0) begin = s;
          }
        }
      }
      // Fatal, because the next chunk's search range is computed from this position.
      ASSERT_NE(begin, std::string::npos) << "chunk " << i << " is not in place";
      prev_begin = begin;
      prev_end = begin + c.size();
    }
    EXPECT_EQ(prev_end, text.size());
  }
}

}  // namespace
}  // namespace rag
