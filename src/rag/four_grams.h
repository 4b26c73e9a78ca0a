// Four-character pieces of text for a trigram index: each pair of
// neighbouring characters becomes one symbol, so that the trigrams of the
// symbol text are the text's four-character pieces. A trigram of common
// letters is in most chunks; a four-character piece seldom is, and an index
// of them answers a keyword of common letters ("andthe") without stepping
// through lists as long as the store.
//
// Characters are read as SQLite's LIKE reads them, ill-formed UTF-8
// included, so a LIKE match always holds the keyword's pieces. Pairs of two
// ASCII characters have symbols of their own; other pairs share symbols,
// which only adds candidates that LIKE then turns down.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rag::four_grams {

// The symbol text of `text` (already lower-cased as the index wants it): one
// symbol per pair of neighbouring characters, each three bytes of UTF-8.
std::string symbols(std::string_view text);

// Four-character pieces of `literal` (no wildcards; ASCII letters
// lower-cased here) that between them hold each of its characters: all up
// to five, else every third and the last; distinct, each as the trigram of
// symbols that stands for it in the index, in the order they start.
std::vector<std::string> pieces(std::string_view literal);

}  // namespace rag::four_grams
