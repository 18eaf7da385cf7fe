/*
 * Supplies the default text-index parameters and turns a text into a word list whose attached
 * objects serve as occurrence counts. The word boundaries come from the shared gen4 routine, while
 * finding repeated words is left to the list's own lookup. A separate comparison tells whether two
 * such lists agree word by word.
 */
#include "gen3/support/text_index_words.h"

#include <algorithm>
#include <string_view>

#include "gen4/support/text_index_words.h"

namespace varnok3 {

void GetDefaultTextIndexParams(TLanguageStringList& stopWords, TCharSet& spaceChars, TCharSet& includeChars) {
    stopWords.SetCapacity(int(varnok4::DefaultTextIndexStopWords.size()));
    for (const char* word : varnok4::DefaultTextIndexStopWords) stopWords.Add(word);
    spaceChars = GetDefaultSpaceChars();
    includeChars = GetDefaultIncludeChars();
}

TCharSet GetDefaultSpaceChars() { return varnok4::DefaultTextIndexSpaceChars(); }

TCharSet GetDefaultIncludeChars() { return varnok4::DefaultTextIndexIncludeChars(); }

void SplitTextIndexWords(const char* text, size_t length, TLanguageStringList& words, const TCharSet& spaceChars,
                         const TCharSet& includeChars, bool counting, bool wildcards) {
    // Cleared before the null check, so a null text yields an empty list rather than the previous
    // words.
    words.Clear();
    if (text == nullptr) return;
    varnok4::ForEachTextIndexWord(std::string_view(text, length), spaceChars, includeChars, wildcards,
                                  [&](const std::string& word, size_t) {
                                      const int index = words.IndexOf(word);
                                      // With counting, "cat dog cat" adds both words with 1 and
                                      // then raises "cat" to 2. Without it, a repeat changes
                                      // nothing.
                                      if (index >= 0) {
                                          if (counting)
                                              words.SetObject(index, std::min(varnok4::MaxTextIndexWordCount,
                                                                              words.Objects(index) + 1));
                                      } else {
                                          words.AddObject(word, counting ? 1 : 0);
                                      }
                                  });
}

bool SameLanguageStringLists(uint16_t languageId, uint16_t sortId, const TLanguageStringList* list1,
                             const TLanguageStringList* list2) {
    // Once either pointer is null, the two are equal only if both are.
    if (list1 == nullptr || list2 == nullptr) return list1 == list2;
    // Equal counts make each index of the loop valid in both lists.
    if (list1->Count() != list2->Count()) return false;
    for (int i = 0; i < list1->Count(); ++i) {
        if (CollateCompare(languageId, sortId, list1->Strings(i).c_str(), list2->Strings(i).c_str(), 0,
                           TextCase::Insensitive) != 0)
            return false;
    }
    return true;
}

}  // namespace varnok3
