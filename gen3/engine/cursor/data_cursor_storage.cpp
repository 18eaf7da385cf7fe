// The table cursor's thin access layer over its table's files, the B-tree path
// and the key routines of the current index.
#include "gen3/engine/cursor/data_cursor.h"

#include "gen3/engine/formats/blob_file.h"
#include "gen3/engine/formats/data_file.h"
#include "gen3/engine/formats/index_file.h"
#include "gen3/engine/formats/index_page.h"
#include "gen3/engine/tables/data_table.h"

namespace varnok3 {

// ---- Index pages ---------------------------------------------------------------------------------

void TDataCursor::SetRootPage(int32_t page) { Table->IndexFile().SetIndexRoot(ActiveIndex, page); }

// Works on ActiveIndex like SetRootPage, but goes through SetIndexDataRoot, so a text index has a
// data root set separately from its index root.
void TDataCursor::SetTextIndexDataRoot(int32_t page) { Table->IndexFile().SetIndexDataRoot(ActiveIndex, page); }

// The cursor passes itself along with ActiveIndex, so the index to work on must be selected before
// the call. Table is used unchecked here, unlike in ReleasePage.
TPage* TDataCursor::AllocIndexPage() { return Table->IndexFile().NewPage(this, ActiveIndex); }

void TDataCursor::FreeIndexPage(TPage* page) { Table->IndexFile().FreePage(ActiveIndex, page); }

// Makes a single attempt and hands changed back, leaving the caller to decide whether to try
// again. ReadTextIndexDataRoot below does its retrying itself.
bool TDataCursor::ReadRootPage(TPage*& page, bool& changed) {
    return Table->IndexFile().GetRootPage(this, ActiveIndex, page, changed);
}

// Tries until the page is read or a failure comes without changed set. A false result therefore
// means a failure that was not put down to a change, and the caller needs no retry loop of its
// own.
bool TDataCursor::ReadTextIndexDataRoot(TPage*& page) {
    for (;;) {
        // Declared inside the loop so that each pass starts from false; a true left from an
        // earlier pass could otherwise keep the loop going after a plain failure.
        bool changed = false;
        if (Table->IndexFile().GetDataRootPage(this, ActiveIndex, page, changed)) return true;
        if (!changed) return false;
    }
}

bool TDataCursor::ReadIndexPage(int32_t n, TPage*& page) { return Table->IndexFile().GetPage(this, ActiveIndex, n, page); }

// Does nothing when the cursor has no table, so cleanup code can call it without testing Table
// first. The other release methods here follow the same rule.
void TDataCursor::ReleasePage(TPage* page) {
    if (Table != nullptr) Table->IndexFile().ReleasePage(page);
}

// The caller owns this page object through the unique_ptr. It is built directly over the index
// file, without asking the file for a page of ActiveIndex as AllocIndexPage does.
std::unique_ptr<TPage> TDataCursor::NewPageBuffer() { return std::make_unique<TPage>(&Table->IndexFile()); }

// ---- Records ------------------------------------------------------------------------------------

std::unique_ptr<TRecord> TDataCursor::NewRecordBuffer() {
    // The data file supplies the object, and its size is then set to the larger of the cursor's
    // and the table's record size. With 120 bytes for the cursor and 100 for the table it gets
    // 120; with 80 and 100 it gets 100, so a whole table record still fits.
    std::unique_ptr<TRecord> record = Table->DataFile().AllocRecordObject();
    // Room for the calculated fields after the table's record.
    record->SetSize(std::max(GetRecordSize(), Table->DataFile().GetRecordSize()));
    return record;
}

// With a table, the buffer is offered back to the data file that supplied it; without one, the
// reset destroys it. Either way the caller's pointer is null afterwards.
void TDataCursor::FreeRecordBuffer(std::unique_ptr<TRecord>& record) {
    if (Table != nullptr) Table->DataFile().FreeRecordObject(std::move(record));
    record.reset();
}

bool TDataCursor::ReadRecord(int32_t n, TRecord*& record, bool readAhead, int32_t direction) {
    // The data file takes readAhead before a fixed true and the direction, and the record last, so
    // the order differs from this method's own parameters.
    return Table->DataFile().GetRecord(this, n, readAhead, true, direction, record);
}

void TDataCursor::ReleaseRecord(TRecord* record) {
    if (Table != nullptr) Table->DataFile().ReleaseRecord(record);
}

int32_t TDataCursor::GetFreeRecord() { return Table->DataFile().GetFreeRecord(); }

bool TDataCursor::AllocRecordSlot(TRecord*& record) { return Table->DataFile().AllocateRecord(this, record); }

void TDataCursor::FreeRecordSlot(TRecord* record) { Table->DataFile().DeleteRecord(record); }

void TDataCursor::SetLastRecordId(int32_t id) { Table->DataFile().SetLastRecordId(id); }

int32_t TDataCursor::NextBlobId() { return Table->DataFile().NextBlobId(); }

// Reads the id straight from the record image at a fixed layout offset, so it needs no table and
// works on any image that has the record header.
int32_t TDataCursor::GetRecordID(const uint8_t* image) { return GetInt32(image + RecordLayout::RecordId); }

void TDataCursor::SetRecordID(uint8_t* image, int32_t id) { PutInt32(image + RecordLayout::RecordId, id); }

// Takes the value from the header's Link field, not from the RecordId field that GetRecordID
// reads.
int32_t TDataCursor::GetRecordPosition(const uint8_t* image) { return GetInt32(image + RecordLayout::Link); }

namespace {

// The BLOB id is the last four bytes of a BLOB field's value.
int32_t BlobIdOffset(const TFieldDescriptor& field) { return field.RecordOffset + 1 + field.StoredSize - 4; }

}  // namespace

// The physical flag picks the descriptor list that n indexes. It must match the layout of image,
// since the offset comes from that descriptor.
int32_t TDataCursor::GetBlobId(int32_t n, const uint8_t* image, bool physical) const {
    const TFieldDescriptor& field = physical ? FieldList.GetPhysicalFieldDescriptor(n) : FieldList.GetFieldDescriptor(n);
    // A field with RecordOffset 20 and StoredSize 10 has its value in bytes 21 to 30, after one
    // leading byte. The id is at 20 + 1 + 10 - 4 = 27 and fills bytes 27 to 30.
    return GetInt32(image + BlobIdOffset(field));
}

// Overwrites just the four id bytes; the field's leading byte and the rest of its value stay as
// they were. Pass the same physical flag as for GetBlobId, or the id may land at another offset.
void TDataCursor::SetBlobId(int32_t n, uint8_t* image, bool physical, int32_t id) const {
    const TFieldDescriptor& field = physical ? FieldList.GetPhysicalFieldDescriptor(n) : FieldList.GetFieldDescriptor(n);
    PutInt32(image + BlobIdOffset(field), id);
}

bool TDataCursor::ReadBlobBlock(int32_t n, TBlock*& block, int32_t count, bool readAhead) {
    return Table->BlobFile().GetBlock(this, n, block, count, readAhead);
}

bool TDataCursor::NewBlockBuffer(TBlock*& block) { return Table->BlobFile().NewBlock(this, block); }

void TDataCursor::ReleaseBlobBlock(TBlock* block) {
    if (Table != nullptr) Table->BlobFile().ReleaseBlock(block);
}

int32_t TDataCursor::GetTableRecordCount() const { return Table != nullptr ? Table->GetRecordCount() : 0; }

// This count comes from the data file, while GetTableRecordCount asks the table. Both give 0 when
// there is no table.
int32_t TDataCursor::GetPhysicalRecordCount() const {
    return Table != nullptr ? Table->DataFile().GetRecordFileCount() : 0;
}

// The count being raised is kept through the index file, not the data file. Unlike the getters
// above, this needs a table.
void TDataCursor::IncTableRecordCount() { Table->IndexFile().IncRecordCount(); }

void TDataCursor::DecTableRecordCount() { Table->IndexFile().DecRecordCount(); }

void TDataCursor::SetNoPrimaryKey(bool none) { FieldList.SetNoPrimaryKey(none); }

// ---- The B-tree path ----------------------------------------------------------------------------

void TDataCursor::ClearPathSlots() {
    // Levels run from 1 to MaxLevels inclusive, so element 0 is not touched. Pages and
    // Position.Level keep their values.
    for (int32_t level = 1; level <= TIndexPosition::MaxLevels; ++level) Position.Path[level].Slot = 0;
}

// Resets the page numbers at each level but leaves the slots, which ClearPathSlots handles, and
// Position.Level.
void TDataCursor::ClearPathPages() {
    for (int32_t level = 1; level <= TIndexPosition::MaxLevels; ++level) {
        Position.Path[level].ParentPage = 0;
        Position.Path[level].Page = 0;
    }
}

void TDataCursor::PushPathLevel() {
    // The test comes before the increment because MaxLevels is the last usable index in Path. A
    // path already that deep is reported as a corrupt index.
    if (Position.Level >= TIndexPosition::MaxLevels) Position.RaiseIndexCorrupt();
    ++Position.Level;
}

// ---- Keys of the current index ---------------------------------------------------------------

void TDataCursor::BuildKey(const uint8_t* record, uint8_t* key, const uint8_t* idSource) const {
    Position.BuildKey(record, key, idSource);
}

void TDataCursor::BuildDeletedIndexKey(const uint8_t* record, uint8_t* key, const uint8_t* idSource) const {
    Position.BuildDeletedIndexKey(record, key, idSource);
}

int TDataCursor::CompareKeys(const uint8_t* a, const uint8_t* b, int32_t n) const {
    return Position.CompareKeys(a, b, n);
}

void TDataCursor::FillKeyLow(uint8_t* key, int32_t p) const { Position.FillKeyLow(key, p); }
void TDataCursor::FillKeyHigh(uint8_t* key, int32_t p) const { Position.FillKeyHigh(key, p); }
void TDataCursor::LowestKey(uint8_t* key) const { Position.LowestKey(key); }
void TDataCursor::HighestKey(uint8_t* key) const { Position.HighestKey(key); }
void TDataCursor::IncrementKey(uint8_t* key, int32_t c) const { Position.IncrementKey(key, c); }
void TDataCursor::DecrementKey(uint8_t* key, int32_t c) const { Position.DecrementKey(key, c); }
uint8_t TDataCursor::KeyByteType(int32_t p) const { return Position.KeyByteType(p); }
bool TDataCursor::IsLowestCharacter(uint8_t ch) const { return Position.IsLowestCharacter(ch); }
bool TDataCursor::IsHighestCharacter(uint8_t ch) const { return Position.IsHighestCharacter(ch); }
uint8_t TDataCursor::NextCharacter(uint8_t ch) const { return Position.NextCharacter(ch); }
uint8_t TDataCursor::PriorCharacter(uint8_t ch) const { return Position.PriorCharacter(ch); }
int32_t TDataCursor::CharacterOrderIndex(uint8_t ch) const { return Position.CharacterOrderIndex(ch); }
bool TDataCursor::SearchKey(const uint8_t* key) { return Position.SearchKey(key); }
bool TDataCursor::UniqueKeyExists(const uint8_t* key) { return Position.UniqueKeyExists(key); }
void TDataCursor::RaiseKeyViolation() { Position.RaiseKeyViolation(); }
void TDataCursor::InsertKey(const uint8_t* key, int32_t recordNumber) { Position.InsertKey(key, recordNumber); }
void TDataCursor::DeleteKey(const uint8_t* key) { Position.DeleteKey(key); }

void TDataCursor::ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber) {
    Position.ReplaceKey(oldKey, newKey, recordNumber);
}

// The restart flag is passed by reference straight to Position, so the caller must look at it as
// well as at the count.
int32_t TDataCursor::CountKeysInRange(const uint8_t* low, const uint8_t* high, bool& restart) {
    return Position.CountKeysInRange(low, high, restart);
}

void TDataCursor::MarkKeyRangeInBitmap(const uint8_t* low, const uint8_t* high, bool& restart,
                                       TRecordsBitmap& bitmap) {
    Position.MarkKeyRangeInBitmap(low, high, restart, bitmap);
}

}  // namespace varnok3
