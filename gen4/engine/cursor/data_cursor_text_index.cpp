// Full-text index of a table cursor: parameters, word upkeep, text functions.
#include "gen4/engine/cursor/data_cursor.h"

#include "gen4/engine/core/data_engine.h"
#include "gen4/support/locale_string_list.h"

namespace varnok4 {

// Supplies a cursor's text index settings, filled from the engine's defaults on first use. The
// three getters come through here before they touch a member, and the loaded flag turns later
// calls into a plain return. They hand out references to the cursor's own members, so a later load
// changes what a caller still holds.
void TDataCursor::GetTextIndexParams() {
    if (TextIndexParamsLoaded) return;
    LoadTextIndexParams();
}

void TDataCursor::LoadTextIndexParams() {
    // A repeated load keeps the existing list object and only sets its locale again, from the
    // cursor's present `LocaleId`.
    if (!TextIndexStopWords) TextIndexStopWords = std::make_unique<TLocaleStringList>();
    TextIndexStopWords->SetLocaleId(LocaleId);
    TDataEngine::GetDefaultTextIndexParams(*TextIndexStopWords, TextIndexSpaceChars, TextIndexIncludeChars);
    // Set only after the defaults have arrived: if fetching them throws on a first load, the flag
    // stays false and the next getter tries again.
    TextIndexParamsLoaded = true;
    TextIndexParamsChanged = false;
}

void TDataCursor::SaveTextIndexParams() {}

const TLocaleStringList& TDataCursor::GetTextIndexStopWords() {
    GetTextIndexParams();
    // The pointer may be null until the first load, so the call above must precede this
    // dereference.
    return *TextIndexStopWords;
}

const TCharSet& TDataCursor::GetTextIndexSpaceChars() {
    GetTextIndexParams();
    return TextIndexSpaceChars;
}

const TCharSet& TDataCursor::GetTextIndexIncludeChars() {
    GetTextIndexParams();
    return TextIndexIncludeChars;
}

void TDataCursor::InsertRecordWords(const uint8_t*, int32_t) {}
bool TDataCursor::UpdateRecordWords(const uint8_t*, const uint8_t*, int32_t) { return false; }
void TDataCursor::DeleteRecordWords(const uint8_t*, int32_t) {}
void TDataCursor::IndexRecordWords(const uint8_t*, int32_t) {}
bool TDataCursor::CheckRecordWords(const uint8_t*, int32_t) { return true; }
bool TDataCursor::IsTextIndexField(int32_t) { return false; }
bool TDataCursor::TextSearch(const std::string&, const char*, int32_t, const char*, int32_t) { return false; }
int32_t TDataCursor::TextOccurs(const std::string&, const char*, int32_t, const char*, int32_t) { return 0; }

}  // namespace varnok4
