// Steps of the table cursor that belong to layers still to come. Each keeps the
// place its caller calls and does nothing until its layer arrives:
// - the BLOB steps of a record: until the cursor reads and writes BLOBs, tables
//   with BLOB fields are created, opened and edited with those fields NULL, so
//   no record refers to a BLOB and there is nothing to number, save or free;
// - the full-text index: no word keys are kept, and a table's full-text
//   parameters are the defaults.
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/support/text_index_words.h"

namespace varnok3 {

// ---- BLOB steps of a record ----------------------------------------------------------------------

void TDataCursor::AssignBlobIds(uint8_t* /*image*/, bool /*physical*/) {}

bool TDataCursor::SaveBlobs() { return false; }

void TDataCursor::StoreBlobReferences(uint8_t* /*image*/, bool /*physical*/) {}

void TDataCursor::EmptyRecordBlobs(uint8_t* /*image*/) {}

void TDataCursor::FreeRecordBlobs(uint8_t* /*image*/) {}

void TDataCursor::FreeAllBlobs(bool /*all*/, bool /*noRequest*/) {}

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
