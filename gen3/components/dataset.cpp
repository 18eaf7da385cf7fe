// The dataset component: the cursor, field definitions, record buffers,
// fetching, navigation, bookmarks, field values and editing.
#include "gen3/components/dataset.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "gen3/components/blob_stream.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/support/engine_exception.h"
#include "platform/application.h"

namespace varnok3 {

using platform::TBookmark;
using platform::TBookmarkFlag;
using platform::TComponent;
using platform::TDataSetState;
using platform::TField;
using platform::TGetMode;
using platform::TGetResult;
using platform::TRecordBuffer;

namespace {

// The record info: the record number, then the bookmark flag.
constexpr uint32_t RecInfoSize = 5;
// The record number is an int32_t in bytes 0 to 3, so the flag is the last of the 5 bytes.
constexpr uint32_t BookmarkFlagOffset = 4;
constexpr int16_t FetchOk = 0;

constexpr const char* NotInEditMode = "Table is not in edit or insert mode.";

std::string CannotModify(const TField& field) { return "Field " + field.DisplayName() + " cannot be modified."; }

// The states in which a field value may be written into a record buffer.
bool IsWritableState(TDataSetState state) {
    switch (state) {
        case platform::dsEdit: case platform::dsInsert: case platform::dsSetKey: case platform::dsCalcFields:
        case platform::dsFilter: case platform::dsNewValue: case platform::dsInternalCalc:
            return true;
        default:
            return false;
    }
}

// The states in which the calculated-field part of the record buffer is valid.
bool ShowsCalcFields(TDataSetState state) {
    // The old-value state is left out because FOldValues receives only the record part of a
    // buffer; its calculated part is not filled in.
    switch (state) {
        case platform::dsBrowse: case platform::dsEdit: case platform::dsInsert: case platform::dsCalcFields:
        case platform::dsBlockRead:
            return true;
        default:
            return false;
    }
}

// A data field shows a cursor field; calculated and lookup fields do not.
bool IsDataField(const TField& field) { return field.FieldKind() == platform::fkData; }

}  // namespace

// ---------------------------------------------------------------- field types

TEngineFieldType EngineFieldType(platform::TFieldType Type) {
    // Gives the engine's type and subtype, with {0, 0} for no counterpart. The mapping loses
    // detail: ftGuid and ftWideString both come back from PlatformFieldType as ftString, and
    // ftOraBlob comes back as ftBlob.
    switch (Type) {
        case platform::ftString: return {1, 0};
        case platform::ftFixedChar: return {1, 31};
        case platform::ftWideString: return {1, 32};
        case platform::ftGuid: return {1, 0};
        case platform::ftDate: return {2, 0};
        case platform::ftBlob: return {3, 0};
        case platform::ftMemo: return {3, 22};
        case platform::ftFmtMemo: return {3, 24};
        case platform::ftGraphic: return {3, 26};
        case platform::ftTypedBinary: return {3, 28};
        case platform::ftParadoxOle:
        case platform::ftDBaseOle:
        case platform::ftOraBlob:
        case platform::ftOraClob: return {3, 0};
        case platform::ftBoolean: return {4, 0};
        case platform::ftSmallint: return {5, 0};
        case platform::ftInteger: return {6, 0};
        case platform::ftAutoInc: return {6, 29};
        case platform::ftFloat: return {7, 0};
        case platform::ftCurrency: return {7, 21};
        case platform::ftBCD: return {8, 0};
        case platform::ftBytes: return {9, 0};
        case platform::ftTime: return {10, 0};
        case platform::ftDateTime: return {11, 0};
        case platform::ftWord: return {12, 0};
        case platform::ftVarBytes: return {15, 0};
        case platform::ftCursor: return {17, 0};
        case platform::ftLargeint: return {18, 0};
        case platform::ftADT: return {20, 0};
        case platform::ftArray: return {21, 0};
        case platform::ftReference: return {22, 0};
        case platform::ftDataSet: return {23, 0};
        // ftVariant, ftInterface, ftIDispatch, ftTimeStamp, ftFMTBcd and the rest.
        default: return {0, 0};
    }
}

// An unlisted subtype falls back to the plain type, so type 3 with an unlisted subtype is ftBlob.
// Types 13 and 19 are handled in this direction only. An unlisted type gives ftUnknown, and
// AddFieldDesc then leaves the field out.
platform::TFieldType PlatformFieldType(uint8_t Type, uint8_t Subtype) {
    switch (Type) {
        case 1: return Subtype == 31 ? platform::ftFixedChar : platform::ftString;
        case 2: return platform::ftDate;
        case 3:
            switch (Subtype) {
                case 22: return platform::ftMemo;
                case 24: return platform::ftFmtMemo;
                case 26: return platform::ftGraphic;
                case 28: return platform::ftTypedBinary;
                default: return platform::ftBlob;
            }
        case 4: return platform::ftBoolean;
        case 5: return platform::ftSmallint;
        case 6: return Subtype == 29 ? platform::ftAutoInc : platform::ftInteger;
        case 7: return Subtype == 21 ? platform::ftCurrency : platform::ftFloat;
        case 8: return platform::ftBCD;
        case 9: return platform::ftBytes;
        case 10: return platform::ftTime;
        case 11: return platform::ftDateTime;
        case 12: return platform::ftWord;
        case 13: return platform::ftInteger;
        case 15: return platform::ftVarBytes;
        case 18:
        case 19: return platform::ftLargeint;
        case 20: return platform::ftADT;
        case 21: return platform::ftArray;
        case 22: return platform::ftReference;
        case 23: return platform::ftDataSet;
        default: return platform::ftUnknown;
    }
}

// ---------------------------------------------------------------- creation and the cursor

TVARNOKDataSet::TVARNOKDataSet(TComponent* AOwner) : TDataSet(AOwner) {}

TVARNOKDataSet::~TVARNOKDataSet() = default;

// There is no cursor at this level, and OpenCursor raises on null, so a descendant has to supply
// one before it can be opened.
TDataCursor* TVARNOKDataSet::CreateHandle() { return nullptr; }

void TVARNOKDataSet::DestroyHandle() {
    if (FCursor == nullptr) return;
    TDataCursor* cursor = FCursor;
    // Cleared before closing, so that a failing CloseCursor cannot leave FCursor pointing at a
    // cursor that the unique_ptr has freed.
    FCursor = nullptr;
    // An SQL result cursor belongs to its statement.
    if (cursor->IsQueryResult()) return;
    std::unique_ptr<TDataCursor> owned(cursor);
    owned->CloseCursor(true);
}

void TVARNOKDataSet::OpenCursor(bool InfoQuery) {
    // The cursor is made before the inherited call because InternalInitFieldDefs and InternalOpen
    // return at once without one.
    FCursor = CreateHandle();
    if (FCursor == nullptr) platform::DatabaseError("Error creating table handle.");
    TDataSet::OpenCursor(InfoQuery);
}

void TVARNOKDataSet::CloseCursor() {
    // Holds the first failure so that both steps run. It is rethrown only when FCursor is null, so
    // the caller never gets the error with the old cursor still attached.
    std::exception_ptr failure;
    try {
        TDataSet::CloseCursor();
    } catch (...) {
        failure = std::current_exception();
    }
    // The cursor goes even when closing the buffers failed; the first failure is reported.
    try {
        DestroyHandle();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    FCursor = nullptr;
    if (failure) std::rethrow_exception(failure);
}

void TVARNOKDataSet::DoBeforeClose() {
    // A pending edit is settled while the cursor still exists. If that raises, the inherited step
    // is not reached.
    CheckBrowseMode();
    TDataSet::DoBeforeClose();
}

void TVARNOKDataSet::InternalHandleException() { platform::Application().HandleException(this); }

// ---------------------------------------------------------------- field definitions

void TVARNOKDataSet::InternalInitFieldDefs() {
    FieldDefs().Clear();
    if (FCursor == nullptr) return;
    // Cursor fields are numbered from 1. A hidden field is skipped but keeps its number: with
    // field 2 of 3 hidden, the definitions carry the field numbers 1 and 3, so a field number must
    // not be used as an index into the definitions.
    for (int32_t n = 1; n <= FCursor->GetFieldCount(); ++n) {
        const TFieldDescriptor& descriptor = FCursor->Fields().GetFieldDescriptor(n);
        if (descriptor.Hidden) continue;
        AddFieldDesc(descriptor, descriptor.Required, n);
    }
}

void TVARNOKDataSet::AddFieldDesc(const TFieldDescriptor& Descriptor, bool Required, int FieldNo) {
    std::string name = Descriptor.Name;
    // The counter is always added to the original name, so three fields named "Total" become
    // "Total", "Total_1" and "Total_2".
    for (int counter = 1; FieldDefs().IndexOf(name) >= 0; ++counter)
        name = Descriptor.Name + "_" + std::to_string(counter);
    const platform::TFieldType type = PlatformFieldType(Descriptor.Type, Descriptor.Subtype);
    if (type == platform::ftUnknown) return;
    int size = 0;
    // Size means the length for text and byte fields and the number of decimals for BCD; for the
    // other types it stays 0.
    if (type == platform::ftString || type == platform::ftFixedChar || type == platform::ftBytes ||
        type == platform::ftVarBytes)
        size = Descriptor.Length;
    else if (type == platform::ftBCD)
        size = Descriptor.Decimals;
    // Each BeginUpdate needs its EndUpdate, also when adding the definition fails, or the
    // definitions would stay in their updating state.
    FieldDefs().BeginUpdate();
    try {
        platform::TFieldDef* definition = FieldDefs().Add(name, type, size, Required);
        definition->SetFieldNo(FieldNo);
        definition->SetPrecision(type == platform::ftBCD ? 32 : 0);
        definition->SetInternalCalcField(false);
    } catch (...) {
        FieldDefs().EndUpdate();
        throw;
    }
    FieldDefs().EndUpdate();
}

void TVARNOKDataSet::SetDisplayLabels() {
    if (FCursor == nullptr || !FAutoDisplayLabels) return;
    for (int i = 0; i < Fields().Count(); ++i) {
        TField* field = Fields()[i];
        // Calculated and lookup fields have no descriptor in the cursor, so asking for one by
        // their number must be avoided.
        if (!IsDataField(*field) || field->FieldNo() < 1) continue;
        const std::string& description = FCursor->Fields().GetFieldDescriptor(field->FieldNo()).Description;
        if (!description.empty()) field->SetDisplayLabel(description);
    }
}

void TVARNOKDataSet::SetAutoDisplayLabels(bool Value) {
    // Switching this off leaves the labels already set as they are, since SetDisplayLabels then
    // returns at once.
    FAutoDisplayLabels = Value;
    SetDisplayLabels();
}

void TVARNOKDataSet::SetFieldOrigins() {
    if (FCursor == nullptr) return;
    for (int i = 0; i < Fields().Count(); ++i) {
        TField* field = Fields()[i];
        if (!IsDataField(*field) || field->FieldNo() < 1) continue;
        field->SetOrigin(FCursor->Fields().GetFieldDescriptor(field->FieldNo()).QualifiedName);
    }
}

// ---------------------------------------------------------------- open and close

void TVARNOKDataSet::InternalOpen() {
    if (FCursor == nullptr) return;
    FRecordSize = uint16_t(FCursor->GetRecordSize());
    // A bookmark is a key of the current index, so its size changes with the index, and with it
    // the layout of the record buffers.
    SetBookmarkSize(FCursor->GetCurrentKeySize());
    FCanModify = !FCursor->IsReadOnly();
    // Marking the definitions as out of date makes Update build them again from this cursor
    // instead of keeping those of an earlier opening.
    FieldDefs().SetUpdated(false);
    FieldDefs().Update();
    GetIndexInfo();
    // Fields are created only when none were declared; InternalClose destroys them under the same
    // condition.
    if (DefaultFields()) CreateFields();
    BindFields(true);
    SetDisplayLabels();
    SetFieldOrigins();
    // The calculated-field part is known only once the fields are bound.
    SetBufferLayout(false);
    FOldValues.assign(FRecordBufferSize, 0);
    AllocKeyBuffers();
    FCursor->SetRecordsPerBlock(uint32_t(FReadAheadRecords));
    FCursor->SetToBegin();
    // A master-detail range needs the key buffers.
    PrepareCursor();
    OpenFilters();
}

void TVARNOKDataSet::InternalClose() {
    // Takes down what InternalOpen set up. The cursor itself is still there and goes afterwards,
    // when CloseCursor calls DestroyHandle.
    CloseFiltersAndKeys();
    FOldValues.clear();
    FOldValues.shrink_to_fit();
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    FCanModify = false;
}

// ---------------------------------------------------------------- record buffers

void TVARNOKDataSet::SetBufferLayout(bool Refresh) {
    // A refresh reads the sizes again from the cursor. Buffers allocated under the old layout must
    // not be used with the new offsets.
    if (Refresh && FCursor != nullptr) {
        FRecordSize = uint16_t(FCursor->GetRecordSize());
        SetBookmarkSize(FCursor->GetCurrentKeySize());
    }
    // The parts follow one another: record, calculated fields, record info, bookmark. With a
    // record of 100 bytes, 20 calculated bytes and a 12-byte bookmark, the info starts at 120, its
    // flag is at 124, the bookmark starts at 125 and the buffer has 137 bytes.
    FRecInfoOffset = uint32_t(FRecordSize) + uint32_t(CalcFieldsSize());
    FBookmarkOffset = FRecInfoOffset + RecInfoSize;
    FRecordBufferSize = FBookmarkOffset + uint32_t(BookmarkSize());
}

// The parentheses zero the buffer, so calculated fields start out without values. The size is the
// one of the latest SetBufferLayout.
TRecordBuffer TVARNOKDataSet::AllocRecordBuffer() { return new uint8_t[FRecordBufferSize](); }

void TVARNOKDataSet::FreeRecordBuffer(TRecordBuffer& Buffer) {
    delete[] Buffer;
    Buffer = nullptr;
}

int32_t TVARNOKDataSet::BufferRecNo(TRecordBuffer Buffer) const {
    int32_t value = 0;
    // Copied rather than read through a pointer, because the offset depends on the record size and
    // need not be aligned for an int32_t.
    std::memcpy(&value, Buffer + FRecInfoOffset, sizeof value);
    return value;
}

void TVARNOKDataSet::SetBufferRecNo(TRecordBuffer Buffer, int32_t Value) const {
    std::memcpy(Buffer + FRecInfoOffset, &Value, sizeof Value);
}

void TVARNOKDataSet::GetBookmarkData(TRecordBuffer Buffer, uint8_t* Data) {
    std::memcpy(Data, Buffer + FBookmarkOffset, size_t(BookmarkSize()));
}

void TVARNOKDataSet::SetBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) {
    std::memcpy(Buffer + FBookmarkOffset, Data, size_t(BookmarkSize()));
}

TBookmarkFlag TVARNOKDataSet::GetBookmarkFlag(TRecordBuffer Buffer) {
    return TBookmarkFlag(Buffer[FRecInfoOffset + BookmarkFlagOffset]);
}

void TVARNOKDataSet::SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) {
    Buffer[FRecInfoOffset + BookmarkFlagOffset] = uint8_t(Value);
}

void TVARNOKDataSet::ClearCalcFields(TRecordBuffer Buffer) {
    // The first byte of each calculated field's slot tells whether it has a value, so zeroing the
    // part makes them all null.
    std::memset(Buffer + FRecordSize, 0, size_t(CalcFieldsSize()));
}

void TVARNOKDataSet::InitRecord(TRecordBuffer Buffer) {
    TDataSet::InitRecord(Buffer);
    // The record has no place in the cursor yet. The flag keeps GetCurrentRecord from trying to
    // fetch it.
    SetBufferRecNo(Buffer, -1);
    SetBookmarkFlag(Buffer, platform::bfInserted);
}

void TVARNOKDataSet::InternalInitRecord(TRecordBuffer Buffer) {
    if (FCursor != nullptr) FCursor->InitRecordBuffer(Buffer);
}

bool TVARNOKDataSet::GetActiveRecordBuffer(TRecordBuffer& Buffer) {
    // The dataset state decides which buffer field access works on, so the same field can read the
    // active record, the key being entered, the filter's record or the old values. A false result
    // means that there is no record to read or write.
    switch (State()) {
        case platform::dsBrowse: Buffer = IsEmpty() ? nullptr : ActiveBuffer(); break;
        case platform::dsEdit:
        case platform::dsInsert:
        case platform::dsNewValue: Buffer = ActiveBuffer(); break;
        case platform::dsCalcFields: Buffer = CalcBuffer(); break;
        case platform::dsFilter: Buffer = FFilterBuffer; break;
        case platform::dsSetKey:
            // The record part of the current key buffer.
            Buffer = FKeyIndex >= 0 && !FKeyBuffers[size_t(FKeyIndex)].empty()
                         ? FKeyBuffers[size_t(FKeyIndex)].data() + KeyHeaderSize
                         : nullptr;
            break;
        case platform::dsOldValue: Buffer = FOldValues.empty() ? nullptr : FOldValues.data(); break;
        case platform::dsBlockRead:
            // The block holds bare records one after another, without calculated part, record info
            // or bookmark. With 100-byte records, position 3 starts at byte 300.
            Buffer = FBlockBuffer.empty() ? nullptr : FBlockBuffer.data() + size_t(FBlockPosition) * FRecordSize;
            break;
        default: Buffer = nullptr; break;
    }
    return Buffer != nullptr;
}

// ---------------------------------------------------------------- fetching and navigation

TGetResult TVARNOKDataSet::GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) {
    if (FCursor == nullptr) return platform::grError;
    int16_t code = 0;
    std::string text;
    try {
        switch (GetMode) {
            case platform::gmCurrent: code = FCursor->GetCurRecord(Buffer, false); break;
            case platform::gmNext: code = FCursor->GetNextRecord(Buffer); break;
            case platform::gmPrior: code = FCursor->GetPriorRecord(Buffer); break;
        }
    } catch (const platform::Exception& e) {
        // The cursor may report trouble by a code or by an exception; both end up in code, so the
        // tests below treat them alike.
        code = int16_t(GetErrorCode(e));
        text = e.Message;
    }
    // Reaching either end is an ordinary result and does not raise, whatever DoCheck says.
    if (code == VARNOK_BOF) return platform::grBOF;
    if (code == VARNOK_EOF) return platform::grEOF;
    if (code != FetchOk) {
        if (DoCheck) FCursor->RaiseErrorWithText(code, text);
        return platform::grError;
    }
    // The record number and the bookmark are asked of the cursor's current position, so they must
    // be taken before the cursor moves again. On failure these parts of the buffer are left
    // untouched.
    SetBookmarkFlag(Buffer, platform::bfCurrent);
    SetBufferRecNo(Buffer, FCursor->GetRecNo());
    GetCalcFields(Buffer);
    FCursor->GetBookmark(Buffer + FBookmarkOffset);
    return platform::grOK;
}

bool TVARNOKDataSet::GetCurrentRecord(TRecordBuffer Buffer) {
    // A newly inserted record is refused, since the cursor has nothing to fetch for it.
    if (FCursor == nullptr || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != platform::bfCurrent) return false;
    // Reading ahead can leave the cursor away from the active record, so it is moved there before
    // the fetch.
    UpdateCursorPos();
    return FCursor->GetCurRecord(Buffer, false) == FetchOk;
}

void TVARNOKDataSet::InternalFirst() {
    if (FCursor != nullptr) FCursor->SetToBegin();
}

void TVARNOKDataSet::InternalLast() {
    if (FCursor != nullptr) FCursor->SetToEnd();
}

void TVARNOKDataSet::InternalRefresh() {
    if (FCursor != nullptr) FCursor->Refresh();
}

int TVARNOKDataSet::GetRecNo() {
    CheckActive();
    // While calculated fields are worked out, the record in question is in the calculation buffer
    // and need not be the active one. A record being inserted gives the -1 set by InitRecord.
    const TRecordBuffer buffer = State() == platform::dsCalcFields ? CalcBuffer() : ActiveBuffer();
    return buffer != nullptr ? BufferRecNo(buffer) : 0;
}

void TVARNOKDataSet::SetRecNo(int Value) {
    CheckBrowseMode();
    // Going to the present record returns before the scroll events, so handlers are not called for
    // a move that does not happen.
    if (Value == RecNo()) return;
    DoBeforeScroll();
    if (FCursor != nullptr) FCursor->SetToRecNo(Value);
    Resync({platform::rmCenter});
    DoAfterScroll();
}

namespace {

// Runs a buffer fill with the cursor reading BufferCount records ahead and
// puts the cursor's own count back however the fill ends.
template <class Fill>
int WithBufferReadAhead(TDataCursor& cursor, int bufferCount, Fill&& fill) {
    const uint32_t saved = cursor.GetRecordsPerBlock();
    // A dataset without buffers still reads at least one record at a time.
    cursor.SetRecordsPerBlock(uint32_t(std::max(bufferCount, 1)));
    int count = 0;
    try {
        count = fill();
    } catch (...) {
        cursor.SetRecordsPerBlock(saved);
        throw;
    }
    cursor.SetRecordsPerBlock(saved);
    return count;
}

}  // namespace

int TVARNOKDataSet::GetNextRecords() {
    if (FCursor == nullptr) return 0;
    // The lambda names the base class so that the call does not come back to this override. One
    // block read by the cursor can then serve the whole fill.
    return WithBufferReadAhead(*FCursor, BufferCount(), [this] { return TDataSet::GetNextRecords(); });
}

int TVARNOKDataSet::GetPriorRecords() {
    if (FCursor == nullptr) return 0;
    return WithBufferReadAhead(*FCursor, BufferCount(), [this] { return TDataSet::GetPriorRecords(); });
}

int TVARNOKDataSet::GetRecordCount() {
    CheckActive();
    return FCursor != nullptr ? FCursor->GetRecordCount() : 0;
}

void TVARNOKDataSet::SetBlockReadSize(int Value) {
    if (Value == BlockReadSize()) return;
    if (Value <= 0) {
        // The base leaves block reading before the buffer is released, so fields are not read from
        // a block that is being taken away.
        TDataSet::SetBlockReadSize(Value);
        FBlockBuffer.clear();
        FBlockBuffer.shrink_to_fit();
        return;
    }
    // The request is ignored without an error in these cases. The test for a zero record size also
    // protects the division below.
    if (FCursor == nullptr || Eof() || BufferCount() >= 2 || FRecordSize == 0) return;
    FBlockBuffer.clear();
    UpdateCursorPos();
    // One step back, so that the first block starts at the current record.
    FCursor->GetPriorRecord(nullptr);
    // The value counts records, except that the largest int asks for a block of 65536 bytes. With
    // 100-byte records, 50 gives 5000 bytes and a capacity of 50, while the largest int gives a
    // capacity of 655. A record size fits in 16 bits, so at least one record fits then too.
    const size_t bytes = Value == std::numeric_limits<int>::max() ? 65536 : size_t(Value) * FRecordSize;
    FBlockCapacity = int32_t(bytes / FRecordSize);
    FBlockBuffer.assign(size_t(FBlockCapacity) * FRecordSize, 0);
    // Position and count both equal to the capacity look like a full block that has been used up,
    // so the BlockReadNext below goes straight to reading.
    FBlockPosition = FBlockCapacity;
    FBlockCount = FBlockCapacity;
    FBlockTotal = 0;
    TDataSet::SetBlockReadSize(Value);
    BlockReadNext();
}

void TVARNOKDataSet::BlockReadNext() {
    // With a capacity of 3, a full block serves positions 0, 1 and 2 and the next call reads
    // again. If that gives one record, it is served at position 0, and the call after it finds a
    // count of 1 below 3 and ends the reading without asking the cursor.
    if (FBlockPosition < FBlockCount - 1) {
        ++FBlockPosition;
    } else if (FBlockCount < FBlockCapacity) {
        // The last block was short: the reading is at its end.
        Last();
        return;
    } else {
        // Goes in as the number of records wanted and comes back as the number read.
        int32_t count = FBlockCapacity;
        int16_t code = 0;
        std::string text;
        try {
            code = FCursor->ReadRecordBlock(count, FBlockBuffer.data());
        } catch (const platform::Exception& e) {
            code = int16_t(GetErrorCode(e));
            text = e.Message;
        }
        // The end of the data is no error here: records read before it are still served, and a
        // count of 0 is handled below.
        if (code != FetchOk && code != VARNOK_EOF) FCursor->RaiseErrorWithText(code, text);
        FBlockCount = count;
        if (count == 0) {
            Last();
            return;
        }
        FBlockTotal += count;
        FBlockPosition = 0;
    }
    // The block has no room for calculated fields, so they are worked out in the temporary buffer,
    // where GetFieldData looks for them during block reading.
    if (CalcFieldsSize() > 0) GetCalcFields(TempBuffer());
    DataEvent(platform::deDataSetScroll, {});
}

bool TVARNOKDataSet::IsSequenced() {
    // A false result tells users of the dataset, such as a grid's scroll bar, not to take record
    // numbers as positions.
    return FCursor != nullptr && !FCursor->IsFiltered() && !(FCursor->IsQueryResult() && FCursor->IsSourceCursor());
}

// ---------------------------------------------------------------- bookmarks

void TVARNOKDataSet::InternalGotoBookmark(const uint8_t* Bookmark) {
    if (FCursor != nullptr) FCursor->SetToBookmark(Bookmark, false, false);
}

// Uses the bookmark that GetRecord stored in the buffer, so the buffer must hold a fetched record.
void TVARNOKDataSet::InternalSetToRecord(TRecordBuffer Buffer) { InternalGotoBookmark(Buffer + FBookmarkOffset); }

bool TVARNOKDataSet::BookmarkValid(const TBookmark& Bookmark) {
    if (FCursor == nullptr) return false;
    // A bookmark of another length names no record of the current index.
    if (Bookmark.size() != size_t(BookmarkSize())) return false;
    // The test below really moves the cursor, so the dataset is told first that the cursor may no
    // longer be at the active record.
    CursorPosChanged();
    return FCursor->SetToBookmark(Bookmark.data(), false, false);
}

int TVARNOKDataSet::CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) {
    // An empty bookmark sorts after any other, and two empty ones are equal.
    if (Bookmark1.empty() || Bookmark2.empty()) {
        if (Bookmark1.empty() && Bookmark2.empty()) return 0;
        return Bookmark1.empty() ? 1 : -1;
    }
    if (FCursor == nullptr) return 0;
    const size_t size = size_t(BookmarkSize());
    // Bookmarks of another length are never read past their end.
    if (Bookmark1.size() != size || Bookmark2.size() != size) {
        const auto order = Bookmark1 <=> Bookmark2;
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    const int order = FCursor->CompareBookmarks(Bookmark1.data(), Bookmark2.data());
    // Reduced to -1, 0 or 1, as in the branch above, so callers may compare with these values.
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// ---------------------------------------------------------------- field data

bool TVARNOKDataSet::GetFieldData(TField* Field, void* Buffer) {
    // A positive number names a cursor field. Other fields live in the calculated part, where a
    // slot is one mark byte followed by the value: with a record of 100 bytes and an offset of 10,
    // the mark is at 110 and the value starts at 111.
    if (Field->FieldNo() > 0) return GetFieldData(Field->FieldNo(), Buffer);
    TRecordBuffer record = State() == platform::dsBlockRead ? TempBuffer() : nullptr;
    if (record == nullptr && !GetActiveRecordBuffer(record)) return false;
    if (!ShowsCalcFields(State())) return true;
    const uint8_t* slot = record + FRecordSize + Field->Offset();
    const bool hasValue = slot[0] != 0;
    // A null Buffer only asks whether there is a value.
    if (hasValue && Buffer != nullptr) std::memcpy(Buffer, slot + 1, size_t(Field->DataSize()));
    return hasValue;
}

bool TVARNOKDataSet::GetFieldData(int FieldNo, void* Buffer) {
    TRecordBuffer record = nullptr;
    if (!GetActiveRecordBuffer(record) || FCursor == nullptr) return false;
    // Starts as true, so a field counts as null unless the cursor says otherwise.
    bool isNull = true;
    if (Buffer != nullptr) {
        FCursor->GetField(FieldNo, record, isNull, static_cast<uint8_t*>(Buffer));
    } else {
        // Only whether there is a value: read into a scratch buffer.
        std::vector<uint8_t> scratch(size_t(FCursor->Fields().GetFieldDescriptor(FieldNo).StoredSize) + 8, 0);
        FCursor->GetField(FieldNo, record, isNull, scratch.data());
    }
    return !isNull;
}

void TVARNOKDataSet::SetFieldData(TField* Field, const void* Buffer) {
    const TDataSetState state = State();
    if (!IsWritableState(state)) platform::DatabaseError(NotInEditMode);
    // A search key consists of index fields only, so in this state other fields are refused.
    if (state == platform::dsSetKey && (Field->FieldNo() < 0 || !GetIsIndexField(Field)))
        platform::DatabaseError("Field " + Field->DisplayName() + " is not in the current index.");
    TRecordBuffer record = nullptr;
    // A state without a record buffer has nowhere to put the value.
    if (!GetActiveRecordBuffer(record)) platform::DatabaseError(NotInEditMode);
    if (Field->FieldNo() < 1) {
        uint8_t* slot = record + FRecordSize + Field->Offset();
        // A null Buffer clears only the mark; the old value bytes remain but are no longer read.
        slot[0] = Buffer != nullptr ? 1 : 0;
        if (Buffer != nullptr) std::memcpy(slot + 1, Buffer, size_t(Field->DataSize()));
    } else {
        // While calculated fields are worked out, only they may be written, not the stored fields
        // of the record.
        if (state == platform::dsCalcFields) platform::DatabaseError(NotInEditMode);
        // Key and filter values do not change the record, so read-only fields are accepted there.
        if (Field->ReadOnly() && state != platform::dsSetKey && state != platform::dsFilter)
            platform::DatabaseError(CannotModify(*Field));
        // Validation comes before the write, so a rejected value leaves the record buffer as it
        // was.
        Field->Validate(Buffer);
        if (Field->FieldKind() != platform::fkInternalCalc && FCursor != nullptr)
            FCursor->PutField(Field->FieldNo(), record, false, false, static_cast<const uint8_t*>(Buffer));
    }
    // Writes in these states send no field-change event; those in edit, insert and key entry do.
    if (state == platform::dsCalcFields || state == platform::dsFilter || state == platform::dsNewValue) return;
    DataEvent(platform::deFieldChange, Field);
}

void TVARNOKDataSet::SetStateFieldValue(TDataSetState State, TField* Field, const platform::Variant& Value) {
    // The old values are the snapshot taken when the edit began and must stay what the record held
    // then.
    if (State == platform::dsOldValue) platform::DatabaseError(CannotModify(*Field));
    TDataSet::SetStateFieldValue(State, Field, Value);
}

void TVARNOKDataSet::CloseBlob(TField* Field) {
    TRecordBuffer record = ActiveBuffer();
    if (FCursor == nullptr || record == nullptr) return;
    FCursor->FreeBlob(Field->FieldNo(), record, false, false);
}

int TVARNOKDataSet::GetBlobFieldData(int FieldNo, std::vector<uint8_t>& Buffer) {
    // With block reads on, a failing read only gives no data.
    const bool raise = BlockReadSize() == 0;
    TRecordBuffer record = nullptr;
    int32_t size = 0;
    int16_t code = 0;
    // A refresh re-reads the record; the record changing again under a second
    // try is reported rather than chased for ever.
    for (bool refreshed = false;; refreshed = true) {
        // The buffer is looked up again on each try, because after a refresh the active record may
        // be another or none.
        if (FCursor == nullptr || !GetActiveRecordBuffer(record)) return 0;
        try {
            code = FCursor->OpenBlob(FieldNo, record, bmRead, false, false, size);
        } catch (const platform::Exception& e) {
            code = int16_t(GetErrorCode(e));
        }
        if (code != VARNOK_KEYORRECDELETED || refreshed) break;
        Refresh();
    }
    const std::string fieldName = FCursor->Fields().GetFieldDescriptor(FieldNo).Name;
    if (code != 0) {
        if (raise) FCursor->RaiseErrorWithField(code, fieldName);
        return 0;
    }
    if (size == 0) {
        // An empty value was opened like any other and has to be given back too.
        FCursor->FreeBlob(FieldNo, record, false, false);
        return 0;
    }
    // Grows with a quarter to spare, so 1000 bytes give a buffer of 1250, and never shrinks, so
    // that a caller can reuse it for many records. The length of the data is therefore the return
    // value, not the size of the buffer.
    if (Buffer.size() < size_t(size)) Buffer.resize(size_t(size) + size_t(size) / 4);
    int32_t read = 0;
    int16_t readCode = 0;
    try {
        readCode = FCursor->GetBlob(FieldNo, record, 0, Buffer.data(), size, read, false);
    } catch (const platform::Exception& e) {
        readCode = int16_t(GetErrorCode(e));
    }
    // Given back before any error is raised, so a failed read does not leave the value open.
    FCursor->FreeBlob(FieldNo, record, false, false);
    if (readCode != 0 && raise) FCursor->RaiseErrorWithField(readCode, fieldName);
    return readCode == 0 ? size : 0;
}

std::unique_ptr<platform::TStream> TVARNOKDataSet::CreateBlobStream(TField* Field, platform::TBlobStreamMode Mode) {
    auto* blob = dynamic_cast<platform::TBlobField*>(Field);
    // A null field and a field of another kind both end in the cast error. The caller owns the
    // stream returned.
    if (blob == nullptr) throw platform::EInvalidCast();
    return std::make_unique<TVARNOKBlobStream>(blob, Mode);
}

int TVARNOKDataSet::Translate(const char* Source, char* Destination, bool) {
    const size_t length = std::strlen(Source);
    // The text is passed on without conversion. The copy may overlap and includes the closing
    // zero, so Destination needs room for one byte more than the length returned.
    if (Destination != Source) std::memmove(Destination, Source, length + 1);
    return int(length);
}

// ---------------------------------------------------------------- editing

void TVARNOKDataSet::InternalEdit() {
    if (FCursor == nullptr) return;
    int16_t code = 0;
    std::string text;
    try {
        // The record is read again into the active buffer before the snapshot is taken, so the old
        // values are those the cursor holds now and not those of an earlier fetch. A failure is
        // raised below, which keeps the edit from starting.
        code = FCursor->GetCurRecord(ActiveBuffer(), true);
        if (code == FetchOk && FOldValues.size() >= FRecordSize)
            std::memcpy(FOldValues.data(), ActiveBuffer(), FRecordSize);
    } catch (const platform::Exception& e) {
        code = int16_t(GetErrorCode(e));
        text = e.Message;
    }
    if (code != FetchOk) FCursor->RaiseErrorWithText(code, text);
}

void TVARNOKDataSet::InternalPost() {
    // A missing required value raises before the cursor is touched.
    CheckRequiredFields();
    if (FCursor == nullptr) return;
    // Only an edit has an existing record to change; in the other case the buffer is added as a
    // new record.
    if (State() == platform::dsEdit) FCursor->ModifyRecord(ActiveBuffer(), true, true);
    else FCursor->AppendRecord(ActiveBuffer(), true);
}

void TVARNOKDataSet::InternalCancel() {
    if (FCursor == nullptr) return;
    // An inserted record exists only in its buffer, so the cursor has no record change to take
    // back for it.
    if (State() == platform::dsEdit) FCursor->CancelRecord();
    // A local cursor gives back every BLOB the edit held open.
    FCursor->FreeAllBlobs(false, false);
}

void TVARNOKDataSet::InternalDelete() {
    if (FCursor != nullptr) FCursor->DeleteRecord(ActiveBuffer(), true);
}

void TVARNOKDataSet::InternalAddRecord(TRecordBuffer Buffer, bool) {
    // The table gives the record its place: appending and inserting are one.
    if (FCursor != nullptr) FCursor->AppendRecord(Buffer, true);
}

void TVARNOKDataSet::DoOnNewRecord() {
    if (FCopyOnAppend) {
        // The cursor is brought into place first, because the clone takes its source from the
        // cursor and only writes to the buffer given.
        UpdateCursorPos();
        TRecordBuffer record = nullptr;
        if (FCursor != nullptr && GetActiveRecordBuffer(record)) {
            FCursor->CloneCurRecord(record);
            if (FOldValues.size() >= FRecordSize) std::memcpy(FOldValues.data(), record, FRecordSize);
        }
    } else if (FCursor != nullptr && FOldValues.size() >= FRecordSize) {
        // Without copying there is no earlier record, so values left over from the last edit must
        // not show as old values.
        FCursor->ClearRecordBuffer(FOldValues.data());
    }
    // The inherited call comes last, so an OnNewRecord handler sees the copied values and can
    // overwrite them.
    TDataSet::DoOnNewRecord();
}

}  // namespace varnok3
