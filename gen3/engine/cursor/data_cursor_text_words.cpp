// The word primitives of the full-text index: splitting a text into the words the
// table's parameters make of it, and the key a word of a field has in slot 32.
// The index's upkeep and the filters' TEXTSEARCH both build keys here, so that a
// search finds exactly the keys the upkeep wrote.
#include <algorithm>
#include <cstring>
#include <string>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/support/text_index_words.h"
#include "gen4/support/keys.h"

namespace varnok3 {

void TDataCursor::SplitWords(const char* text, int32_t length, bool keepWildcards, TLanguageStringList& words) {
    LoadTextIndexParams();
    words.LanguageId = LanguageId;
    words.SortId = SortId;
    words.Duplicates = TDuplicates::dupIgnore;
    words.SetSorted(true);
    SplitTextIndexWords(text, length > 0 ? size_t(length) : 0, words, SpaceChars, IncludeChars, true, keepWildcards);
}

int32_t TDataCursor::BuildWordKey(uint16_t fieldNumber, std::string_view word, uint32_t recordId,
                                  uint8_t* key) const {
    std::memset(key, 0, WordKeySize);
    key[0] = 1;
    varnok4::EncodeWordKey(fieldNumber, key + 1);
    const size_t stored = std::min(word.size(), size_t(WordKeyWordSize));
    // Upper-casing can only be done on a terminated copy; the key keeps at most
    // 61 bytes of the result.
    std::string upper(word.substr(0, stored));
    LocaleUpperCase(LanguageId, SortId, upper.data());
    const size_t kept = std::min(std::strlen(upper.c_str()), size_t(WordKeyWordSize));
    std::memcpy(key + 3, upper.data(), kept);
    varnok4::EncodeIntegerKey(int32_t(recordId), key + 3 + WordKeyWordSize);
    return int32_t(kept);
}

}  // namespace varnok3
