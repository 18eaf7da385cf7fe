// A dataset over an array of records, implementing the record contract the way
// an engine dataset does: record images in the buffers, a cursor that stands
// between or on records, bookmarks that name records, OnFilterRecord evaluated
// in the dsFilter state, an optional master link that limits the view to the
// records whose key field equals the master's field.
//
// Record image: per field definition a null byte (1 = value) and the native
// value. A BLOB value is a 4-byte slot number into the BLOB store (0: none).
// Record buffer: image, calculated-field area, record info (int32 record
// number, bookmark flag), bookmark (int32 record id).
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/data_source.h"
#include "platform/dataset.h"
#include "platform/stream.h"

namespace memds {

using namespace platform;

// The meaning of Size depends on the type: characters for text, bytes for binary columns, decimals
// for BCD. Other types have a fixed width and ignore it.
struct ColumnDef {
    std::string Name;
    TFieldType Type;
    int Size = 0;
    bool Required = false;
};

// Declared ahead because the stream holds a reference to the dataset. The stream's methods are
// defined after the dataset class, since they need its members.
class TMemDataSet;

// A BLOB value of the active record: reads the record's slot; writing copies it
// into a new slot first, so a cancelled edit leaves the stored value alone.
class TMemBlobStream : public TStream {
public:
    TMemBlobStream(TMemDataSet& DataSet, TBlobField& Field, TBlobStreamMode Mode);
    ~TMemBlobStream() override;
    int32_t Read(void* Buffer, int32_t Count) override;
    int32_t Write(const void* Buffer, int32_t Count) override;
    int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
    void SetSize(int64_t NewSize) override;

private:
    // Returns the value's string, or null for slot 0. The pointer leads into a vector that grows
    // when another stream starts a value, so each method fetches it anew and does not keep it.
    std::string* Data();
    TMemDataSet& FDataSet;
    TBlobField& FField;
    uint32_t FSlot = 0;
    int64_t FPosition = 0;
    // Set once the value has been touched; the destructor then reports the change.
    bool FModified = false;
};

class TMemDataSet : public TDataSet {
public:
    TMemDataSet(TComponent* AOwner, std::vector<ColumnDef> Columns)
        : TDataSet(AOwner), FColumns(std::move(Columns)), FMasterLink(this) {
        // Both handlers move this dataset when the master moves: one narrows the view to the new
        // key, the other shows all records again.
        FMasterLink.OnMasterChange = [this](TObject*) { MasterChanged(); };
        FMasterLink.OnMasterDisable = [this](TObject*) { MasterDisabled(); };
        FBlobs.emplace_back();  // slot 0 is "no value"
    }

    // ---- test controls
    int FailPosts = 0;          // the next n posts raise a database error
    bool ReadOnlyData = false;  // the source refuses changes
    // Runs at the start of InternalClose, while fields are still bound and the cursor still counts
    // as open.
    std::function<void()> OnInternalClose;
    std::vector<std::string> Log;  // record-contract calls worth asserting on

    // Values of a column in storage order, "" for null.
    std::vector<std::string> Column(int FieldIndex) const {
        std::vector<std::string> out;
        for (const auto& r : FRecords) out.push_back(ValueText(r.Image, FieldIndex));
        return out;
    }
    int StoredCount() const { return static_cast<int>(FRecords.size()); }
    // Changes a stored text behind the dataset's back, with no state check, event or new view;
    // buffers already filled keep the old value. At most ColumnSize - 1 bytes are copied, so the
    // terminator stays: four characters for a column of size 4.
    void StoreDirect(int FieldIndex, int RecordIndex, const std::string& text) {
        auto& img = FRecords.at(RecordIndex).Image;
        const int off = ColumnOffset(FieldIndex);
        std::memset(&img[off], 0, ColumnSize(FieldIndex) + 1);
        img[off] = 1;
        std::memcpy(&img[off + 1], text.data(), std::min<size_t>(text.size(), ColumnSize(FieldIndex) - 1));
    }

    // ---- master-detail by one key field
    TDataSource* MasterSource() const { return FMasterLink.DataSource(); }
    void SetMasterSource(TDataSource* Value) {
        // A dataset that is its own master, directly or through others, would chase its own scroll
        // events, so the link is refused before it is made.
        if (Value != nullptr && IsLinkedTo(Value)) DatabaseError("Circular data links are not allowed", this);
        FMasterLink.SetDataSource(Value);
    }
    void SetMasterFields(const std::string& Value) { FMasterLink.SetFieldNames(Value); }
    // Must match the column name exactly, including case; ApplyMasterRange uses column 0 if none
    // matches.
    std::string DetailField;
    TDataSource* GetDataSource() const override { return FMasterLink.DataSource(); }

    // ---- overrides of the public contract
    void SetRecNo(int Value) override {
        CheckBrowseMode();
        if (Value == RecNo()) return;
        DoBeforeScroll();
        Rebuild();
        FCursor = std::clamp(Value - 1, 0, std::max(0, static_cast<int>(FView.size()) - 1));
        Resync({rmCenter});
        DoAfterScroll();
    }
    void SetFiltered(bool Value) override {
        TDataSet::SetFiltered(Value);
        if (Active()) {
            // The view is only marked stale here; First goes through InternalFirst, which rebuilds
            // it with the new filter setting.
            Invalidate();
            First();
        }
    }
    void SetOnFilterRecord(const TFilterRecordEvent& Value) override {
        TDataSet::SetOnFilterRecord(Value);
        // Without an active filter the handler has no influence on the view, so nothing has to be
        // reloaded.
        if (Active() && Filtered()) {
            Invalidate();
            First();
        }
    }
    bool BookmarkValid(const TBookmark& Bookmark) override {
        // A bookmark is a 4-byte record id; the length is checked before IdOf reads that many
        // bytes.
        if (Bookmark.size() != 4) return false;
        return IndexOfId(IdOf(Bookmark.data())) >= 0;
    }
    int CompareBookmarks(const TBookmark& B1, const TBookmark& B2) override {
        // Empty bookmarks sort after real ones, and two empty ones are equal. Real ones compare by
        // storage order, not by id, since an inserted record has a high id but may stand early.
        if (B1.empty() || B2.empty()) return B1.empty() == B2.empty() ? 0 : (B1.empty() ? 1 : -1);
        const int a = IndexOfId(IdOf(B1.data())), b = IndexOfId(IdOf(B2.data()));
        return a < b ? -1 : a > b ? 1 : 0;
    }
    // Searches the view for one key field without moving the cursor. Each image is copied to a
    // temporary buffer, and the dsFilter state makes ordinary field reads go there.
    Variant Lookup(const std::string& KeyFields, const Variant& KeyValues, const std::string& ResultFields) override {
        TField* key = FieldByName(KeyFields);
        Rebuild();
        for (int pos = 0; pos < static_cast<int>(FView.size()); ++pos) {
            TRecordBuffer buf = TempBuffer();
            std::memcpy(buf, FRecords[FView[pos]].Image.data(), FRecordSize);
            const TDataSetState saved = SetTempState(dsFilter);
            FFilterBuffer = buf;
            const Variant v = key->Value();
            Variant result;
            if (v == KeyValues) result = GetFieldValue(ResultFields);
            RestoreState(saved);
            // The variant stays empty until a key matches, so emptiness means "go on", while
            // running out of records gives Null.
            if (!result.IsEmpty()) return result;
        }
        return Variant::Null();
    }
    // Returns false for a null value or when there is no record. A null Buffer only asks whether a
    // value exists; otherwise it must have room for the full native size, for text including the
    // terminator.
    bool GetFieldData(TField* Field, void* Buffer) override {
        TRecordBuffer rec = RecordBufferOfState();
        if (rec == nullptr) return false;
        const uint8_t* slot;
        size_t size;
        // Column numbers start at 1. Fields without a column live in the area behind the image, at
        // the offset the binding gave them; both kinds lead with a null byte.
        if (Field->FieldNo() > 0) {
            slot = rec + ColumnOffset(Field->FieldNo() - 1);
            size = ColumnSize(Field->FieldNo() - 1);
        } else {
            slot = rec + FRecordSize + Field->Offset();
            size = static_cast<size_t>(Field->DataSize());
        }
        if (slot[0] == 0) return false;
        if (Buffer != nullptr) std::memcpy(Buffer, slot + 1, size);
        return true;
    }
    using TDataSet::GetFieldData;
    void SetFieldData(TField* Field, const void* Buffer) override {
        const TDataSetState s = State();
        if (s != dsEdit && s != dsInsert && s != dsCalcFields && s != dsFilter && s != dsNewValue)
            DatabaseError("Dataset is not in edit or insert mode", this);
        TRecordBuffer rec = RecordBufferOfState();
        if (Field->FieldNo() > 0) {
            // A calculation may fill calculated fields but must not alter the stored columns it
            // reads.
            if (s == dsCalcFields) DatabaseError("Dataset is not in edit or insert mode", this);
            if (Field->ReadOnly()) DatabaseError("Field '" + Field->DisplayName() + "' cannot be modified");
            // Validation comes before the write, so an exception from it leaves the old value in
            // the record.
            Field->Validate(Buffer);
            WriteSlot(rec + ColumnOffset(Field->FieldNo() - 1), ColumnSize(Field->FieldNo() - 1), Buffer);
        } else {
            WriteSlot(rec + FRecordSize + Field->Offset(), static_cast<size_t>(Field->DataSize()), Buffer);
        }
        // Writes in the three temporary states stay silent; only a real edit or insert tells the
        // linked controls.
        if (s != dsCalcFields && s != dsFilter && s != dsNewValue) DataEvent(deFieldChange, Field);
    }
    using TDataSet::SetFieldData;
    std::unique_ptr<TStream> CreateBlobStream(TField* Field, TBlobStreamMode Mode) override {
        // The cast to a reference throws for a field that is not a BLOB field.
        return std::make_unique<TMemBlobStream>(*this, dynamic_cast<TBlobField&>(*Field), Mode);
    }
    bool IsSequenced() override { return true; }

protected:
    // FAllocated owns the memory and the base class gets a bare pointer. The size depends on the
    // record and calculated sizes, so both must be settled before the first buffer is made.
    TRecordBuffer AllocRecordBuffer() override {
        FAllocated.push_back(std::make_unique<uint8_t[]>(BufferSize()));
        std::memset(FAllocated.back().get(), 0, BufferSize());
        return FAllocated.back().get();
    }
    void FreeRecordBuffer(TRecordBuffer& Buffer) override {
        auto it = std::find_if(FAllocated.begin(), FAllocated.end(), [&](auto& p) { return p.get() == Buffer; });
        if (it != FAllocated.end()) FAllocated.erase(it);
        Buffer = nullptr;
    }
    void GetBookmarkData(TRecordBuffer Buffer, uint8_t* Data) override {
        std::memcpy(Data, Buffer + BookmarkOffset(), 4);
    }
    void SetBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) override {
        std::memcpy(Buffer + BookmarkOffset(), Data, 4);
    }
    TBookmarkFlag GetBookmarkFlag(TRecordBuffer Buffer) override {
        return static_cast<TBookmarkFlag>(Buffer[InfoOffset() + 4]);
    }
    void SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) override { Buffer[InfoOffset() + 4] = Value; }

    // Moves the cursor as asked and copies that record into the buffer. With three records, gmNext
    // from -1 visits 0, 1 and 2, then stops at 3 with grEOF; gmPrior from there returns to 2. The
    // cursor never leaves the range -1 to n, so repeated calls at an end are harmless.
    TGetResult GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) override {
        Rebuild();
        const int n = static_cast<int>(FView.size());
        switch (GetMode) {
            case gmCurrent:
                if (FCursor < 0 || FCursor >= n) {
                    if (DoCheck) DatabaseError("No current record", this);
                    return grError;
                }
                break;
            case gmNext:
                if (FCursor < n) ++FCursor;
                if (FCursor >= n) return grEOF;
                break;
            case gmPrior:
                if (FCursor >= 0) --FCursor;
                if (FCursor < 0) return grBOF;
                break;
        }
        const Rec& r = FRecords[FView[FCursor]];
        std::memcpy(Buffer, r.Image.data(), FRecordSize);
        // The number is the position in the current view, so it changes with the filter, while the
        // id written as bookmark stays with the record.
        const int32_t recNo = FCursor + 1;
        std::memcpy(Buffer + InfoOffset(), &recNo, 4);
        Buffer[InfoOffset() + 4] = bfCurrent;
        std::memcpy(Buffer + BookmarkOffset(), &r.Id, 4);
        // Comes last because the calculation reads its inputs from the image just copied.
        GetCalcFields(Buffer);
        return grOK;
    }
    int GetRecordSize() override { return FRecordSize; }
    bool GetCanModify() override { return !ReadOnlyData; }
    void ClearCalcFields(TRecordBuffer Buffer) override {
        // Zeroing the area also clears the null bytes, so calculated fields start out null.
        std::memset(Buffer + FRecordSize, 0, static_cast<size_t>(CalcFieldsSize()));
    }

    void InternalOpen() override {
        Log.push_back("InternalOpen");
        FOpen = true;  // the cursor exists from here on, as an engine cursor would
        // Marked stale so that Update reads the columns again even if definitions were loaded
        // earlier.
        FieldDefs().SetUpdated(false);
        FieldDefs().Update();
        FRecordSize = 0;
        for (size_t i = 0; i < FColumns.size(); ++i) FRecordSize += static_cast<int>(ColumnSize(i)) + 1;
        if (DefaultFields()) CreateFields();
        // Binding settles the column numbers and the size of the calculated area; BufferSize for
        // FOld below is right only after it.
        BindFields(true);
        SetBookmarkSize(4);
        FOld.assign(BufferSize(), 0);
        FViewValid = false;
        FKeep = {1, 0, 0};
        // If the master is already open, the range applies from the first fetch on.
        if (FMasterLink.Active() && !FMasterLink.Fields().empty()) ApplyMasterRange();
    }
    void InternalClose() override {
        if (OnInternalClose) OnInternalClose();
        // Undoes InternalOpen in reverse order. The records stay in FRecords, so reopening shows
        // the same data.
        BindFields(false);
        if (DefaultFields()) DestroyFields();
        FOpen = false;
    }
    bool IsCursorOpen() override { return FOpen; }
    void InternalInitFieldDefs() override {
        // Cleared first, as this can run again on each update and would otherwise double the
        // definitions.
        FieldDefs().Clear();
        for (const auto& c : FColumns) FieldDefs().Add(c.Name, c.Type, c.Size, c.Required);
    }
    void InternalHandleException() override { Application().HandleException(this); }
    void InternalFirst() override {
        Rebuild();
        // Stands before the first record, so the next gmNext yields position 0; InternalLast
        // mirrors this for gmPrior.
        FCursor = -1;
    }
    void InternalLast() override {
        Rebuild();
        FCursor = static_cast<int>(FView.size());
    }
    void InternalGotoBookmark(const uint8_t* Bookmark) override {
        Rebuild();
        // The id must be in the current view: a deleted or filtered-out record raises the error
        // and leaves the cursor where it was.
        const int pos = PositionOfId(IdOf(Bookmark));
        if (pos < 0) DatabaseError("Record not found", this);
        FCursor = pos;
    }
    void InternalSetToRecord(TRecordBuffer Buffer) override { InternalGotoBookmark(Buffer + BookmarkOffset()); }
    // Zero null bytes make all columns null. Only the image is cleared, so the bookmark and its
    // flag survive and can tell where an insert belongs.
    void InternalInitRecord(TRecordBuffer Buffer) override { std::memset(Buffer, 0, FRecordSize); }
    // Keeps the record as it was before the edit; OldValue reads from this copy.
    void InternalEdit() override { std::memcpy(FOld.data(), ActiveBuffer(), BufferSize()); }
    void InternalPost() override {
        Log.push_back(State() == dsEdit ? "InternalPost edit" : "InternalPost insert");
        CheckRequiredFields();
        if (FailPosts > 0) {
            --FailPosts;
            DatabaseError("Post failed", this);
        }
        if (State() == dsEdit) {
            // Found by id, since the cursor may have moved away from the active record while
            // buffers were filled.
            const int index = IndexOfId(IdOf(ActiveBuffer() + BookmarkOffset()));
            // Remembers the cursor before the image changes. If the new values fail the filter,
            // Rebuild then puts it on the next record that passes.
            Invalidate();
            std::memcpy(FRecords[index].Image.data(), ActiveBuffer(), FRecordSize);
            Rebuild();
        } else {
            AddFromBuffer(ActiveBuffer(), GetBookmarkFlag(ActiveBuffer()) == bfEOF);
        }
    }
    void InternalAddRecord(TRecordBuffer Buffer, bool Append) override {
        Log.push_back(Append ? "InternalAddRecord append" : "InternalAddRecord insert");
        AddFromBuffer(Buffer, Append || GetBookmarkFlag(Buffer) == bfEOF);
    }
    void InternalDelete() override {
        Log.push_back("InternalDelete");
        Rebuild();
        // Must come before the erase, because it reads the id of the record under the cursor.
        // FView itself keeps its old indexes until the next rebuild, so the line below can still
        // use them.
        Invalidate();
        FRecords.erase(FRecords.begin() + FView[FCursor]);
    }
    void InternalCancel() override { Log.push_back(State() == dsEdit ? "InternalCancel edit" : "InternalCancel insert"); }
    void InternalRefresh() override { Invalidate(); }
    int GetRecNo() override {
        CheckActive();
        // The number is read from the buffer and not from the cursor, which may stand on another
        // buffered record.
        TRecordBuffer b = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
        if (b == nullptr || IsEmpty()) return 0;
        int32_t recNo;
        std::memcpy(&recNo, b + InfoOffset(), 4);
        return recNo;
    }
    int GetRecordCount() override {
        CheckActive();
        Rebuild();
        return static_cast<int>(FView.size());
    }

private:
    friend class TMemBlobStream;
    struct Rec {
        // Names the record for life: FNextId only grows, so the id of a deleted record is not
        // given out again and an old bookmark cannot hit a new one.
        int32_t Id;
        std::vector<uint8_t> Image;
    };

    // Bytes of the native value without its null byte. Text has one extra for the terminator,
    // variable bytes two for the length, and a BLOB only its slot number; the 8 covers floats,
    // currency, large integers and date-times.
    size_t ColumnSize(size_t i) const {
        const ColumnDef& c = FColumns[i];
        switch (c.Type) {
            case ftString: case ftFixedChar: case ftWideString: case ftGuid: return static_cast<size_t>(c.Size) + 1;
            case ftSmallint: case ftWord: case ftBoolean: return 2;
            case ftInteger: case ftAutoInc: case ftDate: case ftTime: return 4;
            case ftBCD: return 34;
            case ftBytes: return static_cast<size_t>(c.Size);
            case ftVarBytes: return static_cast<size_t>(c.Size) + 2;
            default: return IsBlobType(c.Type) ? 4 : 8;
        }
    }
    // Gives the position of the column's null byte; the value follows one byte later. After a
    // string of size 4 and a small integer, the third column starts at (5 + 1) + (2 + 1) = 9.
    int ColumnOffset(size_t i) const {
        int off = 0;
        for (size_t k = 0; k < i; ++k) off += static_cast<int>(ColumnSize(k)) + 1;
        return off;
    }
    int InfoOffset() const { return FRecordSize + CalcFieldsSize(); }
    int BookmarkOffset() const { return InfoOffset() + 8; }
    // Two integer columns and one calculated integer give an image of 10 and an area of 5, so the
    // info starts at 15, the bookmark at 23, and the buffer has 27 bytes.
    size_t BufferSize() const { return static_cast<size_t>(BookmarkOffset() + 4); }
    static int32_t IdOf(const uint8_t* b) {
        int32_t id;
        // Copied byte by byte, as the id need not be aligned inside a buffer.
        std::memcpy(&id, b, 4);
        return id;
    }
    std::string ValueText(const std::vector<uint8_t>& img, int i) const {
        const int off = ColumnOffset(i);
        if (img[off] == 0) return "";
        return std::string(reinterpret_cast<const char*>(&img[off + 1]));
    }
    // Searches storage, while PositionOfId searches the view; the two results must not be mixed,
    // as a filter makes them differ.
    int IndexOfId(int32_t id) const {
        for (size_t i = 0; i < FRecords.size(); ++i)
            if (FRecords[i].Id == id) return static_cast<int>(i);
        return -1;
    }
    int PositionOfId(int32_t id) {
        Rebuild();
        for (size_t i = 0; i < FView.size(); ++i)
            if (FRecords[FView[i]].Id == id) return static_cast<int>(i);
        return -1;
    }
    static void WriteSlot(uint8_t* slot, size_t size, const void* Buffer) {
        // Clears the null byte and the old value together, so a null Buffer leaves the field null
        // and no old bytes remain.
        std::memset(slot, 0, size + 1);
        if (Buffer != nullptr) {
            slot[0] = 1;
            std::memcpy(slot + 1, Buffer, size);
        }
    }

    // Picks the buffer that field access works on in the current state, which lets the same field
    // read the old value, a filter candidate or the active record. Null means there is no record,
    // and fields then read as null.
    TRecordBuffer RecordBufferOfState() {
        switch (State()) {
            case dsFilter: return FFilterBuffer;
            case dsCalcFields: return CalcBuffer();
            case dsOldValue: return FOld.data();
            case dsEdit: case dsInsert: case dsNewValue: return ActiveBuffer();
            default: return IsEmpty() ? nullptr : ActiveBuffer();
        }
    }

    // Marks the view stale, remembering where the cursor stands so that the rebuilt
    // view puts it back there (or, when that record is gone, where it was).
    void Invalidate() {
        // Only a valid view has a position worth keeping; a second call before the rebuild must
        // not overwrite the first one's.
        if (FViewValid) {
            const int n = static_cast<int>(FView.size());
            if (FCursor < 0) FKeep = {1, 0, 0};
            else if (FCursor >= n) FKeep = {2, 0, 0};
            else FKeep = {3, FRecords[FView[FCursor]].Id, FView[FCursor]};
        }
        FViewValid = false;
    }

    // The view: records passing the master range and the filter, in storage order.
    void Rebuild() {
        if (FViewValid) return;
        FView.clear();
        TRecordBuffer buf = FilterScratch();
        for (size_t i = 0; i < FRecords.size(); ++i) {
            // The key is compared as text against the master value copied by ApplyMasterRange.
            if (FHasRange && ValueText(FRecords[i].Image, FRangeColumn) != FRangeValue) continue;
            if (Filtered() && OnFilterRecord()) {
                std::memcpy(buf, FRecords[i].Image.data(), FRecordSize);
                const TDataSetState saved = SetTempState(dsFilter);
                FFilterBuffer = buf;
                // Starts as true, so a handler that leaves it alone keeps the record.
                bool accept = true;
                try {
                    OnFilterRecord()(*this, accept);
                } catch (...) {
                    // The exception is reported and swallowed here, so the state is restored and
                    // the remaining records are still tested.
                    InternalHandleException();
                }
                RestoreState(saved);
                if (!accept) continue;
            }
            FView.push_back(static_cast<int>(i));
        }
        FViewValid = true;
        const int n = static_cast<int>(FView.size());
        switch (FKeep.Kind) {
            case 1: FCursor = -1; break;
            case 2: FCursor = n; break;
            // Stops at the remembered record or, if it is gone, at the first one stored at or
            // after its old place. With records 0, 1, 2 and the cursor on 1, filtering 1 out
            // leaves 0 and 2, and the cursor lands on 2.
            case 3: {
                int pos = 0;
                while (pos < n && FRecords[FView[pos]].Id != FKeep.Id && FView[pos] < FKeep.StorageIndex) ++pos;
                FCursor = pos;
                break;
            }
            default: break;
        }
        FKeep = {};
        if (FCursor > n) FCursor = n;
    }
    TRecordBuffer FilterScratch() {
        FScratch.assign(BufferSize(), 0);
        return FScratch.data();
    }

    // Stores a new record and puts the cursor on it, or at the end if the view hides it. Without
    // Append it goes before the record named by the buffer's bookmark: with ids 1, 2, 3 and
    // bookmark 2 the order becomes 1, 4, 2, 3. A bfBOF flag puts it first, an unknown id last.
    void AddFromBuffer(TRecordBuffer Buffer, bool Append) {
        Rec r{FNextId++, std::vector<uint8_t>(Buffer, Buffer + FRecordSize)};
        size_t at = FRecords.size();
        if (!Append) {
            const int before = IndexOfId(IdOf(Buffer + BookmarkOffset()));
            if (before >= 0 && GetBookmarkFlag(Buffer) != bfBOF) at = static_cast<size_t>(before);
            else if (GetBookmarkFlag(Buffer) == bfBOF) at = 0;
        }
        // Must precede the insertion, which shifts the storage indexes that FView holds.
        Invalidate();
        FRecords.insert(FRecords.begin() + static_cast<long>(at), std::move(r));
        Rebuild();
        const int pos = PositionOfId(FNextId - 1);
        FCursor = pos >= 0 ? pos : static_cast<int>(FView.size());
    }

    void ApplyMasterRange() {
        FHasRange = true;
        FRangeColumn = 0;
        for (size_t i = 0; i < FColumns.size(); ++i)
            if (FColumns[i].Name == DetailField) FRangeColumn = static_cast<int>(i);
        // Only the first master field is used, and its text is copied, so the range has to be
        // applied again whenever the master moves.
        FRangeValue = FMasterLink.Fields()[0]->AsString();
        FViewValid = false;
        // The old position belongs to another master's records, so the cursor starts before the
        // first instead of being kept through Invalidate.
        FKeep = {1, 0, 0};
    }
    void MasterChanged() {
        // Settles a pending edit while the old range still holds, before the view changes under
        // it.
        CheckBrowseMode();
        ApplyMasterRange();
        First();
    }
    void MasterDisabled() {
        FHasRange = false;
        Invalidate();
        First();
    }

    std::vector<ColumnDef> FColumns;
    TMasterDataLink FMasterLink;
    std::vector<Rec> FRecords;
    // The index is the slot number. Slots are only added, so the value a record had before an edit
    // is still there after a cancel.
    std::vector<std::string> FBlobs;
    // Holds indexes into FRecords, so it is out of date as soon as records are inserted or
    // removed.
    std::vector<int> FView;
    bool FViewValid = false;
    struct Keep {
        int Kind = 0;  // 0 none, 1 before the first, 2 after the last, 3 on a record
        int32_t Id = 0;
        int StorageIndex = 0;
    } FKeep;
    int FCursor = -1;  // position in FView; -1 before the first, size() after the last
    int32_t FNextId = 1;
    int FRecordSize = 0;
    bool FOpen = false;
    std::vector<uint8_t> FOld;
    std::vector<uint8_t> FScratch;
    // Borrowed, not owned; it means something only while the state is dsFilter.
    TRecordBuffer FFilterBuffer = nullptr;
    std::vector<std::unique_ptr<uint8_t[]>> FAllocated;
    bool FHasRange = false;
    int FRangeColumn = 0;
    std::string FRangeValue;
};

inline TMemBlobStream::TMemBlobStream(TMemDataSet& DataSet, TBlobField& Field, TBlobStreamMode Mode)
    : FDataSet(DataSet), FField(Field) {
    TRecordBuffer rec = FDataSet.RecordBufferOfState();
    uint8_t* slot = rec != nullptr ? rec + FDataSet.ColumnOffset(Field.FieldNo() - 1) : nullptr;
    // A null field leaves the slot at 0, and reading then yields nothing.
    if (slot != nullptr && slot[0] != 0) std::memcpy(&FSlot, slot + 1, 4);
    if (Mode == bmRead) return;
    if (FDataSet.State() != dsEdit && FDataSet.State() != dsInsert)
        DatabaseError("Dataset is not in edit or insert mode", &FDataSet);
    if (!Field.Modified()) {
        // Writes go to a copy, which becomes the record's value when it is posted.
        FDataSet.FBlobs.push_back(Mode == bmWrite || FSlot == 0 ? std::string() : FDataSet.FBlobs[FSlot]);
        // The buffer now names the copy while the stored image still names the old slot: a first
        // memo sits in slot 1, its edit in slot 2, and only InternalPost brings the 2 into the
        // record.
        FSlot = static_cast<uint32_t>(FDataSet.FBlobs.size() - 1);
        slot[0] = 1;
        std::memcpy(slot + 1, &FSlot, 4);
        FModified = true;
    }
    // Also needed when the field was already modified and its slot is reused, as the earlier text
    // would otherwise remain behind a shorter one.
    if (Mode == bmWrite) {
        Data()->clear();
        FModified = true;
    }
}

inline TMemBlobStream::~TMemBlobStream() {
    if (FModified) {
        // Reported at the end of the stream's life, so listeners find the complete value. The
        // handler below keeps exceptions in, because one leaving a destructor would end the
        // program.
        FField.SetModified(true);
        try {
            FDataSet.DataEvent(deFieldChange, &FField);
        } catch (...) {
        }
    }
}

inline std::string* TMemBlobStream::Data() { return FSlot == 0 ? nullptr : &FDataSet.FBlobs[FSlot]; }

inline int32_t TMemBlobStream::Read(void* Buffer, int32_t Count) {
    std::string* d = Data();
    if (d == nullptr || FPosition >= static_cast<int64_t>(d->size()) || Count <= 0) return 0;
    // Cut to what is left: with 11 bytes and position 8, a request for 10 returns 3.
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(Count, static_cast<int64_t>(d->size()) - FPosition));
    std::memcpy(Buffer, d->data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
}

inline int32_t TMemBlobStream::Write(const void* Buffer, int32_t Count) {
    std::string* d = Data();
    if (d == nullptr || Count <= 0) return 0;
    // The value grows only by what reaches past its end; a gap left by an earlier Seek is filled
    // with zeros.
    if (static_cast<int64_t>(d->size()) < FPosition + Count) d->resize(static_cast<size_t>(FPosition + Count));
    std::memcpy(d->data() + FPosition, Buffer, static_cast<size_t>(Count));
    FPosition += Count;
    FModified = true;
    return Count;
}

inline int64_t TMemBlobStream::Seek(int64_t Offset, TSeekOrigin Origin) {
    std::string* d = Data();
    const int64_t size = d == nullptr ? 0 : static_cast<int64_t>(d->size());
    // From the end the offset is added to the size, so an offset of 0 yields the length.
    FPosition = Origin == soBeginning ? Offset : Origin == soCurrent ? FPosition + Offset : size + Offset;
    return FPosition;
}

inline void TMemBlobStream::SetSize(int64_t NewSize) {
    // A null value has no string to resize and is left as it is; the position does not move.
    if (std::string* d = Data()) {
        d->resize(static_cast<size_t>(NewSize));
        FModified = true;
    }
}

// A dataset on a stack-free heap, freed the way every component is.
inline ComponentPtr<TMemDataSet> MakeTable(std::vector<ColumnDef> columns) {
    auto ds = CreateComponent<TMemDataSet>(std::move(columns));
    // The name appears as the prefix of error messages, which the tests compare literally.
    ds->SetName("MemData");
    return ds;
}

// A link that records what it is told, as a grid or navigator would see it.
class TRecordingLink : public TDataLink {
public:
    // Notifications in the order of arrival, so a test can compare whole sequences.
    std::vector<std::string> Events;
    int LastScroll = 0;

protected:
    void ActiveChanged() override { Events.push_back(Active() ? "active" : "inactive"); }
    void DataSetChanged() override { Events.push_back("changed"); }
    void DataSetScrolled(int Distance) override {
        LastScroll = Distance;
        Events.push_back("scrolled " + std::to_string(Distance));
    }
    void EditingChanged() override { Events.push_back(Editing() ? "editing" : "not editing"); }
    void RecordChanged(TField* Field) override {
        // A null field means that the record as a whole changed.
        Events.push_back(Field ? "record " + Field->FieldName() : "record");
    }
    void LayoutChanged() override { Events.push_back("layout"); }
    void CheckBrowseMode() override { Events.push_back("checkbrowse"); }
};

}  // namespace memds
