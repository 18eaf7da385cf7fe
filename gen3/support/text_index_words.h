// Full-text word rules of generation 3: the default text-index parameters, the
// splitting of a text into counted words, and the comparison of two stop-word
// lists. The word rule itself is the one of gen4/support/text_index_words.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gen3/support/collation.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {

using varnok4::TCharSet;

// Adds the 22 default stop words to the list in their order (the list keeps its
// own sorting and duplicate settings) and fills both sets with their defaults.
void GetDefaultTextIndexParams(TLanguageStringList& stopWords, TCharSet& spaceChars, TCharSet& includeChars);
// Characters 1 to 32 and the operator characters.
TCharSet GetDefaultSpaceChars();
// Digits, letters, "_" and characters 128 to 254.
TCharSet GetDefaultIncludeChars();

// Clears the word list and fills it with the words of the first `length` bytes
// of the text: a word already in the list (found by the list's collation,
// without case) has its count raised, to 65535 at most; a new word is added
// with count 1. Without the counting flag each word is added with count 0.
// With the wildcard flag "*" joins words. Stop words are not removed here.
void SplitTextIndexWords(const char* text, size_t length, TLanguageStringList& words, const TCharSet& spaceChars,
                         const TCharSet& includeChars, bool counting, bool wildcards);

// True when both lists hold the same words in the same order (compared under the
// pair, whole texts, without case); two absent lists are the same, an absent and
// a present list are not.
bool SameLanguageStringLists(uint16_t languageId, uint16_t sortId, const TLanguageStringList* list1,
                             const TLanguageStringList* list2);

}  // namespace varnok3
