// Shared tables: change detection, table, record and semaphore locks, the
// caches' write-back and transactions.
#include <algorithm>
#include <chrono>
#include <thread>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/btree/btree_pages.h"
#include "gen4/engine/files/shared_units.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/formats/index_file_format.h"
#include "gen4/engine/formats/index_page.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/tables/session.h"
#include "gen4/engine/tables/lock_wait.h"
#include "gen4/engine/tables/table_locks.h"

namespace varnok4 {

void TDataTable::SetRecordBit(TRecordsBitmap& bitmap, int32_t number) {
    if (number > bitmap.GetSize()) bitmap.SetSize(number);
    bitmap.SetBit(number);
}

// ---------------------------------------------------------------------------
// Change detection

// Every change moves the data header's counter: a writer writes that header
// whenever any file of the table changed. Each file's own counter moves with
// every write of its units (a flush writes the header after them before the
// write lock is given back), so a file whose counter stands still holds what
// this program's cache holds of it, and its cache is kept: a change of records
// alone drops the cached records and keeps the index pages. It is kept only
// while nothing of it is held or changed: whoever holds a unit when a change is
// found starts over and no longer counts on it, which holds when the cache is
// dropped whole. The records carry nothing finer, so the data cache goes whole.
bool TDataTable::RefreshIfChanged() {
    if (!DataFile->HeaderChanged()) return false;
    DataFile->FreeBuffers();
    auto reload = [](TBufferedFile& file) {
        const int32_t before = file.GetChangeCount();
        file.ReadHeader();
        if (file.GetChangeCount() != before || file.AnyChangedOrHeld()) file.FreeBuffers();
    };
    reload(*IndexFile);
    if (HasBlobFile()) reload(*BlobFile);
    return true;
}

// Reading a root page for the count check confirms nothing: the check runs
// under a lock taken already, and a lock taken here would outlive it.
bool TDataTable::ConfirmTable(TDataCursor*) { return !CheckingCounts && ReadLock(); }

// Under the read lock alone nobody writes the table, and its counters were
// read under that lock: the units read now are the files' bytes at those
// counters, which any other reader that confirmed the same counters finds on
// disk as well. A table with a change of its own not yet written, or in a
// transaction, reads through its own view and shares nothing.
bool TDataTable::SharedReadStamp(TBufferedFile& file, uint64_t& stamp) {
    if (!TSharedUnits::Sharing() || TableLocks == nullptr || TableLocks->Flags != tlReadLockHeld || TableLocked ||
        TableUnlockDeferred || Transaction || TornCode != 0) {
        return false;
    }
    if (DataFile->HeaderModified() || IndexFile->IsHeaderModified() || BlobFile->HeaderModified()) return false;
    stamp = uint64_t(uint32_t(DataFile->GetChangeCount())) << 32 | uint32_t(file.GetChangeCount());
    return true;
}

// The server's tables of one file take their read locks one after another,
// most often while another still holds its own: no writer can have written
// between, so the header one of them read under its lock is what the next
// one would read.
void TDataTable::JoinSharedReaders() {
    if (!TSharedUnits::Sharing() || DataFile->File == nullptr || DataFile->InMemory || DataFile->Exclusive) return;
    std::shared_ptr<TSharedUnits> readers =
        DataFile->File->SharedUnitsHeld(DataFile->GetRecordSize(), DataFile->GetMaxBufferCount());
    if (readers == nullptr) return;
    DataFile->ShareNextHeaderRead(readers.get());
    TableLocks->JoinReaders(std::move(readers));
}

// A commit that died part way moved the change counter of every table it
// wrote to (its first write of a table's records or indexes is the data
// header), so only a reload can meet what it left; the reload looks for its
// journal, and after a play-back reads the headers again. A header it left
// half written may fail to read: the journal is looked for then as well.
bool TDataTable::RefreshChecked(bool journalLooked) {
    bool reloaded = false;
    try {
        reloaded = RefreshIfChanged();
    } catch (const EVARNOKEngineError&) {
        if (!CheckJournal()) throw;
        ReloadAfterPlayBack();
        reloaded = true;
    }
    // A journal looked for under the write lock held still is none that a
    // commit of this table left: one can only be written under that lock.
    if (reloaded && !journalLooked && CheckJournal()) RefreshIfChanged();
    if (!reloaded) return false;
    try {
        TornCode = IndexCountsAgree() ? 0 : VARNOK_HEADERCORRUPT;
    } catch (const EVARNOKEngineError& error) {
        // A root the walks would refuse: refused as they refuse it, from now on.
        if (error.ErrorCode != VARNOK_INDEXCORRUPT) throw;
        TornCode = VARNOK_INDEXCORRUPT;
    }
    return true;
}

bool TDataTable::CheckJournal() {
    if (IsRemote() || JournalNames.empty()) return false;
    const TJournalFound found = Directory->CheckJournal(JournalNames);
    if (found == TJournalFound::InUse) RaiseTableError(VARNOK_READLOCK);
    return found == TJournalFound::PlayedBack;
}

void TDataTable::JoinJournal(TCommitJournal& journal) {
    if (Transaction) JoinJournalFiles(journal);
}

void TDataTable::JoinJournalFiles(TCommitJournal& journal) {
    if (!IsOpen || IsRemote() || ReadOnly) return;
    journal.AddFile(*DataFile, JournalFileNames[tfData]);
    if (IndexFile->IsOpen) journal.AddFile(*IndexFile, JournalFileNames[tfIndex]);
    if (HasBlobFile() && BlobFile->IsOpen) journal.AddFile(*BlobFile, JournalFileNames[tfBlob]);
}

void TDataTable::ReloadAfterPlayBack() {
    if (!IsOpen || IsRemote()) return;
    ResetBuffers(true, true, true);
    DataFile->NoteRecordsReloaded();
    BlobFile->ForgetRetiredChains();
}

bool TDataTable::IndexCountsAgree() {
    if (IndexRebuilt || !IndexFile->IsOpen) return true;
    const int64_t records = GetRecordCount();
    CheckingCounts = true;
    struct TEndCheck {
        bool& Flag;
        ~TEndCheck() { Flag = false; }
    } endCheck{CheckingCounts};
    // An index without fields is not built yet; one without key counts (the
    // full-text index keeps none) has nothing to compare.
    std::vector<int32_t> counted;
    bool anyRoot = false;
    const int32_t count = IndexFile->GetIndexCount();
    for (int32_t slot = 0; slot <= count; ++slot) {
        const TIndexDescriptor& index = IndexFile->GetIndexDescriptor(slot);
        if (index.FieldCount() == 0 || index.KeySize() == 0 || index.NoKeyCounts()) continue;
        counted.push_back(slot);
        anyRoot = anyRoot || IndexFile->GetIndexRoot(slot) != 0;
    }
    // Records without a single key anywhere are records whose keys nobody has
    // built yet (the table layer writes records alone; the cursor builds keys).
    if (!anyRoot) return true;
    for (int32_t slot : counted) {
        const int32_t root = IndexFile->GetIndexRoot(slot);
        if ((root != 0 ? RootKeyCount(slot, root) : 0) != records) return false;
    }
    return true;
}

int64_t TDataTable::RootKeyCount(int32_t slot, int32_t root) {
    // The root is read as the walks read it, with their checks: a page outside
    // the file, one that holds another index's keys or references no page or
    // record could have is refused as they refuse it; so is one that is no
    // root or holds no key.
    TIndexPages pages(*IndexFile, nullptr);
    pages.SetIndexSlot(slot);
    TPage* read = nullptr;
    if (!pages.ReadIndexPage(root, read)) IndexFile->RaiseBuffersCorrupt();
    TPinnedPage page(pages, read);
    const uint8_t type = page->GetPageType();
    const bool isRoot = (type == ptRootBranch || type == ptRootLeaf) && page->GetKeyCount() >= 1 &&
                        page->GetIndexNumber() == slot;
    if (!isRoot) IndexFile->RaiseBuffersCorrupt();
    return page->GetTotalCount();
}

int32_t TDataTable::GetDataChangeCount() { return DataFile->GetChangeCount(); }

int32_t TDataTable::GetIndexChangeCount() { return IndexFile->GetChangeCount(); }

uint64_t TDataTable::GetRecordsCountGeneration() { return DataFile->GetCountGeneration(); }

uint64_t TDataTable::GetRecordsReloadGeneration() { return DataFile->GetReloadGeneration(); }

TLiveRecordsStamp TDataTable::GetLiveRecordsStamp() {
    TLiveRecordsStamp stamp;
    stamp.Valid = true;
    stamp.Records = GetRecordFileCount();
    stamp.CountGeneration = DataFile->GetCountGeneration();
    stamp.ReloadGeneration = DataFile->GetReloadGeneration();
    return stamp;
}

const TRecordsBitmap* TDataTable::KnownLiveRecords() {
    if (!LiveRecordsStamp.Valid) return nullptr;
    if (LiveRecordsStamp != GetLiveRecordsStamp()) {
        ForgetLiveRecords();
        return nullptr;
    }
    return &LiveRecords;
}

void TDataTable::KeepLiveRecords(const TRecordsBitmap& live, const TLiveRecordsStamp& stamp) {
    if (!stamp.Valid || live.GetSize() != stamp.Records) return;
    LiveRecords.Assign(live);
    LiveRecordsStamp = stamp;
}

TLiveRecordsStamp TDataTable::LiveRecordsBeforeWrite() {
    return LiveRecordsStamp.Valid ? GetLiveRecordsStamp() : TLiveRecordsStamp{};
}

void TDataTable::FollowLiveRecord(const TLiveRecordsStamp& before, int32_t number, bool live) {
    if (!LiveRecordsStamp.Valid) return;
    const TLiveRecordsStamp now = GetLiveRecordsStamp();
    // The write moved the record count once; a fill takes a free slot or one
    // new slot at the end. Any other change (a trigger's, another cursor's, one
    // found in a re-read header, a failed try undone) ends the list.
    const bool slotsAsExpected =
        live ? (now.Records == before.Records && number <= before.Records) ||
                   (now.Records == before.Records + 1 && number == now.Records)
             : now.Records == before.Records && number <= before.Records;
    const bool onlyThisWrite = before.Valid && LiveRecordsStamp == before && now.Valid &&
                               now.ReloadGeneration == before.ReloadGeneration &&
                               now.CountGeneration == before.CountGeneration + 1 && number > 0 &&
                               slotsAsExpected && LiveRecords.GetBit(number) != live;
    if (!onlyThisWrite) {
        ForgetLiveRecords();
        return;
    }
    LiveRecords.SetSize(now.Records);
    if (live) {
        LiveRecords.SetBit(number);
    } else {
        LiveRecords.ClearBit(number);
    }
    LiveRecordsStamp = now;
}

void TDataTable::ForgetLiveRecords() { LiveRecordsStamp = {}; }

int32_t TDataTable::GetBlobChangeCount() { return GetBlobFieldCount() > 0 ? BlobFile->GetChangeCount() : 0; }

// ---------------------------------------------------------------------------
// Table locks

// The read lock keeps writers out (their write range covers every read byte):
// the headers and pages read under it are a finished state, which the count
// check may judge.
bool TDataTable::ReadLock() {
    if (TableLocks == nullptr || TableLocked) return false;
    if (!TableLocks->ReadLock()) return false;
    bool reloaded = false;
    try {
        JoinSharedReaders();
        reloaded = RefreshChecked();
        DataFile->ShareNextHeaderRead(nullptr);
    } catch (...) {
        DataFile->ShareNextHeaderRead(nullptr);
        // A header that cannot be read leaves no lock behind: the next
        // operation takes it again and meets the failure again.
        TableLocks->ReadUnlock();
        throw;
    }
    if (TornCode != 0) {
        TableLocks->ReadUnlock();
        RaiseTableError(TornCode);
    }
    return reloaded;
}

void TDataTable::ReadUnlock() {
    if (TableLocks == nullptr || TableLocked) return;
    TableLocks->ReadUnlock();
}

bool TDataTable::WriteLock() {
    if (TableLocks == nullptr || TableLocked) return false;
    // Inside a transaction the table was refreshed when it started, and no other
    // program can have written since: the transaction byte keeps them out.
    if (!TableLocks->WriteLock(!Transaction)) return false;
    TransByteTaken = true;
    // A journal left behind must be played back before this program writes:
    // played back later, it would undo what this program wrote. A table a
    // dead commit touched only in places no record names yet shows no change.
    bool playedBack = false;
    try {
        playedBack = CheckJournal();
        if (playedBack) ReloadAfterPlayBack();
    } catch (...) {
        WriteUnlock();
        throw;
    }
    // Taken now: another program's writer has finished (or died), and this one
    // has written nothing yet.
    bool reloaded = false;
    try {
        reloaded = RefreshChecked(!playedBack);
    } catch (...) {
        WriteUnlock();
        throw;
    }
    if (TornCode != 0) {
        WriteUnlock();
        RaiseTableError(TornCode);
    }
    return reloaded;
}

void TDataTable::WriteUnlock() {
    if (TableLocks == nullptr || TableLocked) return;
    // The slot's transaction mark may stand for the database's whole range (a
    // backup, a restore, or a transaction this table is not part of): only the
    // byte the write lock took is this table's to give back.
    TableLocks->WriteUnlock(TransByteTaken);
    TransByteTaken = false;
}

// ---------------------------------------------------------------------------
// Record locks

bool TDataTable::LockRecord(int32_t number) {
    if (TableLocked || TableUnlockDeferred) return false;
    const bool remote = IsRemote();
    if (number < 1 || LockedRecords.GetBit(number) ||
        (!remote && number > Engine().LockLayout().MaxTableRecords)) {
        RaiseTableError(VARNOK_RECLOCKFAILED);
    }
    bool refreshed = false;
    if (!DeferredUnlocks.GetBit(number) && !remote) {
        TDataSession& session = GetSession();
        if (!session.StrictChangeDetection()) refreshed = ReadLock();
        TLockWait pause(session.LockRetryCount(), session.LockWaitTime());
        bool readLockGiven = false;
        while (!DataFile->LockRecord(number)) {
            // The program holding the record needs the write lock to finish its
            // change, and the write range covers this table's read byte: the
            // read lock stays given up until the record is taken, so that
            // neither attempts close together nor a wait in the OS keep the
            // holder from writing.
            if (!readLockGiven) ReadUnlock();
            readLockGiven = true;
            if (pause.Timed()) {
                const TRangeWait taken = DataFile->LockRecordWaiting(number, pause.Deadline());
                if (taken == TRangeWait::Locked) break;
                if (taken == TRangeWait::TimedOut) RaiseTableError(VARNOK_RECLOCKFAILED);
            }
            if (!pause.Next()) RaiseTableError(VARNOK_RECLOCKFAILED);
        }
        if (readLockGiven && ReadLock()) refreshed = true;
    }
    SetRecordBit(LockedRecords, number);
    DeferredUnlocks.ClearBit(number);
    return refreshed;
}

void TDataTable::UnlockRecord(int32_t number) {
    if (TableLocked || TableUnlockDeferred) return;
    if (!LockedRecords.GetBit(number) && !DeferredUnlocks.GetBit(number)) {
        RaiseTableError(VARNOK_UNLOCKFAILED);
    }
    if (Transaction) {
        LockedRecords.ClearBit(number);
        SetRecordBit(DeferredUnlocks, number);
        return;
    }
    if (!IsRemote() && !DataFile->UnlockRecord(number)) RaiseTableError(VARNOK_UNLOCKFAILED);
    LockedRecords.ClearBit(number);
    DeferredUnlocks.ClearBit(number);
}

void TDataTable::UnlockAllRecords(bool deferredOnly) {
    TRecordsBitmap& records = deferredOnly ? DeferredUnlocks : LockedRecords;
    // Unlocking clears the bit found (or, inside a transaction, moves it to the
    // other bitmap), so the search goes on from there.
    for (int32_t number = 0; records.FindNext(number, 1);) UnlockRecord(number);
    if (deferredOnly ? TableUnlockDeferred : TableLocked) UnlockTable();
}

bool TDataTable::IsRecordLocked(int32_t number) const { return LockedRecords.GetBit(number); }

bool TDataTable::IsUnlockDeferred(int32_t number) const { return DeferredUnlocks.GetBit(number); }

bool TDataTable::LockTable() {
    if (TableLocked || LockedRecords.CountBits() > 0 || DeferredUnlocks.CountBits() > 0) {
        RaiseTableError(VARNOK_LOCKED);
    }
    bool refreshed = false;
    if (!TableUnlockDeferred && !IsRemote()) {
        TDataSession& session = GetSession();
        TLockWait pause(session.LockRetryCount(), session.LockWaitTime());
        while (!DataFile->LockRecordRegion()) {
            if (!pause.Next()) RaiseTableError(VARNOK_LOCKED);
        }
        // A lock of the slot would have refreshed the table already. Without one
        // the record region keeps writers out all the same: every post holds a
        // record of its own locked until its last write is done (a transaction
        // until its commit has written).
        if (TableLocks != nullptr && TableLocks->Flags == 0) refreshed = RefreshChecked();
        if (TornCode != 0) {
            DataFile->UnlockRecordRegion();
            RaiseTableError(TornCode);
        }
    }
    TableLocked = true;
    TableUnlockDeferred = false;
    return refreshed;
}

void TDataTable::UnlockTable() {
    if (!TableLocked && !TableUnlockDeferred) RaiseTableError(VARNOK_UNLOCKFAILED);
    if (Transaction) {
        TableUnlockDeferred = true;
        TableLocked = false;
        return;
    }
    if (!IsRemote() && !DataFile->UnlockRecordRegion()) RaiseTableError(VARNOK_UNLOCKFAILED);
    TableLocked = false;
    TableUnlockDeferred = false;
}

// ---------------------------------------------------------------------------
// Semaphores

bool TDataTable::LockSemaphore(int32_t number) {
    if (number < 1 || number > SemaphoreCount || IsRemote()) return false;
    TDataSession& session = GetSession();
    TLockWait pause(session.LockRetryCount(), session.LockWaitTime());
    while (!DataFile->LockSemaphore(number)) {
        if (!pause.Next()) return false;
    }
    Semaphores.SetBit(number);
    return true;
}

bool TDataTable::UnlockSemaphore(int32_t number) {
    // Another table object of this process may hold the same byte: only what this
    // table holds is released.
    if (!Semaphores.GetBit(number) || !DataFile->UnlockSemaphore(number)) return false;
    Semaphores.ClearBit(number);
    return true;
}

void TDataTable::UnlockAllSemaphores() {
    for (int32_t number = 0; Semaphores.FindNext(number, 1);) UnlockSemaphore(number);
}

// ---------------------------------------------------------------------------
// Write-back

bool TDataTable::FlushFile(TBufferedFile& file, bool forceHeader, bool flushToDisk, bool trim,
                           bool& headerWritten) {
    bool wrote = file.FlushBuffers(false);
    // Units written earlier to make room count as well.
    headerWritten = file.WriteHeader(forceHeader || wrote || file.UnitsWrittenSinceHeader());
    // Held definitions wait for whatever reads them back (see CreateFiles).
    if (&file == IndexFile.get() && IndexFile->AreDescriptorsModified() && !IndexFile->AreDescriptorsHeld()) {
        IndexFile->WriteIndexDescriptors(false);
        wrote = true;
    }
    wrote = wrote || headerWritten;
    if (wrote && flushToDisk) file.Flush();
    if (trim) file.TrimBuffers();
    return wrote;
}

bool TDataTable::FlushIndexFile(std::vector<TBuffer*>& roots, bool forceHeader, bool flushToDisk, bool trim) {
    bool wrote = false;
    if (!roots.empty()) {
        // The pinned roots stay behind while every page below them is written
        // (writing to make room skips pinned buffers).
        wrote = IndexFile->FlushBuffers(true);
        if (wrote && flushToDisk) IndexFile->Flush();
        for (TBuffer* root : roots) root->Unpin();
        roots.clear();
    }
    bool headerWritten = false;
    return FlushFile(*IndexFile, forceHeader, flushToDisk, trim, headerWritten) || wrote;
}

void TDataTable::PinModifiedRoots(std::vector<TBuffer*>& roots) {
    // A modified page always lies in the modified list: with that list empty
    // (a change of records alone) no root needs a look.
    if (!IndexFile->AnyModified()) return;
    const int32_t count = IndexFile->GetIndexCount();
    for (int32_t slot = 0; slot < IndexSlotCount; ++slot) {
        if (slot > count && slot != TextIndexSlot) continue;
        const int32_t root = IndexFile->GetIndexRoot(slot);
        TBuffer* page = root > 0 ? IndexFile->CachedBuffer(root) : nullptr;
        if (page == nullptr || !page->Modified) continue;
        page->Pin();
        roots.push_back(page);
    }
}

// The write order of one flush, so that a writer killed between two writes
// damages as little as it can (nothing here is a journal: the formats stay):
// 1. BLOB blocks, then the BLOB header: a new value's blocks, and the count and
//    free-list head that keep them from being handed out again, exist before a
//    record names them.
// 2. The data header, then the records. The header carries the change counter,
//    by which alone other programs notice a change, and the record count that
//    the count check compares: once it is written, a reader reloads and a
//    change of the count shows against every index until the index is
//    written whole. A record written after it is one the header already
//    accounts for (a slot taken from the free list or a record freed to it
//    included).
// 3. Index pages below the roots, then the roots with their key counts, then
//    the index header and definitions. Until an index's root is written, it
//    counts the keys of before while the data header counts those of after.
// A flush that has nothing for the data file writes its header (the counter
// must move) before the index file when it can tell that the index file will
// write (a header, definition or root modified), and after it otherwise.
void TDataTable::FlushBuffers(bool trim, bool forceDataHeader, bool forceIndexHeader, bool forceBlobHeader,
                              bool flushToDisk) {
    if (ReadOnly) return;
    if (Transaction) {
        // The caches keep every change until the transaction ends.
        MarkHeadersModified(forceDataHeader, forceIndexHeader, forceBlobHeader);
        return;
    }
    const bool toDisk = flushToDisk || ForceBufferFlush();
    std::vector<TBuffer*> roots;
    try {
        bool headerWritten = false;
        const bool blobWrote = HasBlobFile() && FlushFile(*BlobFile, forceBlobHeader, toDisk, trim, headerWritten);
        if (IndexFile->IsOpen) PinModifiedRoots(roots);
        const bool indexWillWrite = IndexFile->IsOpen && (forceIndexHeader || IndexFile->IsHeaderModified() ||
                                                          IndexFile->AreDescriptorsModified() || !roots.empty());
        bool dataHeaderWritten = false;
        if (DataFile->IsOpen) {
            // Under a commit's journal the header goes before changed records
            // as well: the counter it moves is what makes a reader look for the
            // journal before it reads a record the commit wrote.
            const bool headerFirst = forceDataHeader || blobWrote || indexWillWrite ||
                                     (DataFile->Journal != nullptr && DataFile->AnyModified());
            dataHeaderWritten = FlushDataFile(headerFirst, toDisk, trim);
        }
        const bool indexWrote = IndexFile->IsOpen && FlushIndexFile(roots, forceIndexHeader, toDisk, trim);
        if (!dataHeaderWritten && indexWrote && DataFile->IsOpen) {
            DataFile->WriteHeader(true);
            if (toDisk) DataFile->Flush();
        }
    } catch (...) {
        for (TBuffer* root : roots) root->Unpin();
        throw;
    }
}

void TDataTable::FlushGuarded(bool trim, bool forceDataHeader, bool forceIndexHeader, bool forceBlobHeader) {
    std::unique_ptr<TCommitJournal> journal;
    if (!Transaction && !ReadOnly && IsOpen && !IsRemote()) journal = Directory->TakeJournal(ForceBufferFlush());
    if (journal == nullptr) return FlushBuffers(trim, forceDataHeader, forceIndexHeader, forceBlobHeader, false);
    JoinJournalFiles(*journal);
    try {
        FlushBuffers(trim, forceDataHeader, forceIndexHeader, forceBlobHeader, false);
        journal->Finish();
    } catch (...) {
        // What was written goes back; what the caches hold of the change goes
        // as well, so that no later flush writes a change that failed.
        if (journal->Started()) journal->PlayBack();
        journal.reset();
        try {
            ReloadAfterPlayBack();
        } catch (const std::exception&) {
            // The flush's own failure is the one to report.
        }
        throw;
    }
    Directory->KeepJournal(std::move(journal));
}

bool TDataTable::FlushDataFile(bool forceHeader, bool flushToDisk, bool trim) {
    // A header to be written anyway goes first; one that only the records'
    // write calls for follows them.
    bool headerWritten = DataFile->WriteHeader(forceHeader);
    bool wrote = DataFile->FlushBuffers(false);
    if ((wrote || DataFile->UnitsWrittenSinceHeader()) && !headerWritten) {
        headerWritten = DataFile->WriteHeader(true);
    } else if (headerWritten && DataFile->Journal != nullptr) {
        // A commit's header went first and accounts for the records written
        // after it: a reader that met its counter waits for the journal, so
        // the records are whole before it reads them. Written again, it
        // would only cost the next flush a write.
        DataFile->NoteUnitsCounted();
    }
    if (DataFile->DescriptorsModified()) {
        DataFile->WriteFieldDescriptors();
        wrote = true;
    }
    if ((wrote || headerWritten) && flushToDisk) DataFile->Flush();
    if (trim) DataFile->TrimBuffers();
    return headerWritten;
}

void TDataTable::ForgetOldImages() {
    for (TBufferedFile* file : BufferedFiles()) file->ForgetOldImages();
}

void TDataTable::MarkHeadersModified(bool data, bool index, bool blob) {
    if (data && DataFile->IsOpen) DataFile->MarkHeaderModified();
    if (index && IndexFile->IsOpen) IndexFile->MarkHeaderModified();
    if (blob && BlobFile->IsOpen) BlobFile->MarkHeaderModified();
}

void TDataTable::ResetBuffers(bool trim, bool rereadHeaders, bool reloadIndexDefinitions) {
    for (TBufferedFile* file : BufferedFiles()) {
        if (!file->IsOpen) continue;
        file->FreeBuffers();
        if (trim) file->TrimBuffers();
        if (rereadHeaders) file->ReadHeader();
    }
    if (reloadIndexDefinitions && IndexFile->IsOpen) IndexFile->ReadIndexDescriptors();
}

void TDataTable::FlushOsBuffers() {
    if (ReadOnly || ForceBufferFlush()) return;
    for (TBufferedFile* file : BufferedFiles()) {
        if (file->IsOpen) file->Flush();
    }
}

void TDataTable::ReadHeaders() {
    DataFile->ReadHeader();
    IndexFile->ReadHeader();
    if (HasBlobFile()) BlobFile->ReadHeader();
}

void TDataTable::VerifyHeaders() {
    DataFile->VerifyHeader();
    // A file made anew at this open has nothing to verify yet.
    if (!IndexRebuilt) IndexFile->VerifyHeader();
    if (HasBlobFile()) BlobFile->VerifyHeader();
}

bool TDataTable::CheckIndexPageSize(TDataCursor* cursor, bool repair) {
    // The index file's pages are read at the size the data header states. A
    // damaged size would make a repair read every page wrong, call every key
    // size invalid, drop the indexes and rebuild them at a size that may not
    // hold a key: the size the index file itself agrees with is taken instead.
    const int32_t stated = DataFile->GetIndexPageSize();
    const int32_t own = IndexFile->PageSizeOfFile();
    const bool statedUsable = IsIndexPageSizeInRange(stated);
    // A stated size the file's pages fit is kept: a file cut short or grown at
    // its end is the index file's check to report.
    const bool pagesFit = int64_t(IndexFile->GetBufferCount()) * std::max(stated, 1) <=
                          IndexFile->GetSize() - IndexPagesOffset;
    if (statedUsable && (own == 0 || own == stated || pagesFit)) return true;
    const std::string finding = "Invalid index page size of " + std::to_string(stated);
    if (!repair) {
        LogMessage(cursor, finding);
        return false;
    }
    // No size to rebuild the indexes at: the repair refuses before it changes anything.
    if (own == 0) RaiseTableError(VARNOK_HEADERCORRUPT);
    DataFile->SetIndexPageSize(own);
    LogMessage(cursor, finding + ", error fixed");
    return false;
}

TTableFilesCheck TDataTable::VerifyFiles(TDataCursor* cursor, bool repair) {
    TTableFilesCheck check;
    check.Data = CheckIndexPageSize(cursor, repair);
    check.Data = DataFile->VerifyAndRepair(cursor, !repair) && check.Data;
    check.Index = IndexFile->VerifyAndRepair(cursor, !repair);
    if (HasBlobFile()) check.Blob = BlobFile->VerifyAndRepair(cursor, !repair);
    return check;
}

// ---------------------------------------------------------------------------
// Transactions

void TDataTable::StartTransaction() {
    if (ReadOnly || Transaction) return;
    if (!IsRemote()) {
        if (Exclusive) FlushBuffers(false, false, false, false, false);
        // The transaction byte (or the database's whole range) keeps writers
        // out, as the write lock needs it: the reload sees a finished state.
        bool tookTransByte = false;
        if (Directory->GetRestrictedTransaction()) {
            tookTransByte = TableLocks != nullptr && TableLocks->TransLock();
            if (tookTransByte) RefreshChecked();
        } else {
            // The database holds the whole transaction range for every slot.
            if (TableLocks != nullptr) TableLocks->Flags |= tlTransByteHeld;
            RefreshChecked();
        }
        if (TornCode != 0) {
            // The database gives its range back when the start fails.
            if (tookTransByte) TableLocks->TransUnlock();
            RaiseTableError(TornCode);
        }
    }
    ForgetOldImages();
    Transaction = true;
}

void TDataTable::CommitTransaction(bool flushToDisk, bool end) {
    if (ReadOnly || !Transaction) return;
    Transaction = false;
    if (!IsRemote()) {
        const bool restricted = Directory->GetRestrictedTransaction() && TableLocks != nullptr;
        // The database takes the write locks of a commit before its first write
        // and gives them back after its last; a table committed alone takes
        // its own.
        bool tookWriteLock = false;
        try {
            if (restricted) {
                tookWriteLock = (TableLocks->Flags & tlWriteLockHeld) == 0;
                TableLocks->WriteLock(false);
            }
        } catch (...) {
            Transaction = true;
            throw;
        }
        try {
            // The journal takes the old bytes of what the flush writes from
            // the images kept; once written, they are old.
            struct TForget {
                TDataTable& Table;
                ~TForget() { Table.ForgetOldImages(); }
            } forget{*this};
            FlushBuffers(end, false, false, false, flushToDisk);
            // The values the transaction replaced or emptied lose their blocks
            // only now that the records naming the new ones are written, and
            // the freed blocks are written last: a commit killed part way
            // leaves the old records naming untouched chains.
            if (HasBlobFile() && BlobFile->ReleaseRetiredChains(nullptr)) {
                FlushBuffers(end, false, false, true, flushToDisk);
            }
        } catch (...) {
            // What could not be written stays in the caches of the open
            // transaction, so that a rollback can still drop it.
            Transaction = true;
            if (restricted) {
                try {
                    TableLocks->WriteUnlock(false);
                } catch (...) {
                    // The write failure is the one to report.
                }
            }
            throw;
        }
        if (tookWriteLock) {
            TableLocks->WriteUnlock(end);
        } else if (restricted && end) {
            TableLocks->TransUnlock();
        }
    }
    if (!end) Transaction = true;
    UnlockAllRecords(true);
}

void TDataTable::RollbackTransaction() {
    if (ReadOnly || !Transaction) return;
    Transaction = false;
    if (IsRemote()) {
        UnlockAllRecords(true);
        return;
    }
    ResetBuffers(true, true, false);
    ForgetOldImages();
    // Records deleted or added in the transaction are back as they were.
    DataFile->NoteRecordsReloaded();
    // The records name the old values again.
    BlobFile->ForgetRetiredChains();
    const bool restricted = Directory->GetRestrictedTransaction() && TableLocks != nullptr;
    try {
        UnlockAllRecords(true);
    } catch (...) {
        // The transaction is over: its byte goes whatever else failed.
        if (restricted) {
            try {
                TableLocks->TransUnlock();
            } catch (...) {
                // The first failure is the one to report.
            }
        }
        throw;
    }
    if (restricted) TableLocks->TransUnlock();
}

}  // namespace varnok4
