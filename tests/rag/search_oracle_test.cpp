// The indexed search against the plain statements, run by SQLite, on random
// corpora and random queries: the same texts in the same order, every time.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cwctype>
#include <random>

#include "rag_fixture.h"
#include "rag/unicode_text.h"
#include "reference_search.h"

namespace rag {
namespace {

using Texts = std::vector<std::string>;

// Words chosen to collide: the same letters in other cases and scripts,
// letters that fold beyond ASCII (Kelvin sign, long s, dotted I, ligature),
// LIKE's own wildcards, quotes, and digits.
const Texts kWords = {
    "alpha",   "ALPHA",   "Alpha",    "alp",      "pha",    "Ωmega",   "ωmega",  "ΩMEGA",
    "omega",   "café",    "CAFÉ",     "cafe",     "Straße", "STRASSE", "strasse", "日本語",
    "日本",    "naïve",   "NAÏVE",    "İstanbul", "istanbul", "\u212Aelvin", "kelvin", "ſtar",
    "star",    "\uFB01le", "file",    "x_y",      "x%y",    "50%",     "a\"b",   "quote\"",
    "émoji😀", "😀😀😀",  "meeting",  "Meeting",  "MEETING", "the",    "and",    "zz",
    "Ärger",   "ärger",   "{\"name\":", "phone",  "number", "email",  "e-mail", "Smith's"};

class Corpus {
 public:
  explicit Corpus(uint32_t seed) : rng_(seed) {}

  std::string phone() {
    const char* formats[] = {"(%03u) %03u-%04u", "%03u.%03u.%04u", "+1 %03u %03u %04u",
                             "%03u%03u%04u", "%03u-%03u-%04u"};
    char buf[40];
    std::snprintf(buf, sizeof buf, formats[rng_() % 5], 550 + rng_() % 8, rng_() % 4 * 111,
                  1000 + rng_() % 5);
    return buf;
  }
  std::string word() { return kWords[rng_() % kWords.size()]; }

  std::string document() {
    std::string out;
    if (rng_() % 5 == 0) {  // JSON lines: one chunk per record
      for (unsigned i = 0, n = 2 + rng_() % 6; i < n; ++i) {
        out += "{\"name\": \"" + word() + " " + word() + "\", \"phone\": \"" + phone() +
               "\", \"note\": \"" + word() + "\"}\n";
      }
      return out;
    }
    for (unsigned i = 0, n = 5 + rng_() % 120; i < n; ++i) {
      unsigned pick = rng_() % 20;
      out += pick == 0 ? phone() : pick == 1 ? std::to_string(rng_() % 100000) : word();
      out += rng_() % 9 == 0 ? "\n" : " ";
    }
    return out;
  }

  // A keyword of 1 to 12 characters: a piece of a word, of a stored text or
  // of a phone number, in flipped case, with wildcards and NULs let in.
  std::string keyword(const Texts& stored) {
    std::string source = rng_() % 3 == 0 && !stored.empty() ? stored[rng_() % stored.size()]
                                                            : word() + word();
    std::u32string chars = to_u32(source);
    size_t len = 1 + rng_() % 12;
    size_t start = chars.size() > len ? rng_() % (chars.size() - len) : 0;
    std::u32string piece = chars.substr(start, len);
    for (auto& c : piece) {
      if (c < 0x80 && std::isalpha(static_cast<int>(c)) && rng_() % 3 == 0) c ^= 0x20;
      if (rng_() % 15 == 0) c = rng_() % 2 ? U'%' : U'_';
      if (rng_() % 25 == 0) c = U'\0';
      if (std::iswspace(static_cast<wint_t>(c))) c = U'_';
    }
    return to_utf8(piece);
  }

  std::string query(const Texts& stored) {
    switch (rng_() % 6) {
      case 0:
        return "who has " + phone();
      case 1:
        return keyword(stored);
      case 2:
        return word() + " " + keyword(stored) + " " + word();
      default: {
        std::string q;
        for (unsigned i = 0, n = 1 + rng_() % 7; i < n; ++i) q += keyword(stored) + " ";
        return q;
      }
    }
  }

  // A stored text with bytes that are not UTF-8 (lone, truncated, overlong,
  // surrogate, past U+10FFFF) or a NUL put in at random places.
  std::string damaged(const Texts& stored) {
    static const char* kBad[] = {"\xff",           "\xc3", "\xe6\x97", "\xc0\xaf", "\xed\xa0\x80",
                                 "\xf4\x90\x80\x80", "\x80", nullptr /* a NUL */};
    std::string text = stored[rng_() % stored.size()].substr(0, 200 + rng_() % 400);
    for (unsigned i = 0, n = 1 + rng_() % 3; i < n; ++i) {
      const size_t k = rng_() % std::size(kBad);
      const std::string bad = kBad[k] != nullptr ? kBad[k] : std::string(1, '\0');
      text.insert(rng_() % (text.size() + 1), bad);
    }
    return text;
  }

  std::mt19937& rng() { return rng_; }

 private:
  static std::u32string to_u32(const std::string& s) {
    std::u32string out;
    for (size_t pos = 0; pos < s.size();) out += text::next_char(s, pos);
    return out;
  }
  static std::string to_utf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }

  std::mt19937 rng_;
};

// Documents where "and", "the", "for", "them", "of" and "that" stand
// everywhere but never run together, beside document codes that share their
// first 11 characters: every trigram of "andthe" or of an absent code is
// common, only those across the seam or in the last digits are not. A few
// chunks do hold the words run together, in other cases, and one a long
// code.
Texts common_trigram_documents(std::mt19937& rng) {
  const Texts words = {"and", "the", "for", "them", "of", "that", "with", "is", "to", "in"};
  Texts docs;
  for (int d = 0; d < 12; ++d) {
    std::string out;
    for (int i = 0; i < 150; ++i) {
      out += rng() % 12 == 0 ? "HLX-2024-00" + std::to_string(100 + rng() % 40)
                             : words[rng() % words.size()];
      out += ' ';
    }
    if (d % 4 == 1) out += "a note forthem alone ";
    if (d % 4 == 2) out += "OFTHAT in capitals ";
    if (d == 3) out += "ref hlx-2024-00123-and-the-quarterly-review-for-them-of-that ";
    docs.push_back(std::move(out));
  }
  return docs;
}

// Keywords for those documents: absent or rare words made of common
// trigrams, codes present, absent, in lower case, as a prefix, with a
// wildcard, and longer than the trigrams a lookup takes.
const Texts kCommonTrigramQueries = {
    "andthe",
    "forthem",
    "ofthat",
    "ANDTHE forthem",
    "thefor",
    "HLX-2024-00123",
    "hlx-2024-00139",
    "HLX-2024-00999",
    "HLX-2024-001",
    "HLX-2024-00_23",
    "hlx-2024-00123-and-the-quarterly-review-for-them-of-that",
    "hlx-2024-00123-and-the-quarterly-review-for-them-of-thatt",
    "hlx-2024-00124-and-the-quarterly-review-for-them-of-that",
};

class SearchOracleTest : public RagFixture {};

TEST_F(SearchOracleTest, IndexedSearchGivesTheScansAnswerInItsOrder) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::filesystem::remove_all(store_);
    // Small windows: many chunks per document, overlapping texts.
    write_store_file("config.json", seed % 2 ? R"({"chunk_size": 300, "top_k": 20})"
                                             : R"({"chunk_size": 300, "top_k": 4})");
    init();
    Corpus corpus(seed);
    std::vector<nlohmann::json> docs;
    for (int i = 0; i < 60; ++i) {
      std::string text = corpus.document();
      docs.push_back({{"name", "d"}, {"content", text}});
      if (i % 7 == 0) docs.push_back({{"name", "copy"}, {"content", text}});  // duplicate texts
    }
    for (auto& text : common_trigram_documents(corpus.rng())) {
      docs.push_back({{"name", "common"}, {"content", std::move(text)}});
    }
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(manager_->add_files_with_content(docs), docs.size());
    Texts stored;
    for (const auto& row : query("SELECT text FROM chunks")) stored.push_back(row[0]);
    // Rows that other writers may leave: not UTF-8, or with a NUL inside.
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open((store_ / "kb.sqlite").c_str(), &db), SQLITE_OK);
      sqlite3_stmt* insert = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO chunks (doc_id, ord, text, sha256, digits) "
                                       "VALUES (1, 0, ?, '', '')",
                                   -1, &insert, nullptr),
                SQLITE_OK);
      for (int i = 0; i < 40; ++i) {
        const std::string text = corpus.damaged(stored);
        sqlite3_bind_text64(insert, 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
        sqlite3_reset(insert);
      }
      sqlite3_finalize(insert);
      sqlite3_close(db);
    }
    ASSERT_TRUE(manager_->build_index().ok());

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((store_ / "kb.sqlite").c_str(), &db), SQLITE_OK);
    size_t answered = 0;
    std::string mismatch;  // reported once standard output is ours again
    // Wildcards only, which no index narrows, NULs, where LIKE ends the
    // pattern, and keywords of common trigrams, then random queries.
    Texts fixed = {"%%%", "___", "a%b", "x_y", std::string("mee\0zzz", 8),
                   std::string("a\0", 2), std::string("%\0%", 3), std::string("meeting\0", 8)};
    fixed.insert(fixed.end(), kCommonTrigramQueries.begin(), kCommonTrigramQueries.end());
    for (size_t i = 0; i < 400 + fixed.size() && mismatch.empty(); ++i) {
      const std::string q = i < fixed.size() ? fixed[i] : corpus.query(stored);
      auto found = manager_->search(q);
      const Texts expected = reference_search(db, q, manager_->config().top_k);
      if (!found.ok() || *found != expected) {
        mismatch = "query: " + q + "\nexpected:";
        for (const auto& t : expected) mismatch += "\n  " + t.substr(0, 60);
        mismatch += "\nfound:";
        for (const auto& t : found.ok() ? *found : Texts{"<error>"}) mismatch += "\n  " + t.substr(0, 60);
      }
      answered += !expected.empty();
    }
    sqlite3_close(db);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(mismatch, "");
    // The queries must reach the store, or agreeing proves little.
    EXPECT_GT(answered, 150u);
    manager_.reset();
    uninstall_rag_manager_for_tests();
  }
}

}  // namespace
}  // namespace rag
