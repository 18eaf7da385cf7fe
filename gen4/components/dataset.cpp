// The dataset core: opening and closing over the cursor, the record buffers,
// fetching and navigation, record numbers and counts, bookmarks.
//
// The framework asks for records one buffer at a time; each fetch copies the
// cursor's record image into the buffer and notes beside it the record number
// the cursor reported and the record's bookmark, so that a buffer always
// answers `RecNo` and finds its record again without asking the cursor. The
// cursor owns the truth about numbers and counts: ranges and filters are
// already in what it reports.
#include <algorithm>
#include <cstring>

#include "gen4/components/dataset.h"
#include "gen4/components/engine_component.h"
#include "gen4/components/field_type_map.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/engine_exception.h"
#include "platform/application.h"

namespace varnok4 {

using namespace platform;

namespace {

// Where the bookmark flag sits after the record number in the record-info area.
constexpr uint32_t BookmarkFlagOffset = 4;
// Longest message text an engine error carries.
constexpr size_t MaxErrorMessageText = 255;

// The engine component's choice between filtered and table record counts; the
// filtered count when there is no engine component.
bool FilterRecordCounts() {
    const TVARNOKEngine* engine = GetGlobalEngine();
    return engine == nullptr || engine->FilterRecordCounts();
}

// The cursor steps through filter bitmaps (an active filter, or natural order)
// or is a live query result: its filtered count takes a full evaluation.
bool CountsByBitmap(const TDataCursor& cursor) {
    return cursor.Position.Filtered || (cursor.LiveResult && cursor.QuerySource);
}

}  // namespace

// ---------------------------------------------------------------- creation

TVARNOKDataSet::TVARNOKDataSet(TComponent* AOwner) : TVARNOKBaseDataSet(AOwner) { FReadAheadCount = 1; }

TVARNOKDataSet::~TVARNOKDataSet() { SetUpdateObject(nullptr); }

// ---------------------------------------------------------------- the cursor

TDataCursor* TVARNOKDataSet::CreateHandle() { return nullptr; }

void TVARNOKDataSet::DestroyHandle() {
    // A query's result cursor belongs to its statement.
    if (FCursor == nullptr || FCursor->LiveResult) return;
    std::unique_ptr<TDataCursor> cursor(FCursor);
    FCursor = nullptr;
    cursor->CloseCursor();
}

void TVARNOKDataSet::OpenCursor(bool InfoQuery) {
    FCursor = CreateHandle();
    if (FCursor == nullptr) DatabaseError("Error creating table handle", this);
    TDataSet::OpenCursor(InfoQuery);
}

void TVARNOKDataSet::CloseCursor() {
    std::exception_ptr failure;
    try {
        TDataSet::CloseCursor();
    } catch (...) {
        failure = std::current_exception();
    }
    // The cursor goes even when closing the buffers failed; the first failure is reported.
    if (FCursor != nullptr) {
        try {
            DestroyHandle();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        FCursor = nullptr;
    }
    if (failure) std::rethrow_exception(failure);
}

void TVARNOKDataSet::InternalHandleException() { Application().HandleException(this); }

void TVARNOKDataSet::DoBeforeClose() {
    const TDataSetState state = State();
    if (state == dsEdit || state == dsInsert || state == dsSetKey) Cancel();
    TVARNOKBaseDataSet::DoBeforeClose();
}

// ---------------------------------------------------------------- field definitions

void TVARNOKDataSet::InternalInitFieldDefs() {
    ClearFieldDefs();
    if (FCursor == nullptr) return;
    const int32_t count = FCursor->GetFieldCount();
    for (int32_t n = 1; n <= count; ++n) {
        const TFieldDescriptor* descriptor = FCursor->GetFieldDescriptor(n);
        if (descriptor == nullptr || descriptor->Hidden()) continue;
        const TFieldDefValues v = DescriptorToFieldDef(*descriptor);
        AddFieldDesc(v.FieldNo, v.Name, v.DataType, v.Size, v.Required, v.DefaultValue, v.MinValue, v.MaxValue,
                     v.Description, v.CharCase, v.Compression);
    }
}

void TVARNOKDataSet::ClearFieldDefs() { FieldDefs().Clear(); }

namespace {

// Data fields and the fields computed by the engine carry a cursor field's
// description and origin; calculated and lookup fields do not.
bool ShowsCursorField(const TField& field) {
    const TFieldKind kind = field.FieldKind();
    return kind == fkData || kind == fkInternalCalc || kind == fkAggregate;
}

}  // namespace

void TVARNOKDataSet::SetDisplayLabels() {
    if (FCursor == nullptr || !FAutoDisplayLabels) return;
    for (int i = 0; i < Fields().Count(); ++i) {
        TField* field = Fields()[i];
        if (!ShowsCursorField(*field)) continue;
        const TFieldDescriptor* descriptor = FCursor->GetFieldDescriptor(field->FieldNo());
        if (descriptor == nullptr) continue;
        const std::string description = descriptor->Description();
        if (!description.empty()) field->SetDisplayLabel(description);
    }
}

void TVARNOKDataSet::SetAutoDisplayLabels(bool Value) {
    if (Value == FAutoDisplayLabels) return;
    FAutoDisplayLabels = Value;
    SetDisplayLabels();
}

void TVARNOKDataSet::SetFieldOrigins() {
    if (FCursor == nullptr) return;
    for (int i = 0; i < Fields().Count(); ++i) {
        TField* field = Fields()[i];
        if (!ShowsCursorField(*field)) continue;
        const TFieldDescriptor* descriptor = FCursor->GetFieldDescriptor(field->FieldNo());
        if (descriptor != nullptr) field->SetOrigin(descriptor->QualifiedName());
    }
}

// ---------------------------------------------------------------- open and close

void TVARNOKDataSet::InternalOpen() {
    if (FCursor == nullptr) return;
    FRecordSize = uint16_t(FCursor->GetRecordSize());
    SetBookmarkSize(FCursor->GetCurrentKeySize());
    FCanModify = !FCursor->ReadOnly;
    FieldDefs().SetUpdated(false);
    FieldDefs().Update();
    GetIndexInfo();
    if (DefaultFields()) CreateFields();
    BindFields(true);
    SetDisplayLabels();
    SetFieldOrigins();
    // The calculated-field area is known only once the fields are bound.
    SetBufferLayout(false);
    FOldValues.assign(FRecordBufferSize, 0);
    AllocKeyBuffers();
    FCursor->Remote.RemoteReadCount = FReadAheadCount;
    PrepareCursor();
    if (Filtered()) ActivateFilters();
    FCursor->SetToBegin();
}

void TVARNOKDataSet::InternalClose() {
    // The cursor frees its filters when it closes.
    FExprFilter = nullptr;
    FFuncFilter = nullptr;
    FreeKeyBuffers();
    FOldValues.clear();
    FOldValues.shrink_to_fit();
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    FIndexFieldCount = 0;
    FIndexFields.fill(0);
    FIndexKeySize = 0;
    FIndexCaseInsensitive = false;
    FCanModify = false;
}

// ---------------------------------------------------------------- record buffers

void TVARNOKDataSet::SetBufferLayout(bool Recompute) {
    if (FCursor == nullptr) return;
    if (Recompute) {
        FRecordSize = uint16_t(FCursor->GetRecordSize());
        SetBookmarkSize(FCursor->GetCurrentKeySize());
    }
    FRecInfoOffset = uint32_t(FRecordSize) + uint32_t(CalcFieldsSize());
    FBookmarkOffset = FRecInfoOffset + RecInfoSize;
    FRecordBufferSize = FBookmarkOffset + uint32_t(BookmarkSize());
}

TRecordBuffer TVARNOKDataSet::AllocRecordBuffer() { return new uint8_t[FRecordBufferSize](); }

void TVARNOKDataSet::FreeRecordBuffer(TRecordBuffer& Buffer) {
    delete[] Buffer;
    Buffer = nullptr;
}

int32_t TVARNOKDataSet::BufferRecNo(TRecordBuffer Buffer) const {
    int32_t value = 0;
    std::memcpy(&value, Buffer + FRecInfoOffset, sizeof value);
    return value;
}

void TVARNOKDataSet::SetBufferRecNo(TRecordBuffer Buffer, int32_t Value) const {
    std::memcpy(Buffer + FRecInfoOffset, &Value, sizeof Value);
}

void TVARNOKDataSet::InternalInitRecord(TRecordBuffer Buffer) {
    if (FCursor != nullptr) FCursor->InitRecordBuffer(Buffer);
}

void TVARNOKDataSet::InitRecord(TRecordBuffer Buffer) {
    TVARNOKBaseDataSet::InitRecord(Buffer);
    SetBufferRecNo(Buffer, 0);
    SetBookmarkFlag(Buffer, bfInserted);
}

void TVARNOKDataSet::ClearCalcFields(TRecordBuffer Buffer) {
    std::memset(Buffer + FRecordSize, 0, size_t(CalcFieldsSize()));
}

bool TVARNOKDataSet::GetActiveRecordBuffer(TRecordBuffer& Buffer) {
    switch (State()) {
        case dsInactive:
        case dsBrowse:
        case dsBlockRead:
            Buffer = IsEmpty() ? nullptr : ActiveBuffer();
            break;
        case dsEdit:
        case dsInsert:
        case dsNewValue:
            Buffer = ActiveBuffer();
            break;
        case dsSetKey:
            Buffer = FKeyBufferIndex >= 0 ? KeyRecord(FKeyBufferIndex) : nullptr;
            break;
        case dsCalcFields:
            Buffer = CalcBuffer();
            break;
        case dsFilter:
            Buffer = FFilterBuffer;
            break;
        case dsOldValue:
            Buffer = FOldValues.empty() ? nullptr : FOldValues.data();
            break;
        default:
            Buffer = nullptr;
            break;
    }
    return Buffer != nullptr;
}

// ---------------------------------------------------------------- fetching

TGetResult TVARNOKDataSet::GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) {
    if (FCursor == nullptr) return grError;
    uint16_t code = 0;
    FLastFetchMessage.clear();
    try {
        switch (GetMode) {
            case gmCurrent: code = FCursor->GetCurRecord(Buffer, false); break;
            case gmNext: code = FCursor->GetNextRecord(Buffer); break;
            case gmPrior: code = FCursor->GetPriorRecord(Buffer); break;
        }
    } catch (const Exception& e) {
        code = TDataEngine::GetErrorCode(e);
        FLastFetchMessage = e.Message;
    }
    switch (code) {
        case FetchOk:
            SetBookmarkFlag(Buffer, bfCurrent);
            SetBufferRecNo(Buffer, FCursor->GetRecNo());
            GetCalcFields(Buffer);
            FCursor->GetBookmark(Buffer + FBookmarkOffset);
            return grOK;
        case VARNOK_BOF:
            SetBufferRecNo(Buffer, FCursor->GetRecNo());
            return grBOF;
        case VARNOK_EOF:
            SetBufferRecNo(Buffer, FCursor->GetRecNo());
            return grEOF;
        default:
            if (code == VARNOK_NOCURRREC) SetBufferRecNo(Buffer, FCursor->GetRecNo());
            if (DoCheck) FCursor->RaiseErrorWithText(code, FLastFetchMessage.substr(0, MaxErrorMessageText));
            return grError;
    }
}

bool TVARNOKDataSet::GetCurrentRecord(TRecordBuffer Buffer) {
    if (FCursor == nullptr || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
    UpdateCursorPos();
    return FCursor->GetCurRecord(Buffer, false) == FetchOk;
}

namespace {

// Lets a remote cursor fetch a whole window of records per request while the
// framework fills its buffers, and puts the cursor's own count back afterwards.
template <class Fill>
int WithWindowReadAhead(TDataCursor& cursor, int bufferCount, Fill&& fill) {
    const int32_t saved = cursor.Remote.RemoteReadCount;
    cursor.Remote.RemoteReadCount = std::max<int32_t>(bufferCount, saved);
    int count = 0;
    try {
        count = fill();
    } catch (...) {
        cursor.Remote.RemoteReadCount = saved;
        throw;
    }
    cursor.Remote.RemoteReadCount = saved;
    return count;
}

}  // namespace

int TVARNOKDataSet::GetNextRecords() {
    if (FCursor == nullptr) return 0;
    return WithWindowReadAhead(*FCursor, BufferCount(), [this] { return TVARNOKBaseDataSet::GetNextRecords(); });
}

int TVARNOKDataSet::GetPriorRecords() {
    if (FCursor == nullptr) return 0;
    return WithWindowReadAhead(*FCursor, BufferCount(), [this] { return TVARNOKBaseDataSet::GetPriorRecords(); });
}

void TVARNOKDataSet::SetBlockReadSize(int Value) {
    TVARNOKBaseDataSet::SetBlockReadSize(Value);
    SetReadAheadCount(Value);
}

void TVARNOKDataSet::SetReadAheadCount(int Value) {
    if (Value == FReadAheadCount || Value <= 0) return;
    FReadAheadCount = Value;
    // A closed dataset hands it over at the next open.
    if (Active() && FCursor != nullptr) FCursor->Remote.RemoteReadCount = Value;
}

// ---------------------------------------------------------------- navigation, numbers and counts

void TVARNOKDataSet::InternalFirst() {
    if (FCursor != nullptr) FCursor->SetToBegin();
}

void TVARNOKDataSet::InternalLast() {
    if (FCursor != nullptr) FCursor->SetToEnd();
}

void TVARNOKDataSet::InternalRefresh() {
    if (FCursor != nullptr) FCursor->Refresh();
}

void TVARNOKDataSet::PSReset() {
    TVARNOKBaseDataSet::PSReset();
    if (FCursor != nullptr) FCursor->Refresh();
}

int TVARNOKDataSet::GetRecNo() {
    CheckActive();
    const TRecordBuffer buffer = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
    return buffer != nullptr ? BufferRecNo(buffer) : 0;
}

void TVARNOKDataSet::SetRecNo(int Value) {
    CheckBrowseMode();
    if (Value == RecNo()) return;
    DoBeforeScroll();
    if (FCursor != nullptr) FCursor->SetToRecNo(Value);
    Resync({rmCenter});
    DoAfterScroll();
}

int TVARNOKDataSet::GetRecordCount() {
    CheckActive();
    if (FCursor == nullptr) return 0;
    if (!FilterRecordCounts() && CountsByBitmap(*FCursor)) return FCursor->GetTableRecordCount();
    return FCursor->GetRecordCount();
}

int TVARNOKDataSet::GetCursorRecordCount() {
    CheckActive();
    return FCursor != nullptr ? FCursor->GetRecordCount() : 0;
}

bool TVARNOKDataSet::IsSequenced() {
    if (FCursor == nullptr) return false;
    // Exactly where RecordCount is exact.
    return FilterRecordCounts() || !CountsByBitmap(*FCursor);
}

// ---------------------------------------------------------------- bookmarks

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

void TVARNOKDataSet::InternalGotoBookmark(const uint8_t* Bookmark) {
    // The record, or the one after it when it has gone; the framework checks which.
    if (FCursor != nullptr) FCursor->SetToBookmark(Bookmark, true);
}

void TVARNOKDataSet::InternalSetToRecord(TRecordBuffer Buffer) { InternalGotoBookmark(Buffer + FBookmarkOffset); }

bool TVARNOKDataSet::BookmarkValid(const TBookmark& Bookmark) {
    if (FCursor == nullptr) return false;
    // A bookmark of another length was taken on another index: it names no record here.
    if (Bookmark.size() != size_t(BookmarkSize())) return false;
    CursorPosChanged();
    return FCursor->SetToBookmark(Bookmark.data(), false);
}

int TVARNOKDataSet::CompareBookmarks(const TBookmark& Bookmark1, const TBookmark& Bookmark2) {
    if (Bookmark1.empty() || Bookmark2.empty()) {
        if (Bookmark1.empty() && Bookmark2.empty()) return 0;
        return Bookmark1.empty() ? 1 : -1;
    }
    if (FCursor == nullptr) return 0;
    const size_t size = size_t(BookmarkSize());
    if (Bookmark1.size() != size || Bookmark2.size() != size) {
        // Not keys of the current index: ordered by their bytes, never read past their end.
        const auto order = Bookmark1 <=> Bookmark2;
        return order < 0 ? -1 : (order > 0 ? 1 : 0);
    }
    const int order = FCursor->CompareBookmarks(Bookmark1.data(), Bookmark2.data());
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace varnok4
