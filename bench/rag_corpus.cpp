/*
 * Makes repeatable text from one seeded generator. The free functions are pure: a rank, id or
 * number gives the same string on each call, so a query can rebuild a word without the text that
 * held it. The members that make text draw from rng_, so the order of calls is part of the result:
 * an extra draw shifts what follows. prose offers its rare words, phone numbers and codes to keep,
 * which samples them; save and load carry the generator, the sampling counter and the samples.
 */
#include "rag_corpus.h"

#include <cmath>
#include <cstdio>
#include <istream>
#include <iterator>
#include <limits>
#include <ostream>

namespace ragbench {
namespace {

// The most frequent English words, most frequent first, with the words of a
// sales call among them; drawn with Zipf's law over their rank.
constexpr const char* kCommon[] = {
    "the",      "of",       "and",      "to",       "a",        "in",       "is",
    "it",       "you",      "that",     "he",       "was",      "for",      "on",
    "are",      "with",     "as",       "his",      "they",     "be",       "at",
    "one",      "have",     "this",     "from",     "or",       "had",      "by",
    "not",      "but",      "what",     "some",     "we",       "can",      "out",
    "other",    "were",     "all",      "there",    "when",     "up",       "use",
    "your",     "how",      "said",     "an",       "each",     "she",      "which",
    "do",       "their",    "time",     "if",       "will",     "way",      "about",
    "many",     "then",     "them",     "would",    "like",     "so",       "these",
    "her",      "long",     "make",     "thing",    "see",      "him",      "two",
    "has",      "look",     "more",     "day",      "could",    "go",       "come",
    "did",      "number",   "no",       "most",     "people",   "my",       "over",
    "know",     "than",     "call",     "first",    "who",      "may",      "down",
    "been",     "now",      "find",     "any",      "new",      "work",     "part",
    "take",     "get",      "place",    "made",     "where",    "after",    "back",
    "only",     "year",     "came",     "show",     "every",    "good",     "me",
    "give",     "our",      "under",    "name",     "very",     "through",  "just",
    "meeting",  "project",  "great",    "think",    "say",      "help",     "line",
    "customer", "much",     "mean",     "before",   "move",     "right",    "budget",
    "too",      "same",     "tell",     "does",     "set",      "three",    "want",
    "well",     "also",     "report",   "small",    "end",      "put",      "home",
    "read",     "hand",     "large",    "add",      "even",     "here",     "must",
    "contract", "high",     "such",     "follow",   "why",      "ask",      "change",
    "went",     "quarter",  "kind",     "off",      "need",     "price",    "try",
    "again",    "point",    "review",   "world",    "build",    "office",   "should",
    "country",  "found",    "answer",   "invoice",  "still",    "learn",    "plan",
    "team",     "between",  "state",    "keep",     "never",    "last",     "let",
    "thought",  "city",     "deal",     "start",    "might",    "story",    "account",
    "far",      "product",  "left",     "late",     "run",      "while",    "press",
    "close",    "night",    "real",     "life",     "few",      "order",    "support",
    "delivery", "renewal",  "discount", "schedule", "agenda",   "manager",  "launch",
    "revenue",  "pricing",  "café",     "straße",   "résumé",   "naïve",    "日本語"};

// Rare words: letters drawn by their frequency in English, so that some of
// their trigrams are common and most are not, as in names of people,
// places and products.
constexpr char kLetters[] =
    "eeeeeeeeeeeettttttttaaaaaaaaooooooooiiiiiiinnnnnnnsssssshhhhhhrrrrrrddddllllcccuuummmwwffggyy"
    "ppbbvkjxqz";
// Ids above this are rare enough for the rare-word queries.
constexpr uint32_t kRareFrom = 20'000;

constexpr const char* kFirstNames[] = {"Alice", "Bob",   "Carla", "Dmitri", "Eve",   "Farid",
                                       "Grace", "Hiro",  "Inés",  "Jonas",  "Keiko", "Liam",
                                       "Maria", "Nadia", "Omar",  "Priya",  "Rosa",  "Sven",
                                       "Tariq", "Uma",   "Victor", "Wen",   "Yusuf", "Zoe"};
constexpr const char* kLastNames[] = {"Johnson", "Smith",  "Díaz",   "Ivanov",  "Müller",
                                      "Khan",    "Okafor", "Tanaka", "Rossi",   "Nowak",
                                      "Larsen",  "Haddad", "Silva",  "Kowalski", "O'Brien",
                                      "Nguyen",  "Fischer", "García", "Petrov",  "Moreau"};
// Document codes: a 9-character prefix and 5 digits.
constexpr const char* kCodePrefixes[] = {"HLX-2024-", "INV-00417", "PO-88213-", "SKU-ARC-7"};

// Zipf's law over the common words' ranks.
const std::vector<double>& zipf_weights() {
  static const std::vector<double> weights = [] {
    std::vector<double> w;
    // Rank 0 weighs 1, rank 1 a half, rank 3 a quarter; discrete_distribution scales the sum to 1
    // itself.
    for (size_t r = 0; r < std::size(kCommon); ++r) w.push_back(1.0 / static_cast<double>(r + 1));
    return w;
  }();
  return weights;
}

}  // namespace

std::string common_word(size_t rank) { return kCommon[rank % std::size(kCommon)]; }

// The id seeds a small generator of its own, so rng_ is left alone. Nothing keeps two ids from
// giving the same word.
std::string rare_word(uint32_t id) {
  uint64_t h = id + 0x9E3779B97F4A7C15ull;  // splitmix64: the same word for an id every run
  auto next = [&h] {
    uint64_t z = (h += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  // The first draw fixes the length: a remainder of 0 to 5 gives 5 to 10 letters.
  std::string out(5 + next() % 6, ' ');
  // sizeof also counts the closing NUL of kLetters, which must not be drawn.
  for (char& c : out) c = kLetters[next() % (sizeof kLetters - 1)];
  return out;
}

// code(0, 42) gives HLX-2024-00042. The width pads but does not cut, so only numbers up to 99999
// keep to five digits.
std::string code(uint32_t family, uint32_t number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%05u", static_cast<unsigned>(number));
  return kCodePrefixes[family % 4] + std::string(buf);
}

Corpus::Corpus(uint32_t seed)
    : rng_(seed), zipf_(zipf_weights().begin(), zipf_weights().end()) {}

std::string Corpus::common() { return kCommon[zipf_(rng_)]; }

uint32_t Corpus::rare_id() {
  // u runs from 0 to about 13.8, so exp(u) runs from 1 to a million and about half of the ids are
  // below 1000. For example, u = 6 gives 403.4 and the id 402.
  const double u = std::uniform_real_distribution<double>(0, std::log(double(kRareIds)))(rng_);
  return static_cast<uint32_t>(std::exp(u)) - 1;
}

std::string Corpus::name() {
  return std::string(kFirstNames[rng_() % std::size(kFirstNames)]) + " " +
         kLastNames[rng_() % std::size(kLastNames)];
}

std::string Corpus::phone_digits() {
  char buf[16];
  // Zero padding keeps the result at ten digits, which phone splits as 3, 3 and 4; the first group
  // is 200 to 999.
  std::snprintf(buf, sizeof buf, "%03u%03u%04u", static_cast<unsigned>(200 + rng_() % 800),
                static_cast<unsigned>(rng_() % 1000), static_cast<unsigned>(rng_() % 10000));
  return buf;
}

// The format is drawn on each call: 2345678901 may become (234) 567-8901 or 234.567.8901. With
// fewer than six characters in `d`, substr throws.
std::string Corpus::phone(const std::string& d) {
  switch (rng_() % 4) {
    case 0: return "(" + d.substr(0, 3) + ") " + d.substr(3, 3) + "-" + d.substr(6);
    case 1: return d.substr(0, 3) + "-" + d.substr(3, 3) + "-" + d.substr(6);
    case 2: return "+1 " + d.substr(0, 3) + " " + d.substr(3, 3) + " " + d.substr(6);
    default: return d.substr(0, 3) + "." + d.substr(3, 3) + "." + d.substr(6);
  }
}

std::string Corpus::prose(size_t bytes) {
  std::string out;
  // The loop stops after the word that reaches `bytes`; the spare 64 hold that word and its ending
  // without a reallocation.
  out.reserve(bytes + 64);
  bool sentence_start = true;
  while (out.size() < bytes) {
    const unsigned pick = rng_() % 1000;
    std::string word;
    if (pick < 40) {
      const uint32_t id = rare_id();
      word = rare_word(id);
      // Lower ids recur often in the text, so only about 28 in 100 of the rare words are offered
      // as samples.
      if (id >= kRareFrom) keep(seen_rare, word);
    } else if (pick < 50) {
      word = name();
    } else if (pick < 53) {
      const std::string d = phone_digits();
      // The bare digits are kept, not the format written, so a query can use another format.
      keep(seen_phones, d);
      word = phone(d);
    } else if (pick < 56) {
      word = code(static_cast<uint32_t>(rng_() % 4), static_cast<uint32_t>(rng_() % kCodes));
      keep(seen_codes, word);
    } else {
      word = common();
      // The range test leaves alone a word that starts with a multi-byte UTF-8 character; 32 is
      // the distance from a to A in ASCII.
      if (sentence_start && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
    }
    out += word;
    sentence_start = rng_() % 12 == 0;
    out += sentence_start ? (rng_() % 4 == 0 ? ".\n" : ". ") : " ";
  }
  return out;
}

std::string Corpus::transcript(size_t words) {
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    if (i % 40 == 0) out += (rng_() % 2) ? "[MIC] " : "[SYSTEM] ";
    const unsigned pick = rng_() % 100;
    // Of 100 words about 2 are names and 3 are rare. None is passed to keep, so a transcript adds
    // no samples.
    out += pick < 2 ? name() : pick < 5 ? rare_word(rare_id()) : common();
    out += ' ';
  }
  return out;
}

// A sample of what was written, for the queries.
void Corpus::save(std::ostream& out) const {
  out << rng_ << '\n' << kept_ << '\n';
  // load reads the lists back in this order, one text per line; none of the sampled kinds contains
  // a line break.
  for (const Texts* texts : {&seen_rare, &seen_phones, &seen_codes}) {
    out << texts->size() << '\n';
    for (const auto& t : *texts) out << t << '\n';
  }
}

bool Corpus::load(std::istream& in) {
  std::mt19937 rng;
  uint64_t kept = 0;
  // Everything is read into locals first, so a failure halfway leaves the members as they were.
  Texts seen[3];
  if (!(in >> rng >> kept)) return false;
  for (Texts& texts : seen) {
    size_t n = 0;
    if (!(in >> n)) return false;
    // Reading the count stops before its line break; without this skip the first getline would
    // return an empty text.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    texts.resize(n);
    for (auto& t : texts) {
      if (!std::getline(in, t)) return false;
    }
  }
  rng_ = rng;
  kept_ = kept;
  seen_rare = std::move(seen[0]);
  seen_phones = std::move(seen[1]);
  seen_codes = std::move(seen[2]);
  return true;
}

void Corpus::keep(Texts& into, const std::string& value) {
  // The three lists share the counter: the 37th value offered is kept, then the 74th, whichever
  // list each is for. The size is tested first, so values offered to a list of 5000 do not advance
  // the counter.
  if (into.size() < 5000 && ++kept_ % 37 == 0) into.push_back(value);
}

}  // namespace ragbench
