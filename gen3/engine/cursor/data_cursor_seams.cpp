// Steps of the table cursor that belong to layers still to come. Each keeps the
// place its caller calls and does nothing until its layer arrives:
// - the full-text index: no word keys are kept, and a table's full-text
//   parameters are the defaults.
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/support/text_index_words.h"

namespace varnok3 {

// ---- Full text ----------------------------------------------------------------------------------

void TDataCursor::AddTextIndexWords(const uint8_t* /*image*/) {}

bool TDataCursor::UpdateTextIndexWords(const uint8_t* /*newImage*/, const uint8_t* /*oldImage*/) { return false; }

void TDataCursor::RemoveTextIndexWords(const uint8_t* /*image*/) {}

void TDataCursor::LoadTextIndexParams() {
    StopWords.Clear();
    StopWords.LanguageId = LanguageId;
    StopWords.SortId = SortId;
    StopWords.Duplicates = TDuplicates::dupIgnore;
    StopWords.SetSorted(true);
    GetDefaultTextIndexParams(StopWords, SpaceChars, IncludeChars);
    TextParamsLoaded = true;
    TextParamsChanged = false;
}

void TDataCursor::SaveTextIndexParams() { TextParamsChanged = false; }

bool TDataCursor::TextContainsWords(uint16_t /*fieldNumber*/, const char* /*words*/, int32_t /*wordsLength*/,
                                    const char* /*text*/, int32_t /*textLength*/) {
    return false;
}

int32_t TDataCursor::CountTextOccurrences(uint16_t /*fieldNumber*/, const char* /*words*/, int32_t /*wordsLength*/,
                                          const char* /*text*/, int32_t /*textLength*/) {
    return 0;
}

}  // namespace varnok3
