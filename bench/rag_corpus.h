// The knowledge-base benchmark's texts, the same for a seed on every run:
// English-like prose (common words drawn by Zipf's law over their rank, a
// long tail of rare words, names, phone numbers and document codes that
// share their prefixes) and a live call's transcript.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <random>
#include <string>
#include <vector>

namespace ragbench {

using Texts = std::vector<std::string>;

// Rare words are numbered below this.
inline constexpr uint32_t kRareIds = 1'000'000;
// Codes of the corpus have numbers below this.
inline constexpr uint32_t kCodes = 20'000;

// The common word of this rank, 0 the most frequent.
std::string common_word(size_t rank);
// The rare word numbered `id`: 5 to 10 letters drawn by their frequency in
// English, so that some of its trigrams are common and most are not.
std::string rare_word(uint32_t id);
// A document code: one of four 9-character prefixes, then 5 digits.
std::string code(uint32_t family, uint32_t number);

// Not thread-safe.
class Corpus {
 public:
  explicit Corpus(uint32_t seed);

  std::string common();
  // Log-uniform over the ids: a few rare words are frequent, most are rare.
  uint32_t rare_id();
  std::string name();
  std::string phone_digits();
  // Ten digits written as people write them.
  std::string phone(const std::string& d);
  // Prose of about `bytes`: sentences of Zipf words, with rare words, names,
  // phone numbers and codes among them. A sample of the rare words, numbers
  // and codes written is kept in seen_*, for the queries.
  std::string prose(size_t bytes);
  // What a live call's transcript gives the search: lines of speech with the
  // speaker's tag, mostly common words, now and then a name or a rare word.
  std::string transcript(size_t words);

  std::mt19937& rng() { return rng_; }
  // Where the corpus has got to (its generator and samples), so that a run
  // on a kept store goes on from there without making its text again.
  void save(std::ostream& out) const;
  // False, and nothing changed, when `in` does not hold a saved state.
  bool load(std::istream& in);
  Texts seen_rare, seen_phones, seen_codes;

 private:
  void keep(Texts& into, const std::string& value);

  std::mt19937 rng_;
  std::discrete_distribution<size_t> zipf_;
  uint64_t kept_ = 0;
};

}  // namespace ragbench
