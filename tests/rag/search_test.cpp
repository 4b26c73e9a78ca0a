#include "rag/search.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "rag/four_grams.h"
#include "rag/search_index.h"
#include "rag_fixture.h"
#include "reference_search.h"
#include "rag/unicode_text.h"
#include "support/resident_memory.h"

namespace rag {
namespace {

using Texts = std::vector<std::string>;

TEST(PlanQuery, BuildsTermsEnhancedQueryAndKeywords) {
  struct Case {
    const char* name;
    std::string query;
    Texts terms;
    std::string enhanced;
    Texts first_keywords;  // at most the first 5
  };
  const std::vector<Case> cases = {
      {"worked example", "What is John Smith's phone number?", {"What", "John Smith's", "phone"},
       "What John Smith's phone telephone mobile cell What is John Smith's phone telephone mobile "
       "cell number digit contact?",
       {"What", "John", "Smith's", "phone", "telephone"}},
      {"empty query", "", {}, "", {}},
      {"lower-case words only", "where is the meeting", {}, "where is the meeting",
       {"where", "the", "meeting"}},
      {"capitalised words become terms", "where IS the MEETING!", {"IS", "MEETING"},
       "IS MEETING where IS the MEETING!", {"MEETING", "where", "the", "MEETING!"}},
      {"short words only", "a to be", {}, "a to be", {}},
      {"multi-byte words", "Ünïcode Ärger über Straße",
       {"Ünïcode Ärger", "Straße"},
       "Ünïcode Ärger Straße Ünïcode Ärger "
       "über Straße",
       {"Ünïcode", "Ärger", "Straße", "Ünïcode",
        "Ärger"}},
      {"one two-byte capital is a term", "É x", {"É"}, "É É x", {}},
      {"no terms: lower-cased, final sigma included", "xÇÀ yΣΑΣ", {},
       "xçà yσας",
       {"xçà", "yσας"}},
      {"transcript with source tags", "[MIC] hello there [SYSTEM] What is the number",
       {"MIC", "SYSTEM What", "phone"},
       "MIC SYSTEM What phone telephone mobile cell [MIC] hello there [SYSTEM] What is the number "
       "digit contact",
       {"MIC", "SYSTEM", "What", "phone", "telephone"}},
      {"ten-digit phone", "Call 555-123-4567 now", {"5551234567", "1234567", "Call"},
       "5551234567 1234567 Call Call 555-123-4567 now",
       {"5551234567", "1234567", "Call", "Call", "555-123-4567"}},
      {"plus and digits anywhere", "+1 (555) 123 45 67", {"+15551234567", "1234567"},
       "+15551234567 1234567 +1 (555) 123 45 67", {"+15551234567", "1234567", "(555)", "123"}},
      {"nine digits are no phone", "123456789", {}, "123456789", {"123456789"}},
      {"sixteen digits are no phone", "1234567890123456", {}, "1234567890123456",
       {"1234567890123456"}},
      {"synonym inside a longer word", "the username", {}, "the username person individual",
       {"the", "username", "person", "individual"}},
      {"field words once each, table order", "job e-mail email address company phone",
       {"email", "phone", "address", "company", "title"},
       "email e-mail electronic mail phone telephone mobile cell address location street company "
       "business organization firm title job e-mail email e-mail electronic mail address location "
       "street company business organization firm phone telephone mobile cell",
       {"email", "e-mail", "electronic", "mail", "phone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryPlan plan = plan_query(c.query);
    EXPECT_EQ(plan.terms, c.terms);
    EXPECT_EQ(plan.enhanced, c.enhanced);
    Texts first(plan.keywords.begin(),
                plan.keywords.begin() + std::min<size_t>(plan.keywords.size(), 5));
    EXPECT_EQ(first, c.first_keywords);
  }
}

TEST(TextMatch, LooksUpEveryDistinctTrigramOfTheLiteralPieces) {
  struct Case {
    std::string keyword;
    std::optional<std::string> match;
  };
  const std::vector<Case> cases = {
      // The trigrams across the seam are the rare ones.
      {"andthe", R"("and" AND "ndt" AND "dth" AND "the")"},
      {"AndTHE", R"("and" AND "ndt" AND "dth" AND "the")"},
      {"ababab", R"("aba" AND "bab")"},
      {"café", R"("caf" AND "afé")"},
      {"ab%cde_fghi", R"("cde" AND "fgh" AND "ghi")"},
      {"a\"bc", R"("a""b" AND """bc")"},
      {std::string("abcd\0xyz", 8), R"("abc" AND "bcd")"},
      {"x_y", std::nullopt},
      {"ab%cd", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    EXPECT_EQ(search_index::text_match(c.keyword), c.match);
  }
  // 34 distinct trigrams: 32 of them, from the first to the last.
  auto match = search_index::text_match("abcdefghijklmnopqrstuvwxyz0123456789");
  ASSERT_TRUE(match.has_value());
  size_t terms = 1;
  for (size_t at = match->find(" AND "); at != std::string::npos; at = match->find(" AND ", at + 1)) ++terms;
  EXPECT_EQ(terms, 32u);
  EXPECT_EQ(match->substr(0, 5), R"("abc")");
  EXPECT_EQ(match->substr(match->size() - 5), R"("789")");
}

// The trigrams of a symbol text, as the index's tokenizer cuts it.
std::set<std::string> symbol_trigrams(const std::string& symbols) {
  std::set<std::string> out;
  for (size_t i = 0; i + 9 <= symbols.size(); i += 3) out.insert(symbols.substr(i, 9));
  return out;
}

TEST(FourGrams, ALikeMatchHoldsEveryPieceAndACommonSeamDoesNot) {
  struct Case {
    const char* name;
    std::string text;     // as lower() leaves it
    std::string keyword;  // a literal piece
    bool held;
  };
  const std::vector<Case> cases = {
      {"ASCII, case folded on the keyword", "say and then", "AND THEN", true},
      {"the seam of two common words", "and the then", "andthe", false},
      {"every piece of five, across the seam", "with eighthe them", "withthem", false},
      {"beside a lone lead byte", "\xC3" "abcd", "abcd", true},
      {"beside a stray continuation byte", "x\x80" "abcd\x80", "abcd", true},
      {"non-ASCII pairs", "ωmega café", "mega caf", true},
      {"non-ASCII, other letters", "ωmega café", "ωmegb", false},
      {"shorter than four characters", "abc", "abc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in_text = symbol_trigrams(four_grams::symbols(c.text));
    const auto pieces = four_grams::pieces(c.keyword);
    const bool held = std::all_of(pieces.begin(), pieces.end(),
                                  [&](const std::string& p) { return in_text.count(p) > 0; });
    EXPECT_EQ(held, c.held);
  }
  // A keyword of four characters or more goes to the quad index, shorter
  // pieces between wildcards to the trigram one.
  EXPECT_TRUE(search_index::quad_match("ab%cdef").has_value());
  EXPECT_FALSE(search_index::quad_match("abc%def").has_value());
  EXPECT_FALSE(search_index::quad_match("ab\xFF" "cd").has_value());
}

class SearchTest : public RagFixture {
 protected:
  void start(const std::string& config_json = "") {
    if (!config_json.empty()) write_store_file("config.json", config_json);
    init();
  }
  void add(const Texts& texts) {
    for (const auto& t : texts) {
      ASSERT_EQ(manager_->add_files_with_content({{{"name", "doc"}, {"content", t}}}), 1u);
    }
  }
  Texts search(const std::string& q) {
    auto r = manager_->search(q);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Texts{};
  }
};

TEST_F(SearchTest, FindsPhoneNumbersWhateverSeparatesTheDigits) {
  start();
  // The last holds every four-digit piece the lookup asks for, but apart.
  add({"Call Alice at (555) 123-4567 today", "nothing here", "Bob: 555.123.4567",
       "1234 only", "room 5551, code 1234, pin 4567"});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(search("ring 5551234567"),
            (Texts{"Call Alice at (555) 123-4567 today", "Bob: 555.123.4567"}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "RAG: Using KEYWORD search fallback\n");
  // Found by the phone scan and again by the keyword "Alice": once, in place;
  // the keyword "555" finds the last.
  EXPECT_EQ(search("Alice 555 123 4567"),
            (Texts{"Call Alice at (555) 123-4567 today", "Bob: 555.123.4567",
                   "room 5551, code 1234, pin 4567"}));
  EXPECT_TRUE(search("555123456").empty());
}

TEST_F(SearchTest, KeywordsFindAtMostFiveRowsEachForTheFirstFive) {
  start();
  Texts alphas;
  for (int i = 0; i < 7; ++i) alphas.push_back("alpha " + std::to_string(i));
  add(alphas);
  add({"bbb", "ccc", "ddd", "eee", "fff"});
  EXPECT_EQ(search("ALPHA"), Texts(alphas.begin(), alphas.begin() + 5));
  // "aaa" matches nothing; "fff" is the sixth keyword and is not searched.
  EXPECT_EQ(search("aaa bbb ccc ddd eee fff"), (Texts{"bbb", "ccc", "ddd", "eee"}));
  // The same keyword twice adds its rows once.
  EXPECT_EQ(search("bbb bbb"), Texts{"bbb"});
  EXPECT_TRUE(search("").empty());
  EXPECT_TRUE(search("no match at all").empty());
}

TEST_F(SearchTest, KeepsTheFirstTopKInTheOrderFound) {
  start(R"({"top_k": 3})");
  add({"one apple", "two apple", "three apple", "four apple", "pear"});
  EXPECT_EQ(search("apple pear"), (Texts{"one apple", "two apple", "three apple"}));
}

TEST_F(SearchTest, TopKZeroFindsNothing) {
  start(R"({"top_k": 0})");
  add({"apple"});
  EXPECT_TRUE(search("apple").empty());
}

TEST_F(SearchTest, RowsThatAreNotUtf8AreAnswersAndNulsEndTheKeywordAsLikeDoes) {
  start();
  add({"abc at the end: xabc", "abcdef in the middle"});
  // Rows another writer left: not UTF-8, and a NUL inside; then a Build
  // Index so the index knows them.
  exec("INSERT INTO chunks (doc_id, ord, text, sha256, digits) VALUES "
       "(1, 1, CAST(x'6d6565742063616628e9290a' AS TEXT), '', ''), "
       "(1, 2, CAST(x'6d65657420616263006465662e' AS TEXT), '', ''), "
       "(1, 3, 'meet 3', '', ''), (1, 4, 'meet 4', '', ''), (1, 5, 'meet 5', '', ''), "
       "(1, 6, 'meet 6', '', '')");
  ASSERT_TRUE(manager_->build_index().ok());
  const std::string bad = "meet caf(\xef\xbf\xbd)\n";  // 0xE9 replaced
  const std::string nul("meet abc\0def.", 13);
  struct Case {
    const char* name;
    std::string query;
    Texts found;
  };
  const std::vector<Case> cases = {
      {"indexed keyword: five rows, the bad one included", "meet",
       {bad, nul, "meet 3", "meet 4", "meet 5"}},
      {"wildcards only: the scan counts the same five", "m%%t",
       {bad, nul, "meet 3", "meet 4", "meet 5"}},
      {"underscores", "m__t", {bad, nul, "meet 3", "meet 4", "meet 5"}},
      // LIKE sees "%abc": texts that end in abc (a text ends at its NUL).
      {"NUL ends the pattern", std::string("abc\0def", 7), {"abc at the end: xabc", nul}},
      {"bad bytes are no match for a keyword", "caf\xc3\xa9", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search(c.query), c.found);
  }
}

TEST(ToValidUtf8, ReplacesEachIllFormedPartOnce) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<Case> cases = {
      {"valid, NUL included", std::string("caf\xc3\xa9\0x", 7), std::string("caf\xc3\xa9\0x", 7)},
      {"lone Latin-1 byte", "caf\xe9!", "caf" + fffd + "!"},
      {"truncated sequence is one part", "\xe6\x97x", fffd + "x"},
      {"overlong is two", "\xc0\xaf", fffd + fffd},
      {"surrogate is three", "\xed\xa0\x80", fffd + fffd + fffd},
      {"past U+10FFFF is four", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"stray continuation", "a\x80" "b", "a" + fffd + "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::to_valid_utf8(c.bytes), c.expected);
  }
}

// Peak resident memory since the last reset_peak(), in bytes.
size_t peak_bytes() {
  return static_cast<size_t>(std::max(0L, testsupport::status_kib("VmHWM"))) * 1024;
}
void reset_peak() {
  // Freed pages still resident would be reused unseen; give them back first.
  malloc_trim(0);
  testsupport::reset_peak_rss();
}

// This thread's CPU time: the search's own work, whatever else the machine
// runs (wall time on a shared, busy machine varied from 55 to 400 ms).
std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST_F(SearchTest, AKeywordLongerThanEveryChunkCostsNothingAndChangesNothing) {
  start();
  // The longest chunk: 1,000 characters in 2,000 bytes.
  const std::string accents = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "é";
    return s;
  }();
  add({"budget meeting", "a person of note", "individual", accents});
  std::string alphabet;
  while (alphabet.size() < (8u << 20)) alphabet += "abcdefghijklmnopqrstuvwxyz";
  std::string spaced;  // "é%é%...": the wildcards need no character
  for (int i = 0; i < 1000; ++i) spaced += "é%";
  struct Case {
    const char* name;
    std::string query;
    Texts expected;
  };
  const std::vector<Case> cases = {
      {"one 8 MB word", "budget " + alphabet, {"budget meeting"}},
      // The synonym key splits the word: "person" is searched, the long
      // pieces around it are not.
      {"a long word holding a synonym key",
       "budget " + std::string(3000, 'q') + "name" + std::string(3000, 'z'),
       {"budget meeting", "a person of note"}},
      {"as many characters as the longest chunk, in more bytes", accents, {accents}},
      {"wildcards count no character", spaced, {accents}},
      {"one character each, as long as the longest chunk", std::string(1000, '_'), {accents}},
      {"one character longer", std::string(1001, '_'), {}},
  };
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((store_ / "kb.sqlite").c_str(), &db), SQLITE_OK);
  ::testing::internal::CaptureStdout();
  std::vector<std::string> report;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Texts expected = reference_search(db, c.query, manager_->config().top_k);
    EXPECT_EQ(expected, c.expected);
    reset_peak();
    const size_t before = peak_bytes();
    const auto t0 = std::chrono::steady_clock::now();
    const auto cpu0 = thread_cpu_time();
    auto found = manager_->search(c.query);
    const auto took = thread_cpu_time() - cpu0;
    const auto wall = std::chrono::steady_clock::now() - t0;
    const size_t grew = peak_bytes() - before;
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    report.push_back(std::string(c.name) + ": " +
                     std::to_string(duration_cast<milliseconds>(took).count()) + " ms CPU, " +
                     std::to_string(duration_cast<milliseconds>(wall).count()) + " ms wall, peak +" +
                     std::to_string(grew >> 10) + " KiB");
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, expected);
    // Sanitizers slow every byte's work several fold and hold freed memory
    // in quarantine: the bounds are for the plain build. The 8 MB word takes
    // about 60 ms of CPU (it is read once), the others under 1 ms; the bound
    // is far above that, so that work growing faster than the keyword fails
    // it (parsing its trigrams once took seconds) and a busy machine's
    // slower cores do not (the 8 MB word once took over 100 ms).
    if (!kSanitized) {
      EXPECT_LT(took, std::chrono::seconds(1));
      EXPECT_LT(grew, 16u << 20);
    }
  }
  ::testing::internal::GetCapturedStdout();
  sqlite3_close(db);
  for (const auto& line : report) std::printf("%s\n", line.c_str());
}

TEST_F(SearchTest, SearchesFromOtherThreadsSeeWholeDocumentsOnly) {
  start();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        // The one document stored at a time has two chunks that both hold
        // "pair": a search sees none or both, never one.
        auto manager = rag_manager();
        if (!manager.ok()) continue;
        auto found = (*manager)->search("pair");
        if (found.ok() && found->size() % 2 != 0) ++torn;
      }
    });
  }
  const std::string two_chunks = "pair " + std::string(2100, 'x') + " pair";
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(manager_->add_files_with_content({{{"name", "d"}, {"content", two_chunks}}}), 1u);
    auto docs = manager_->list_documents();
    ASSERT_TRUE(docs.ok());
    ASSERT_TRUE(manager_->delete_document(docs->front().id).ok());
    if (round == 10) init();  // replacing the manager under the readers
  }
  done = true;
  for (auto& t : readers) t.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(query("SELECT COUNT(*) FROM chunks")[0][0], "0");
}

}  // namespace
}  // namespace rag
