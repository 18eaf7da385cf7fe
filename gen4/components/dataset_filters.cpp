// Filters, key buffers, ranges, index information and searching of the dataset.
//
// Filters. `Filter` with `FilterOptions` becomes the cursor's expression filter,
// `OnFilterRecord` its callback filter. Both live on the cursor; the dataset
// keeps their handles and replaces a filter whole whenever what it is built from
// changes. Switching `Filtered` on always builds fresh filters; switching it off
// only deactivates them, so that the cursor counts and navigates every record of
// the range again. A search may force the filters on while `Filtered` is False
// (`FFiltersForced`).
//
// Key buffers. Six buffers, each an 8-byte header (modified flag, field count)
// and a record image: the lookup key, the range start and end being edited, the
// range start and end as last applied to the cursor, and the copy kept while a
// key is edited. A range reaches the cursor only when the edited ends differ
// from those last applied, byte for byte.
//
// Searching. `Locate` and `Lookup` write the searched values into the temporary
// record buffer through the fields (state dsFilter), then let the cursor find a
// record with those values, through an index when one fits.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gen4/components/dataset.h"
#include "gen4/engine/btree/btree_position.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/engine/formats/index_file_format.h"
#include "platform/component.h"

namespace varnok4 {

using namespace platform;

namespace {

// Header of a key buffer.
constexpr size_t KeyOffsetModified = 0;    // uint8: the key was edited and posted
constexpr size_t KeyOffsetFieldCount = 4;  // int32: key fields the key covers, 0 all

// The most fields one locate or lookup compares (the width of an index's field list).
constexpr size_t MaxLocateFields = 128;

bool KeyModified(const uint8_t* buffer) { return buffer[KeyOffsetModified] != 0; }
void SetKeyModified(uint8_t* buffer, bool value) { buffer[KeyOffsetModified] = value ? 1 : 0; }
int32_t KeyFieldCount(const uint8_t* buffer) {
    int32_t count;
    std::memcpy(&count, buffer + KeyOffsetFieldCount, sizeof count);
    return count;
}
void SetKeyFieldCount(uint8_t* buffer, int32_t count) {
    std::memcpy(buffer + KeyOffsetFieldCount, &count, sizeof count);
}

// Restores a temporary state however the work under it ends.
class TTempStateGuard {
public:
    TTempStateGuard(TDataSetState saved, std::function<void(TDataSetState)> restore)
        : Saved(saved), Restore(std::move(restore)) {}
    ~TTempStateGuard() { Restore(Saved); }
    TTempStateGuard(const TTempStateGuard&) = delete;
    TTempStateGuard& operator=(const TTempStateGuard&) = delete;

private:
    TDataSetState Saved;
    std::function<void(TDataSetState)> Restore;
};

bool IsNoCurrentRecord(const EVARNOKEngineError& e) { return e.ErrorCode == VARNOK_NOCURRREC; }

}  // namespace

// ============================================================================
// Filters
// ============================================================================

void TVARNOKDataSet::SetFilterText(const std::string& Value) { UpdateExpressionFilter(Value, FilterOptions()); }

void TVARNOKDataSet::SetFilterOptions(TFilterOptions Value) { UpdateExpressionFilter(Filter(), Value); }

void TVARNOKDataSet::UpdateExpressionFilter(const std::string& Text, TFilterOptions Options) {
    const bool live = Active() && Filtered();
    if (live) {
        CheckBrowseMode();
        if (Text != Filter() || Options != FilterOptions()) {
            // A text the cursor refuses raises here, before anything is stored:
            // the filter in force stays in force.
            TFilter* replacement = Text.empty() ? nullptr : CreateExpressionFilter(Text, Options);
            ReplaceFilter(FExprFilter, replacement);
        }
    }
    TDataSet::SetFilterText(Text);
    TDataSet::SetFilterOptions(Options);
    if (live) First();
}

void TVARNOKDataSet::SetFiltered(bool Value) {
    if (!Active()) {
        // Applied at open.
        TDataSet::SetFiltered(Value);
        return;
    }
    CheckBrowseMode();
    if (Value != Filtered()) {
        TDataSet::SetFiltered(Value);
        if (Value) ActivateFilters();
        else DeactivateFilters();
    }
    // Also when nothing changed: controls expect to start from the first record.
    First();
}

void TVARNOKDataSet::SetOnFilterRecord(const TFilterRecordEvent& Value) {
    if (!Active() || !Filtered()) {
        TDataSet::SetOnFilterRecord(Value);
        return;
    }
    CheckBrowseMode();
    TDataSet::SetOnFilterRecord(Value);
    TFilter* replacement = Value ? CreateCallbackFilter() : nullptr;
    ReplaceFilter(FFuncFilter, replacement);
    First();
}

void TVARNOKDataSet::ActivateFilters() {
    if (FCursor == nullptr) return;
    TFilter* expression = Filter().empty() ? nullptr : CreateExpressionFilter(Filter(), FilterOptions());
    ReplaceFilter(FExprFilter, expression);
    TFilter* callback = OnFilterRecord() ? CreateCallbackFilter() : nullptr;
    ReplaceFilter(FFuncFilter, callback);
}

void TVARNOKDataSet::DeactivateFilters() {
    if (FCursor == nullptr) return;
    // The cursor reads a missing filter as "every filter": only the dataset's own are named.
    if (FFuncFilter != nullptr) FCursor->DeactivateFilter(FFuncFilter);
    if (FExprFilter != nullptr) FCursor->DeactivateFilter(FExprFilter);
}

TFilter* TVARNOKDataSet::CreateExpressionFilter(const std::string& Text, TFilterOptions Options) {
    if (FCursor == nullptr) return nullptr;
    return FCursor->AddFilter(nullptr, Text, nullptr, false, nullptr, false, true,
                              Options.Contains(foCaseInsensitive), Options.Contains(foNoPartialCompare));
}

TFilter* TVARNOKDataSet::CreateCallbackFilter() {
    if (FCursor == nullptr) return nullptr;
    // After the expression filters: the event sees only records they let through.
    return FCursor->AddFilter(this, std::string(), nullptr, false, &TVARNOKDataSet::FilterRecordCallback, true,
                              false, false, false);
}

void TVARNOKDataSet::ReplaceFilter(TFilter*& Handle, TFilter* NewFilter) {
    const bool activate = Filtered() || FFiltersForced;
    if (activate) CursorPosChanged();
    // A missing filter names every filter of the cursor: drop and activate only real ones.
    if (Handle != nullptr) {
        TFilter* old = Handle;
        Handle = nullptr;
        FCursor->DropFilter(old);
    }
    Handle = NewFilter;
    if (activate && NewFilter != nullptr) FCursor->ActivateFilter(NewFilter);
}

bool TVARNOKDataSet::FilterRecordCallback(void* DataSet, int32_t RecordSize, const uint8_t* RecordBuffer,
                                          int32_t PhysicalRecNo) {
    auto& self = *static_cast<TVARNOKDataSet*>(DataSet);
    // The event reads the record through the fields, which may reach past the
    // record image (calculated fields): it gets a whole record buffer of its own.
    const size_t size = std::max<size_t>(self.FRecordBufferSize, self.FRecordSize);
    std::vector<uint8_t> record(size, 0);
    std::memcpy(record.data(), RecordBuffer, std::min<size_t>(size_t(std::max(RecordSize, 0)), self.FRecordSize));

    const TRecordBuffer previousBuffer = self.FFilterBuffer;
    const TDataSetState saved = self.SetTempState(dsFilter);
    self.FFilterBuffer = record.data();
    bool accept = true;
    try {
        if (self.OnFilterRecord()) self.OnFilterRecord()(self, accept);
    } catch (...) {
        // The cursor is in the middle of evaluating: the application shows the
        // error and the record is judged as the event left it.
        self.InternalHandleException();
    }
    self.FFilterBuffer = previousBuffer;
    self.RestoreState(saved);
    return accept;
}

void TVARNOKDataSet::SetFiltersActive(bool Value) {
    if (!Active()) return;
    CheckBrowseMode();
    if (Value == FFiltersForced) return;
    FFiltersForced = Value;
    if (Value) ActivateFilters();
    else DeactivateFilters();
}

void TVARNOKDataSet::SaveAndClearFilters() {
    FSavedFilters.Filtered = Filtered();
    FSavedFilters.Forced = FFiltersForced;
    FSavedFilters.Filter = Filter();
    FSavedFilters.Options = FilterOptions();
    FSavedFilters.ExprFilter = FExprFilter;
    FSavedFilters.FuncFilter = FFuncFilter;
    // The cursor keeps the filters; the dataset only lets go of them.
    FExprFilter = nullptr;
    FFuncFilter = nullptr;
    TDataSet::SetFiltered(false);
    TDataSet::SetFilterText(std::string());
    TDataSet::SetFilterOptions({});
    for (int i = 0; i < KeyBufferCount; ++i) {
        FSavedKeyBuffers[size_t(i)] = FKeyBuffers[size_t(i)];
        std::fill(FKeyBuffers[size_t(i)].begin(), FKeyBuffers[size_t(i)].end(), uint8_t(0));
    }
}

bool TVARNOKDataSet::ClearFilters() {
    SetFiltered(false);
    SetFiltersActive(false);
    SetOnFilterRecord(nullptr);
    SetFilter(std::string());
    SetFilterOptions({});
    return ResetRange();
}

bool TVARNOKDataSet::RestoreFilters() {
    FExprFilter = FSavedFilters.ExprFilter;
    FFuncFilter = FSavedFilters.FuncFilter;
    FFiltersForced = FSavedFilters.Forced;
    TDataSet::SetFilterText(FSavedFilters.Filter);
    TDataSet::SetFilterOptions(FSavedFilters.Options);
    TDataSet::SetFiltered(FSavedFilters.Filtered);
    for (int i = 0; i < KeyBufferCount; ++i) FKeyBuffers[size_t(i)] = FSavedKeyBuffers[size_t(i)];
    // Emptied current-range buffers differ from any saved range, so the saved
    // range reaches the cursor again.
    for (int i : {kiCurRangeStart, kiCurRangeEnd})
        std::fill(FKeyBuffers[size_t(i)].begin(), FKeyBuffers[size_t(i)].end(), uint8_t(0));
    return ApplyRange();
}

// ============================================================================
// Index information
// ============================================================================

int TVARNOKDataSet::GetIndexInfo() {
    FIndexFieldCount = 0;
    FIndexFields.fill(0);
    FIndexKeySize = 0;
    FIndexCaseInsensitive = false;
    // A query result's order is its statement's: it shows no index.
    if (FCursor == nullptr || FCursor->LiveResult || FCursor->IsNaturalOrder()) return 0;
    const TIndexDescriptor& index = FCursor->GetIndexDescriptor(FCursor->GetIndexNumber());
    FIndexFieldCount = std::min<int32_t>(index.FieldCount(), MaxIndexKeyFields);
    for (int32_t i = 0; i < FIndexFieldCount; ++i) FIndexFields[size_t(i)] = index.FieldNumber(i);
    FIndexKeySize = index.KeySize();
    FIndexCaseInsensitive = index.CaseInsensitive();
    return FIndexKeySize;
}

void TVARNOKDataSet::SwitchToIndex(const std::string& Name) {
    ResetRange();
    UpdateCursorPos();
    FCursor->SetIndexName(Name);
    FIndexFieldCount = 0;
    FIndexFields.fill(0);
    FIndexKeySize = 0;
    FIndexCaseInsensitive = false;
    // The bookmark is the index key: every record buffer is laid out anew.
    SetBufListSize(0);
    try {
        SetBufferLayout(true);
        SetBufListSize(BufferCount() + 1);
    } catch (...) {
        SetState(dsInactive);
        CloseCursor();
        throw;
    }
    GetIndexInfo();
}

bool TVARNOKDataSet::GetIsIndexField(TField* Field) {
    if (Field == nullptr || Field->FieldNo() <= 0) return false;
    for (int32_t i = 0; i < FIndexFieldCount; ++i)
        if (FIndexFields[size_t(i)] == Field->FieldNo()) return true;
    return false;
}

TField* TVARNOKDataSet::GetIndexField(int Index) {
    if (Index < 0 || Index >= FIndexFieldCount) DatabaseError("Field index out of range", this);
    const int number = FIndexFields[size_t(Index)];
    TField* field = FieldByNumber(number);
    if (field == nullptr) {
        std::string name;
        if (number == RecordIdFieldNumber) {
            name = "RecordID";
        } else if (number == RecordHashFieldNumber) {
            name = "RecordHash";
        } else {
            for (int i = 0; i < FieldDefs().Count(); ++i) {
                if (FieldDefs().Items(i)->FieldNo() == number) {
                    name = FieldDefs().Items(i)->Name();
                    break;
                }
            }
        }
        DatabaseError("Cannot access index field '" + name + "'", this);
    }
    return field;
}

void TVARNOKDataSet::AssignIndexField(int Index, TField* Source) { GetIndexField(Index)->Assign(Source); }

// ============================================================================
// Key buffers
// ============================================================================

uint8_t* TVARNOKDataSet::KeyBuffer(int Index) const {
    return const_cast<uint8_t*>(FKeyBuffers[size_t(Index)].data());
}

void TVARNOKDataSet::InitKeyBuffer(uint8_t* Buffer) {
    std::memset(Buffer, 0, KeyHeaderSize + size_t(FRecordSize));
    if (FCursor != nullptr) FCursor->ClearRecordBuffer(Buffer + KeyHeaderSize);
}

void TVARNOKDataSet::AllocKeyBuffers() {
    try {
        for (int i = 0; i < KeyBufferCount; ++i) {
            FKeyBuffers[size_t(i)].assign(KeyHeaderSize + size_t(FRecordSize), 0);
            InitKeyBuffer(FKeyBuffers[size_t(i)].data());
            FSavedKeyBuffers[size_t(i)].assign(KeyHeaderSize + size_t(FRecordSize), 0);
            InitKeyBuffer(FSavedKeyBuffers[size_t(i)].data());
        }
    } catch (...) {
        FreeKeyBuffers();
        throw;
    }
    FKeyBufferIndex = -1;
}

void TVARNOKDataSet::FreeKeyBuffers() {
    for (int i = 0; i < KeyBufferCount; ++i) {
        std::vector<uint8_t>().swap(FKeyBuffers[size_t(i)]);
        std::vector<uint8_t>().swap(FSavedKeyBuffers[size_t(i)]);
    }
    FKeyBufferIndex = -1;
}

void TVARNOKDataSet::SetKeyBuffer(TKeyIndex KeyIndex, bool Clear) {
    CheckBrowseMode();
    FKeyBufferIndex = KeyIndex;
    uint8_t* key = KeyBuffer(KeyIndex);
    std::memcpy(KeyBuffer(kiSave), key, KeyHeaderSize + size_t(FRecordSize));
    if (Clear) InitKeyBuffer(key);
    SetState(dsSetKey);
    SetModified(KeyModified(key));
    DataEvent(deDataSetChange, 0);
}

void TVARNOKDataSet::PostKeyBuffer(bool Commit) {
    DataEvent(deCheckBrowseMode, 0);
    uint8_t* key = KeyBuffer(FKeyBufferIndex);
    if (Commit) SetKeyModified(key, Modified());
    else std::memcpy(key, KeyBuffer(kiSave), KeyHeaderSize + size_t(FRecordSize));
    SetState(dsBrowse);
    DataEvent(deDataSetChange, 0);
}

void TVARNOKDataSet::SetKeyFields(const std::vector<TField*>& Fields) {
    const TDataSetState saved = SetTempState(dsSetKey);
    TTempStateGuard guard(saved, [this](TDataSetState s) { RestoreState(s); });
    FKeyBufferIndex = kiRangeStart;
    uint8_t* start = KeyBuffer(kiRangeStart);
    InitKeyBuffer(start);
    SetKeyModified(start, true);
    for (size_t i = 0; i < Fields.size(); ++i) AssignIndexField(int(i), Fields[i]);
    SetKeyFieldCount(start, int32_t(Fields.size()));
    // A master's values select one key: the range starts and ends there.
    std::memcpy(KeyBuffer(kiRangeEnd), start, KeyHeaderSize + size_t(FRecordSize));
}

// ============================================================================
// Ranges
// ============================================================================

bool TVARNOKDataSet::ApplyRange() {
    if (FCursor == nullptr) return false;
    const size_t size = KeyHeaderSize + size_t(FRecordSize);
    // A range already in force is not sent again.
    if (std::memcmp(KeyBuffer(kiRangeStart), KeyBuffer(kiCurRangeStart), size) == 0 &&
        std::memcmp(KeyBuffer(kiRangeEnd), KeyBuffer(kiCurRangeEnd), size) == 0)
        return false;
    TKeyBuffer startKey{};
    TKeyBuffer endKey{};
    const uint8_t* start = nullptr;
    const uint8_t* end = nullptr;
    if (KeyModified(KeyBuffer(kiRangeStart))) {
        FCursor->BuildKey(KeyRecord(kiRangeStart), startKey.data());
        start = startKey.data();
    }
    if (KeyModified(KeyBuffer(kiRangeEnd))) {
        FCursor->BuildKey(KeyRecord(kiRangeEnd), endKey.data());
        end = endKey.data();
    }
    FCursor->SetRange(true, start, KeyFieldCount(KeyBuffer(kiRangeStart)), end,
                      KeyFieldCount(KeyBuffer(kiRangeEnd)));
    std::memcpy(KeyBuffer(kiCurRangeStart), KeyBuffer(kiRangeStart), size);
    std::memcpy(KeyBuffer(kiCurRangeEnd), KeyBuffer(kiRangeEnd), size);
    return true;
}

bool TVARNOKDataSet::ResetRange() {
    if (FCursor == nullptr || !FCursor->Position.RangeActive) return false;
    FCursor->ResetRange();
    InitKeyBuffer(KeyBuffer(kiCurRangeStart));
    InitKeyBuffer(KeyBuffer(kiCurRangeEnd));
    return true;
}

// ============================================================================
// Searching
// ============================================================================

bool TVARNOKDataSet::FindRecord(bool Restart, bool GoForward) {
    CheckBrowseMode();
    DoBeforeScroll();
    SetFound(false);
    CursorPosChanged();
    UpdateCursorPos();

    const bool force = !Filtered();
    if (force) SetFiltersActive(true);
    uint16_t code;
    try {
        if (GoForward) {
            if (Restart) FCursor->SetToBegin();
            code = FCursor->GetNextRecord(nullptr);
        } else {
            if (Restart) FCursor->SetToEnd();
            code = FCursor->GetPriorRecord(nullptr);
        }
    } catch (...) {
        if (force) SetFiltersActive(false);
        throw;
    }
    // The window is filled from the view the dataset shows, so the forced
    // filters go before it is; the cursor stays on the record it found.
    if (force) SetFiltersActive(false);

    bool found = false;
    if (code == FetchOk) {
        try {
            Resync({rmExact, rmCenter});
            found = true;
        } catch (const EVARNOKEngineError& e) {
            if (!IsNoCurrentRecord(e)) throw;
        }
    }
    SetFound(found);
    if (found) DoAfterScroll();
    return found;
}

bool TVARNOKDataSet::LocateRecord(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options) {
    CheckBrowseMode();
    CursorPosChanged();
    std::vector<TField*> fields;
    GetFieldList(fields, KeyFields);
    if (fields.empty()) DatabaseError("No fields specified for locate", this);
    if (fields.size() > MaxLocateFields) DatabaseError("Too many fields for locate", this);
    // Every field needs its value: a missing one would be read past the list,
    // a spare one would be silently ignored.
    const size_t valueCount = KeyValues.IsArray() ? KeyValues.ArrayCount() : 1;
    if (valueCount != fields.size())
        DatabaseError("Number of values does not match number of fields for locate", this);

    TRecordBuffer buffer = TempBuffer();
    const TDataSetState saved = SetTempState(dsFilter);
    TTempStateGuard guard(saved, [this](TDataSetState s) {
        FFilterBuffer = nullptr;
        RestoreState(s);
    });
    FFilterBuffer = buffer;
    FCursor->ClearRecordBuffer(buffer);

    for (size_t i = 0; i < fields.size(); ++i) {
        TField* field = fields[i];
        const Variant& value = KeyValues.IsArray() ? KeyValues[i] : KeyValues;
        if (field->IsBlob())
            DatabaseError("Blob field '" + field->DisplayName() + "' not allowed in locate or lookup", this);
        if (value.IsNull()) {
            field->Clear();
        } else if (auto* large = dynamic_cast<TLargeintField*>(field)) {
            large->SetAsLargeInt(value.ToInt64());
        } else {
            field->SetValue(value);
        }
    }

    int32_t partialLength = 0;
    if (Options.Contains(loPartialKey) && fields.back()->DataType() == ftString)
        partialLength = int32_t(fields.back()->AsString().size());

    std::vector<int16_t> numbers(fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        const TFieldDescriptor* descriptor = FCursor->FindPhysicalFieldDescriptor(fields[i]->FieldName());
        if (descriptor == nullptr) DatabaseError("Field '" + fields[i]->FieldName() + "' not found", this);
        numbers[i] = int16_t(descriptor->Number());
    }

    return FCursor->Locate(int32_t(fields.size()), numbers.data(), buffer, Options.Contains(loCaseInsensitive),
                           partialLength, buffer);
}

bool TVARNOKDataSet::Locate(const std::string& KeyFields, const Variant& KeyValues, TLocateOptions Options) {
    DoBeforeScroll();
    bool result = LocateRecord(KeyFields, KeyValues, Options);
    if (!result) return false;
    try {
        Resync({rmExact, rmCenter});
    } catch (const EVARNOKEngineError& e) {
        if (!IsNoCurrentRecord(e)) throw;
        result = false;
    }
    if (result) DoAfterScroll();
    return result;
}

Variant TVARNOKDataSet::Lookup(const std::string& KeyFields, const Variant& KeyValues,
                               const std::string& ResultFields) {
    Variant result = Variant::Null();
    if (!LocateRecord(KeyFields, KeyValues, {})) return result;
    // The temporary buffer holds the record found; the dataset's window stays
    // where it was (the next move puts the cursor back on it).
    const TDataSetState saved = SetTempState(dsCalcFields);
    TTempStateGuard guard(saved, [this](TDataSetState s) { RestoreState(s); });
    CalculateFields(TempBuffer());
    result = GetFieldValue(ResultFields);
    return result;
}

}  // namespace varnok4
