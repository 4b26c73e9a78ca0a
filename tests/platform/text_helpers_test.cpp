/*
 * Checks status lines, Unicode trimming, lower-casing and UTF-8 validation, and UTC time
 * formatting against fixed expected values. The tests share no state. The larger ones loop over a
 * table of named cases, and SCOPED_TRACE puts the case's name into a failure message, since the
 * loop runs on after an EXPECT fails.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/rfc3339.h"
#include "platform/status_phrases.h"
#include "platform/unicode.h"

namespace platform {
namespace {

TEST(StatusText, StandardPhraseOrUnknown) {
  struct Case {
    std::string name;
    long code;
    std::string want;
  };
  // A code without a phrase still yields its number and a placeholder; 418 is treated like the
  // unassigned 599.
  std::vector<Case> cases = {
      {"unauthorized", 401, "401 Unauthorized"}, {"not found", 404, "404 Not Found"},
      {"gone", 410, "410 Gone"},                 {"no content", 204, "204 No Content"},
      {"teapot is unused", 418, "418 <unknown status code>"},
      {"unassigned", 599, "599 <unknown status code>"},
      {"server error", 500, "500 Internal Server Error"},
      {"too many", 429, "429 Too Many Requests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status_text(c.code), c.want);
  }
}

TEST(Unicode, TrimUsesWhiteSpaceProperty) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  // A \x escape absorbs every hex digit after it, so the content letter here is x: an a to f would
  // become part of the byte.
  std::vector<Case> cases = {
      {"ascii", " \t\n\v\f\r x \r\n", "x"},
      {"next line and nbsp", "\xC2\x85\xC2\xA0x\xC2\xA0", "x"},
      {"ogham, en quad, hair space", "\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A", "x"},
      {"line/paragraph separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
      {"narrow nbsp, math space, ideographic", "\xE2\x80\xAF\xE2\x81\x9Fx\xE3\x80\x80", "x"},
      {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"inner space kept", "  a b  ", "a b"},
      {"all blank", " \xE3\x80\x80 ", ""},
      {"empty", "", ""},
      {"ill-formed byte is content", " \xFF ", "\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::string(unicode::trim(c.in)), c.want);
    // Blank means that trim leaves nothing, so the empty string is blank and a stray 0xFF is not.
    EXPECT_EQ(unicode::is_blank(c.in), c.want.empty());
  }
}

TEST(Unicode, LowerCaseAndProperties) {
  EXPECT_EQ(unicode::to_lower("HeLLo ÄÖÜ"), "hello äöü");
  EXPECT_EQ(unicode::to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  // Two bytes become three: lower-casing can lengthen a text.
  EXPECT_EQ(unicode::to_lower("İ"), "i\xCC\x87");  // full mapping, not Turkish
  EXPECT_TRUE(unicode::is_alphabetic(U'é'));
  EXPECT_TRUE(unicode::is_alphabetic(U'字'));
  EXPECT_FALSE(unicode::is_alphabetic(U'7'));
  EXPECT_TRUE(unicode::is_uppercase(U'Ω'));
  EXPECT_FALSE(unicode::is_uppercase(U'ω'));
  EXPECT_TRUE(unicode::is_white_space(U'\u3000'));
}

TEST(Unicode, ValidUtf8) {
  EXPECT_TRUE(unicode::is_valid_utf8("plain é 字 😀"));
  // The first three would decode to U+002F, U+D800 and U+110000.
  EXPECT_FALSE(unicode::is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(unicode::is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(unicode::is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(unicode::is_valid_utf8("\xE2\x82"));          // truncated
}

TEST(Rfc3339, FractionOnlyWhenNeeded) {
  using namespace std::chrono;
  // 2026-03-01T09:05:07Z
  system_clock::time_point base{seconds(1772355907)};
  struct Case {
    std::string name;
    nanoseconds extra;
    std::string want;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 1,234,500 ns needs nine,
  // as six would drop the last 500 ns.
  std::vector<Case> cases = {
      {"whole second", 0ns, "2026-03-01T09:05:07+00:00"},
      {"milliseconds", 250ms, "2026-03-01T09:05:07.250+00:00"},
      {"microseconds", 1us, "2026-03-01T09:05:07.000001+00:00"},
      {"100 ns ticks", 1234500ns, "2026-03-01T09:05:07.001234500+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cast is needed where the clock is coarser than 1 ns; 100 ns ticks still hold each extra
    // exactly.
    EXPECT_EQ(rfc3339_utc(base + duration_cast<system_clock::duration>(c.extra)), c.want);
  }
  EXPECT_EQ(rfc3339_utc(system_clock::time_point{}), "1970-01-01T00:00:00+00:00");
}

}  // namespace
}  // namespace platform
