// The word rule of the full-text index: the default parameters and the splitter.
//
// A character either ends the current word (a space character), joins it (an
// include character), or is skipped without ending it, so "don't" with the
// default sets is the one word "dont". Words longer than 60 characters keep
// their first 60. With wildcards allowed, "*" joins a word although it is a
// default space character (search patterns such as "data*").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gen4/support/text_utils.h"

namespace varnok4 {

// Longest word the full-text index keeps; further characters are dropped.
constexpr size_t MaxTextIndexWordLength = 60;
// Most occurrences a word's count records.
constexpr int64_t MaxTextIndexWordCount = 65535;

// The default stop words, in their order.
inline constexpr std::array<const char*, 22> DefaultTextIndexStopWords = {
    "A",  "AN", "AND", "BE",   "FOR", "HOW",  "IN",   "IS",    "IT",  "OF",  "ON",
    "OR", "THAT", "THE", "THIS", "TO", "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL",
};

// Characters 1 to 32 and the operator characters.
TCharSet DefaultTextIndexSpaceChars();
// Digits, letters, "_" and characters 128 to 254.
TCharSet DefaultTextIndexIncludeChars();

// Calls `finish(word, start)` for each word of the text in order, `start` being
// the 0-based offset of the word's first character.
template <class Finish>
void ForEachTextIndexWord(std::string_view text, const TCharSet& spaceChars, const TCharSet& includeChars,
                          bool allowWildcard, Finish&& finish) {
    std::string word;
    word.reserve(MaxTextIndexWordLength);
    size_t start = 0;
    for (size_t j = 0; j < text.size(); ++j) {
        const unsigned char c = static_cast<unsigned char>(text[j]);
        const bool wildcard = allowWildcard && c == '*';
        if (spaceChars.test(c) && !wildcard) {
            if (!word.empty()) finish(word, start);
            word.clear();
        } else if (includeChars.test(c) || wildcard) {
            if (word.empty()) start = j;
            if (word.size() < MaxTextIndexWordLength) word += char(c);
        }
        // Any other character is skipped: it neither ends nor joins the word.
    }
    if (!word.empty()) finish(word, start);
}

}  // namespace varnok4
