// The dataset's current index, key buffers and ranges.
//
// Six key buffers, each a header (set flag, key field count) and a record
// image: the lookup key, the range start and end being edited, the range start
// and end last applied to the cursor, and the saved key a key edit falls back
// to. A range reaches the cursor only when the edited ends differ from those
// last applied, byte for byte, so a master that scrolls onto the same key does
// not move its detail.
#include <algorithm>
#include <cstring>

#include "gen3/components/dataset.h"
#include "gen3/engine/btree/index_position.h"
#include "gen3/engine/cursor/data_cursor.h"

namespace varnok3 {

using platform::TDataSetState;
using platform::TField;

namespace {

constexpr size_t KeySetOffset = 0;         // u8: the buffer holds a key to apply
constexpr size_t KeyFieldCountOffset = 1;  // int32: key fields given

bool KeyIsSet(const uint8_t* buffer) { return buffer[KeySetOffset] != 0; }
int32_t KeyFieldCount(const uint8_t* buffer) {
    int32_t count = 0;
    std::memcpy(&count, buffer + KeyFieldCountOffset, sizeof count);
    return count;
}
void SetKeyFieldCount(uint8_t* buffer, int32_t count) {
    std::memcpy(buffer + KeyFieldCountOffset, &count, sizeof count);
}

}  // namespace

// ---------------------------------------------------------------- the current index

int TVARNOKDataSet::GetIndexInfo() {
    FIndexCaseInsensitive = false;
    FIndexFieldCount = 0;
    FKeySize = 0;
    FIndexFieldNumbers.fill(0);
    if (FCursor == nullptr || FCursor->IsQueryResult()) return 0;
    const TIndexDescriptor index = FCursor->Fields().GetIndexDescriptor(FCursor->GetActiveIndex());
    FIndexCaseInsensitive = index.CaseInsensitive;
    FIndexFieldCount = std::min<int32_t>(index.FieldCount, int32_t(FIndexFieldNumbers.size()));
    for (int32_t i = 0; i < FIndexFieldCount; ++i) FIndexFieldNumbers[size_t(i)] = uint16_t(index.FieldNumbers[i]);
    FKeySize = uint16_t(index.KeySize);
    return FKeySize;
}

void TVARNOKDataSet::SwitchToIndex(const std::string& IndexName) {
    // Closed, there are neither a cursor nor buffers to lay out.
    if (FCursor == nullptr) return;
    ResetRange();
    UpdateCursorPos();
    FCursor->SetIndexName(IndexName.substr(0, 255));
    FKeySize = 0;
    FIndexCaseInsensitive = false;
    FIndexFieldCount = 0;
    // Bookmarks follow the index: every record buffer is laid out anew.
    SetBufListSize(0);
    SetBufferLayout(true);
    try {
        SetBufListSize(BufferCount() + 1);
    } catch (...) {
        SetState(platform::dsInactive);
        CloseCursor();
        throw;
    }
    GetIndexInfo();
}

TField* TVARNOKDataSet::GetIndexField(int I) {
    if (I < 0 || I >= FIndexFieldCount) platform::DatabaseError("Field index out of range.");
    const int number = FIndexFieldNumbers[size_t(I)];
    TField* field = FieldByNumber(number);
    if (field == nullptr) {
        std::string name;
        for (int d = 0; d < FieldDefs().Count(); ++d)
            if (FieldDefs().Items(d)->FieldNo() == number) name = FieldDefs().Items(d)->Name();
        platform::DatabaseError("Cannot access index field " + name + ".");
    }
    return field;
}

void TVARNOKDataSet::SetIndexFieldValue(int I, TField* Source) { GetIndexField(I)->Assign(Source); }

bool TVARNOKDataSet::GetIsIndexField(TField* Field) {
    const int number = Field->FieldNo();
    if (number <= 0) return false;
    for (int32_t i = 0; i < FIndexFieldCount; ++i)
        if (FIndexFieldNumbers[size_t(i)] == number) return true;
    return false;
}

bool TVARNOKDataSet::IndexMatchesFields(const std::vector<TField*>& Fields, bool CaseInsensitive) {
    for (const TField* field : Fields) {
        const bool text = field->DataType() == platform::ftString || field->DataType() == platform::ftFixedChar;
        if (text && CaseInsensitive != FIndexCaseInsensitive) return false;
    }
    if (FIndexFieldCount < int32_t(Fields.size())) return false;
    for (size_t i = 0; i < Fields.size(); ++i)
        if (Fields[i]->FieldNo() != FIndexFieldNumbers[i]) return false;
    return true;
}

// ---------------------------------------------------------------- key buffers

void TVARNOKDataSet::InitKeyBuffer(uint8_t* Buffer) {
    std::memset(Buffer, 0, KeyHeaderSize + size_t(FRecordSize));
    if (FCursor != nullptr) FCursor->ClearRecordBuffer(Buffer + KeyHeaderSize);
}

void TVARNOKDataSet::SetKeyFields(const std::vector<TField*>& Sources) {
    if (FKeyBuffers[kiRangeStart].empty()) return;
    const TDataSetState saved = SetTempState(platform::dsSetKey);
    try {
        FKeyIndex = kiRangeStart;
        uint8_t* start = KeyBuffer(kiRangeStart);
        InitKeyBuffer(start);
        start[KeySetOffset] = 1;
        for (size_t i = 0; i < Sources.size(); ++i) SetIndexFieldValue(int(i), Sources[i]);
        SetKeyFieldCount(start, int32_t(Sources.size()));
    } catch (...) {
        RestoreState(saved);
        throw;
    }
    RestoreState(saved);
    // The range runs from the key to the same key.
    FKeyBuffers[kiRangeEnd] = FKeyBuffers[kiRangeStart];
}

void TVARNOKDataSet::EndKeyEdit(bool Keep) {
    DataEvent(platform::deCheckBrowseMode);
    if (FKeyIndex >= 0 && !FKeyBuffers[size_t(FKeyIndex)].empty()) {
        if (Keep) FKeyBuffers[size_t(FKeyIndex)][KeySetOffset] = Modified() ? 1 : 0;
        else FKeyBuffers[size_t(FKeyIndex)] = FKeyBuffers[kiSave];
    }
    SetState(platform::dsBrowse);
    DataEvent(platform::deDataSetChange);
}

void TVARNOKDataSet::Post() {
    TDataSet::Post();
    if (State() == platform::dsSetKey) EndKeyEdit(true);
}

void TVARNOKDataSet::Cancel() {
    TDataSet::Cancel();
    if (State() == platform::dsSetKey) EndKeyEdit(false);
}

// ---------------------------------------------------------------- ranges

bool TVARNOKDataSet::ApplyRange() {
    if (FCursor == nullptr || FKeyBuffers[kiRangeStart].empty()) return false;
    if (FKeyBuffers[kiRangeStart] == FKeyBuffers[kiCurRangeStart] &&
        FKeyBuffers[kiRangeEnd] == FKeyBuffers[kiCurRangeEnd])
        return false;
    const uint8_t* startBuffer = KeyBuffer(kiRangeStart);
    const uint8_t* endBuffer = KeyBuffer(kiRangeEnd);
    // The start key, then the end key one key size further.
    constexpr size_t keySize = size_t(MaxKeySize);
    std::vector<uint8_t> keys(2 * keySize, 0);
    const uint8_t* start = nullptr;
    const uint8_t* end = nullptr;
    if (KeyIsSet(startBuffer)) {
        const uint8_t* record = startBuffer + KeyHeaderSize;
        FCursor->BuildKey(record, keys.data(), record);
        start = keys.data();
    }
    if (KeyIsSet(endBuffer)) {
        const uint8_t* record = endBuffer + KeyHeaderSize;
        FCursor->BuildKey(record, keys.data() + keySize, record);
        end = keys.data() + keySize;
    }
    FCursor->SetRange(true, start, KeyFieldCount(startBuffer), end, KeyFieldCount(endBuffer));
    FKeyBuffers[kiCurRangeStart] = FKeyBuffers[kiRangeStart];
    FKeyBuffers[kiCurRangeEnd] = FKeyBuffers[kiRangeEnd];
    FreeLookupCursor();
    return true;
}

bool TVARNOKDataSet::ResetRange() {
    if (FKeyBuffers[kiCurRangeStart].empty()) return false;
    if (!KeyIsSet(KeyBuffer(kiCurRangeStart)) && !KeyIsSet(KeyBuffer(kiCurRangeEnd))) return false;
    if (FCursor != nullptr) FCursor->ResetRange();
    InitKeyBuffer(KeyBuffer(kiCurRangeStart));
    InitKeyBuffer(KeyBuffer(kiCurRangeEnd));
    FreeLookupCursor();
    return true;
}

}  // namespace varnok3
