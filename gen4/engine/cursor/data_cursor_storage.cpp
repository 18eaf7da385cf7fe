// The table cursor: table values, the storage calls of the B-tree and BLOB
// code, bookmarks and callbacks.
#include <algorithm>
#include <cstring>

#include "gen4/engine/formats/blob_file.h"
#include "gen4/engine/btree/btree_pages.h"
#include "gen4/engine/core/byte_order.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/formats/index_page.h"
#include "gen4/engine/tables/table_passwords.h"

namespace varnok4 {

namespace {

// Bytes of a BLOB block header and of an index page header.
constexpr int32_t BlobBlockHeaderSize = 18;
constexpr int32_t IndexPageHeaderSize = int32_t(TPageHeader::Size);
// Where the BLOB stamp lies in a BLOB field's 8 value bytes.
constexpr size_t BlobStampOffset = 4;

// Hands the pages of the full-text index out for the length of a call.
class TTextIndexSlot {
public:
    // Switches the page object to the text index slot for as long as this object lives. Saved is
    // filled in the initializer list, before the body changes the slot, so it holds the slot that
    // was in use on entry.
    explicit TTextIndexSlot(TIndexPages& pages) : Pages(pages), Saved(pages.GetIndexSlot()) {
        Pages.SetIndexSlot(TextIndexSlot);
    }
    // Puts the earlier slot back on each way out of the scope, an exception included. Without this
    // the next plain page call on the cursor would work on the text index instead of the current
    // index.
    ~TTextIndexSlot() { Pages.SetIndexSlot(Saved); }
    // A copy would restore the slot a second time, at a moment when another slot may already be in
    // use.
    TTextIndexSlot(const TTextIndexSlot&) = delete;
    TTextIndexSlot& operator=(const TTextIndexSlot&) = delete;

private:
    // Held by reference and not owned, so the page object must outlive this one.
    TIndexPages& Pages;
    int32_t Saved;
};

}  // namespace

// ---------------------------------------------------------------------------
// Table values. A closed table answers nothing yet: its header is read by the
// table operations that need it.

int32_t TDataCursor::GetBlobFieldCount() { return Table != nullptr ? Table->GetBlobFieldCount() : 0; }

int32_t TDataCursor::GetPhysicalRecordCount() { return Table != nullptr ? Table->GetRecordFileCount() : 0; }

int32_t TDataCursor::GetLastRecordId() { return Table != nullptr ? Table->GetLastRecordId() : 0; }

void TDataCursor::SetLastRecordId(int32_t id) {
    if (Table != nullptr) Table->SetLastRecordId(id);
}

int32_t TDataCursor::NextRecordId() { return Table != nullptr ? Table->NextRecordId() : 0; }

int32_t TDataCursor::GetLastAutoIncValue() { return Table != nullptr ? Table->GetLastAutoIncValue() : 0; }

void TDataCursor::SetLastAutoIncValue(int32_t value) {
    if (Table != nullptr) Table->SetLastAutoIncValue(value);
}

int32_t TDataCursor::GetBlobBlockSize() { return Table != nullptr ? Table->GetBlobBlockSize() : 0; }

// The room for value bytes in one block, which is the block size less its 18-byte header: 512
// leaves 494. Without a table it answers 0, which BlocksForSize checks before it divides.
int32_t TDataCursor::GetBlobBlockDataSize() {
    return Table != nullptr ? Table->GetBlobBlockSize() - BlobBlockHeaderSize : 0;
}

int32_t TDataCursor::GetIndexPageSize() { return Table != nullptr ? Table->GetIndexPageSize() : 0; }

int32_t TDataCursor::GetIndexPageDataSize() {
    return Table != nullptr ? Table->GetIndexPageSize() - IndexPageHeaderSize : 0;
}

uint16_t TDataCursor::GetUserMajorVersion() { return Table != nullptr ? Table->GetUserMajorVersion() : 0; }

uint16_t TDataCursor::GetUserMinorVersion() { return Table != nullptr ? Table->GetUserMinorVersion() : 0; }

std::string TDataCursor::GetDescription() { return Table != nullptr ? Table->GetDescription() : std::string(); }

double TDataCursor::GetLastUpdated() { return Table != nullptr ? Table->GetLastUpdated() : 0; }

bool TDataCursor::IsEncrypted() { return Table != nullptr && Table->IsEncrypted(); }

// Answers the empty string in three cases: no table, a table that is not encrypted, and an
// encrypted one with no password object attached. The last check keeps the return line from
// following a null pointer.
std::string TDataCursor::GetTablePassword() {
    if (Table == nullptr || !Table->IsEncrypted() || Table->GetPassword() == nullptr) return {};
    return Table->GetPassword()->Password();
}

int32_t TDataCursor::GetIndexPageCount() { return Table != nullptr ? Table->GetPageCount() : 0; }

int32_t TDataCursor::GetBlobBlockCount() { return Table != nullptr ? Table->GetBlockCount() : 0; }

// The result is a reference, so there is no neutral value to answer with as the plain getters do.
// A missing table or a slot outside 0 to IndexSlotCount - 1 therefore raises, while the two
// setters below just return.
const TIndexDescriptor& TDataCursor::GetIndexDescriptor(int32_t n) {
    if (Table == nullptr || n < 0 || n >= IndexSlotCount) {
        RaiseError(VARNOK_OUTOFRANGE, {.MessageText = std::to_string(n)});
    }
    return Table->GetIndexDescriptor(n);
}

void TDataCursor::SetIndexDescriptor(int32_t n, const TIndexDescriptor& descriptor) {
    if (Table == nullptr || n < 0 || n >= IndexSlotCount) return;
    Table->SetIndexDescriptor(n, descriptor);
    // The cursor keeps its own loaded state of the index it is ordered by. When that very slot
    // gets a new descriptor the state is loaded again, or the cursor would go on with the old
    // definition; other slots need nothing.
    if (n == Position.IndexNumber) LoadCurrentIndex();
}

void TDataCursor::SetTextIndexDescriptor(int32_t n, const TIndexDescriptor& descriptor) {
    if (Table == nullptr || n < 0 || n >= IndexSlotCount) return;
    Table->SetTextIndexDescriptor(n, descriptor);
    if (n == Position.IndexNumber) LoadCurrentIndex();
}

// ---------------------------------------------------------------------------
// Index pages

int32_t TDataCursor::GetFreeIndexPage() { return GetPages().GetFreeIndexPage(); }

void TDataCursor::SetFreeIndexPage(int32_t page) { GetPages().SetFreeIndexPage(page); }

bool TDataCursor::AllocIndexPage(TPage*& page) { return GetPages().AllocIndexPage(page); }

// Same allocation as AllocIndexPage, with the text index slot set until the return. The slot
// object is a named local on purpose: an unnamed temporary would end, and restore the slot, before
// the allocation ran.
bool TDataCursor::AllocTextIndexPage(TPage*& page) {
    TTextIndexSlot slot(GetPages());
    return GetPages().AllocIndexPage(page);
}

void TDataCursor::FreeIndexPage(TPage* page) { GetPages().FreeIndexPage(page); }

int32_t TDataCursor::GetRootPage() { return GetPages().GetRootPage(); }

void TDataCursor::SetRootPage(int32_t page) { GetPages().SetRootPage(page); }

int32_t TDataCursor::GetTextIndexDataRoot() { return Table != nullptr ? Table->GetIndexDataRoot(TextIndexSlot) : 0; }

void TDataCursor::SetTextIndexDataRoot(int32_t page) {
    if (Table != nullptr) Table->SetIndexDataRoot(TextIndexSlot, page);
}

// False has two meanings, told apart by changed. With changed false the index has no root page, so
// the tree is empty; with changed true there is a root number but its page could not be had. On
// true the caller holds the page and must release it.
bool TDataCursor::ReadRootPage(TPage*& page, bool& changed) {
    page = nullptr;
    changed = false;
    TIndexPages& pages = GetPages();
    const int32_t root = pages.GetRootPage();
    if (root == 0) return false;
    if (!pages.ReadIndexPage(root, page)) {
        changed = true;
        return false;
    }
    const uint8_t type = page->GetPageType();
    // An empty tree is recorded as root 0, so a root page without keys counts as damage just like
    // a page of the wrong type. The page is released before the raise, since the caller never
    // receives it.
    if ((type != ptRootBranch && type != ptRootLeaf) || page->GetKeyCount() < 1) {
        pages.ReleasePage(page);
        page = nullptr;
        RaiseError(VARNOK_INDEXCORRUPT);
    }
    return true;
}

// Unlike ReadRootPage, this gives one plain false both for a missing data root and for a page that
// could not be read. A page of another type than ptTextParams is released and then reported as
// corruption.
bool TDataCursor::ReadTextIndexDataRoot(TPage*& page) {
    page = nullptr;
    const int32_t root = GetTextIndexDataRoot();
    if (root == 0) return false;
    if (!ReadTextIndexPage(root, page)) return false;
    if (page->GetPageType() != ptTextParams) {
        GetPages().ReleasePage(page);
        page = nullptr;
        RaiseError(VARNOK_INDEXCORRUPT);
    }
    return true;
}

bool TDataCursor::ReadIndexPage(int32_t number, TPage*& page) { return GetPages().ReadIndexPage(number, page); }

bool TDataCursor::ReadTextIndexPage(int32_t number, TPage*& page) {
    TTextIndexSlot slot(GetPages());
    return GetPages().ReadIndexPage(number, page);
}

void TDataCursor::ReleasePage(TPage* page) { GetPages().ReleasePage(page); }

std::unique_ptr<TPage> TDataCursor::NewPageBuffer() { return GetPages().NewPageBuffer(); }

void TDataCursor::FreePageBuffer(std::unique_ptr<TPage>& page) { page.reset(); }

// ---------------------------------------------------------------------------
// Records

std::unique_ptr<TRecord> TDataCursor::NewRecordBuffer() {
    if (Table == nullptr) GetPages();  // raises: no table
    return Table->NewRecord();
}

void TDataCursor::FreeRecordBuffer(std::unique_ptr<TRecord>& record) { record.reset(); }

int32_t TDataCursor::GetFreeRecord() { return Table != nullptr ? Table->GetFreeRecord() : 0; }

void TDataCursor::SetFreeRecord(int32_t number) {
    if (Table != nullptr) Table->SetFreeRecord(number);
}

// Takes a slot from the free list or extends the file by one. With 10 records and head 0 it asks
// for slot 11; with head 4 it asks for slot 4 and the list goes on with whatever slot 4 links to.
// On true the caller holds the buffer; the slot's status is not changed here.
bool TDataCursor::AllocRecordSlot(TRecord*& record) {
    record = nullptr;
    if (Table == nullptr) GetPages();  // raises: no table
    const int32_t count = Table->GetRecordFileCount();
    const int32_t head = Table->DataFile->Header().FreeRecord;
    // The head of the free list, or the slot after the last record, which the
    // cache appends cleared.
    const int32_t number = head != 0 ? head : count + 1;
    // Checked before the read, so a damaged head is never used as a record number.
    if (head != 0 && (head < 1 || head > count)) RaiseError(VARNOK_FILECORRUPT);
    if (!Table->GetRecordBuffer(this, number, false, rdNone, record)) return false;
    int32_t next = 0;
    if (head != 0) {
        // A listed slot must be free and link on inside the file, never to itself.
        next = record->GetNextFree();
        if (record->GetStatus() != TDataFileLayout::StatusDeleted || next < 0 || next > count || next == number) {
            Table->ReleaseRecordBuffer(record);
            record = nullptr;
            RaiseError(VARNOK_FILECORRUPT);
        }
    }
    // For an appended slot next is still 0 and the list stays empty. For a reused one the head
    // moves on to its successor, and 0 there means it was the last free slot. This happens only
    // after the checks, so a corrupt slot leaves the head as it was.
    Table->SetFreeRecord(next);
    // A slot in use links to itself. That is the link refused above, so a slot which is handed out
    // and still turns up as the list's head is caught.
    record->SetNextFree(number);
    return true;
}

// Pushes the slot on the front of the free list, so the slot freed last is reused first. With head
// 4, freeing slot 7 makes 7 link to 4 and the head become 7.
void TDataCursor::FreeRecordSlot(TRecord* record) {
    record->SetStatus(TDataFileLayout::StatusDeleted);
    // An empty list has head 0; `GetFreeRecord` would answer the next slot.
    record->SetNextFree(Table->DataFile->Header().FreeRecord);
    // Must follow the link: once the head names this slot, the old head could no longer be read
    // from the header and the rest of the list would be lost.
    Table->SetFreeRecord(record->Number);
}

bool TDataCursor::ReadRecord(int32_t n, TRecord*& record, bool readAhead, TReadDirection direction) {
    record = nullptr;
    if (Table == nullptr) GetPages();  // raises: no table
    if (!Table->GetRecordBuffer(this, n, readAhead, direction, record)) return false;
    // Computed fields of a result cursor lie after the stored record: the image
    // must hold the cursor's whole record. It only ever grows, so nothing of the
    // stored record is lost when it is written.
    if (record->Size < RecordSize) record->SetSize(RecordSize);
    // Only a live record is stamped with the slot it was read from; the image of a deleted one is
    // left as stored.
    if (record->GetStatus() != TDataFileLayout::StatusDeleted) record->SetPhysicalNumber(n);
    return true;
}

// Loads a list of records into the cache ahead of their use and answers how many the cache call
// reports. Zero means no help, not an error: a negative answer is turned into 0 as well.
int32_t TDataCursor::CacheRecords(const int32_t* numbers, int32_t count) {
    if (Table == nullptr || IsRemote() || count < 1) return 0;
    // A changed table dropped its caches: each record is then read on its own.
    return std::max(Table->DataFile->CacheListedUnits(this, 0, numbers, count), 0);
}

void TDataCursor::ReleaseRecordBuffer(TRecord* record) {
    if (Table != nullptr) Table->ReleaseRecordBuffer(record);
}

// ---------------------------------------------------------------------------
// BLOB blocks

int32_t TDataCursor::GetBlobReadAheadCount(int32_t proposal) {
    // The upper limit is applied first and the floor of 1 last, so at least one block is asked for
    // even if the proposal or the limit is 0. With a limit of 8, a proposal of 20 gives 8 and one
    // of 0 gives 1.
    return std::max(1, std::min(BlobReadAhead, proposal));
}

int32_t TDataCursor::GetFreeBlock() { return Table != nullptr ? Table->GetFreeBlock() : 0; }

void TDataCursor::SetFreeBlock(int32_t number) {
    if (Table != nullptr) Table->SetFreeBlock(number);
}

bool TDataCursor::AllocBlock(TBlock*& block) {
    if (Table == nullptr) GetPages();  // raises: no table
    block = Table->BlobFile->AllocateBlock(this);
    return block != nullptr;
}

void TDataCursor::FreeBlock(TBlock* block) { Table->BlobFile->FreeBlock(*block); }

bool TDataCursor::ReadBlock(int32_t number, TBlock*& block, bool readAhead) {
    block = nullptr;
    if (Table == nullptr) GetPages();  // raises: no table
    return Table->GetBlock(this, number, readAhead, readAhead ? rdForward : rdNone, block);
}

void TDataCursor::ReleaseBlock(TBlock* block) {
    if (Table != nullptr) Table->ReleaseBlock(block);
}

// Divides rounding up. With 494 data bytes a block, 494 bytes need 1 block, 495 need 2 and 1000
// need 3. The sum is formed in 64 bits because a size near the int32 maximum would overflow when
// dataSize - 1 is added.
int32_t TDataCursor::BlocksForSize(int32_t size) {
    const int32_t dataSize = GetBlobBlockDataSize();
    if (size <= 0 || dataSize <= 0) return 0;
    return int32_t((int64_t(size) + dataSize - 1) / dataSize);
}

int32_t TDataCursor::NextBlobStamp() { return Table != nullptr ? Table->NextHeaderSequence() : 0; }

// Reads the stamp from the upper four of the field's 8 value bytes, little-endian. The pointer
// must be at the value itself, past the field's NULL byte.
int32_t TDataCursor::GetBlobStamp(const uint8_t* fieldValue) { return GetInt32LE(fieldValue + BlobStampOffset); }

void TDataCursor::SetBlobStamp(uint8_t* fieldValue, int32_t stamp) {
    PutInt32LE(fieldValue + BlobStampOffset, stamp);
}

// ---------------------------------------------------------------------------
// Bookmarks

int32_t TDataCursor::GetBookmarkSize() const { return Position.IsNaturalOrder() ? 4 : Position.KeySize; }

// Writes GetBookmarkSize() bytes, which the caller's buffer must hold: the 4-byte record number in
// natural order, else the whole index key. A remote cursor copies the key it already holds. With
// an index but no current key the bookmark is all zeros, as ClearBookmark makes it.
void TDataCursor::GetBookmark(uint8_t* bookmark) {
    const int32_t size = GetBookmarkSize();
    if (IsRemote()) {
        std::memcpy(bookmark, CurrentKey.data(), size_t(size));
        return;
    }
    if (Position.IsNaturalOrder()) {
        PutInt32LE(bookmark, Position.PhysicalRecNo);
        return;
    }
    const uint8_t* key = Tree ? Tree->GetCurrentKey() : nullptr;
    if (key != nullptr)
        std::memcpy(bookmark, key, size_t(size));
    else
        std::memset(bookmark, 0, size_t(size));
}

void TDataCursor::ClearBookmark(uint8_t* bookmark) const {
    std::memset(bookmark, 0, size_t(GetBookmarkSize()));
}

// Both bookmarks must come from the order the cursor has now, since that decides how they are
// read. Record numbers are decoded first because their little-endian bytes do not sort as numbers:
// 256 is stored as 00 01 00 00 and would come before 1, stored as 01 00 00 00.
int TDataCursor::CompareBookmarks(const uint8_t* a, const uint8_t* b) const {
    if (Position.IsNaturalOrder()) {
        const int32_t x = GetInt32LE(a);
        const int32_t y = GetInt32LE(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    const int c = CompareKeys(a, b, Position.KeySize);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Moves to the bookmark under a read, which it begins itself unless inRead says the caller has
// done so; it ends the read in both cases. With nearest the answer is true wherever the cursor
// lands, else only if it lands on the bookmark itself.
bool TDataCursor::SetToBookmark(const uint8_t* bookmark, bool nearest, bool inRead) {
    if (IsRemote()) return RemoteSetToBookmark(bookmark, nearest, inRead);
    const int32_t size = GetBookmarkSize();
    // The bookmark may point into this cursor's own key buffers, which the move
    // overwrites.
    TKeyBuffer wanted{};
    std::memcpy(wanted.data(), bookmark, size_t(size));
    bool same = false;
    try {
        if (!inRead) BeginRead();
        if (Position.IsNaturalOrder())
            GotoPhysicalPosition(GetInt32LE(wanted.data()));
        else
            GotoKey(wanted.data(), nearest);
        ReadLandedRecord();
        // An exact move is proved by taking a fresh bookmark and comparing the bytes. If record 12
        // was wanted and the cursor stands on 13, same stays false. It has to be done before
        // EndRead, while the position is still covered by the read.
        if (!nearest) {
            TKeyBuffer now{};
            GetBookmark(now.data());
            same = std::memcmp(now.data(), wanted.data(), size_t(size)) == 0;
        }
    } catch (...) {
        EndRead();
        throw;
    }
    EndRead();
    return nearest || same;
}

// Brings the cursor to the place the client reports, unless it is known to be there. The key must
// have the size and form of this cursor's bookmarks.
void TDataCursor::RestoreClientPosition(const uint8_t* key, bool bof, bool eof) {
    if (InSync) return;
    Position.Bof = bof;
    Position.Eof = eof;
    const int32_t size = GetBookmarkSize();
    TKeyBuffer own{};
    GetBookmark(own.data());
    // Equal keys save the move and its read. The nearest form is used, so a key that is gone lands
    // on a neighbour and the result need not be looked at.
    if (std::memcmp(own.data(), key, size_t(size)) != 0) SetToBookmark(key, true, false);
    // Set last, so a move that raises leaves the cursor out of step and the next call tries again.
    InSync = true;
}

// ---------------------------------------------------------------------------
// Callbacks

void TDataCursor::SetSteppedProgressCallback(void* context, TSteppedProgressRoutine routine) {
    // The context is kept as given and handed back as the routine's first argument; the cursor
    // does not own it. A later call replaces the pair.
    Callbacks.SteppedProgress = {context, routine};
}

void TDataCursor::SetLogCallback(void* context, TLogMessageRoutine routine) {
    Callbacks.LogMessage = {context, routine};
}

void TDataCursor::SetProgressCallback(void* context, TProgressRoutine routine) {
    Callbacks.Progress = {context, routine};
}

void TDataCursor::SetDataLostCallback(void* context, TDataLostRoutine routine) {
    Callbacks.DataLost = {context, routine};
}

void TDataCursor::DoSteppedProgress(const std::string& step, uint16_t percent) {
    if (Callbacks.SteppedProgress.Installed())
        Callbacks.SteppedProgress.Routine(Callbacks.SteppedProgress.Context, step, percent);
}

void TDataCursor::DoLogMessage(const std::string& text) {
    if (Callbacks.LogMessage.Installed()) Callbacks.LogMessage.Routine(Callbacks.LogMessage.Context, text);
}

void TDataCursor::DoProgress(uint16_t percent) {
    if (Callbacks.Progress.Installed()) Callbacks.Progress.Routine(Callbacks.Progress.Context, percent);
}

void TDataCursor::DoDataLost(TDataLossCause cause, const std::string& contextInfo, bool& continueOperation,
                             bool& stopAsking) {
    // These are the answers when no callback is installed: go on, and keep asking. An installed
    // routine gets both by reference and may change either.
    continueOperation = true;
    stopAsking = false;
    if (Callbacks.DataLost.Installed()) {
        Callbacks.DataLost.Routine(Callbacks.DataLost.Context, cause, contextInfo, continueOperation, stopAsking);
    }
}

uint16_t TDataCursor::GetProgressStep() const { return GetSession().GetProgressStep(); }

// Replaces just the context of each installed callback and keeps its routine, so from here on the
// routines receive the thread as their first argument. The former contexts are not saved.
void TDataCursor::BindCallbacksToThread(void* thread) {
    if (Callbacks.SteppedProgress.Installed()) Callbacks.SteppedProgress.Context = thread;
    if (Callbacks.LogMessage.Installed()) Callbacks.LogMessage.Context = thread;
    if (Callbacks.Progress.Installed()) Callbacks.Progress.Context = thread;
    if (Callbacks.DataLost.Installed()) Callbacks.DataLost.Context = thread;
    if (RecordErrorCallback.Installed()) RecordErrorCallback.Context = thread;
    BindFilterCallbacksToThread(thread);
}

}  // namespace varnok4
