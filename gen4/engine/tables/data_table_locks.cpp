// Shared tables: change detection, table, record and semaphore locks, the
// caches' write-back and transactions.
#include <chrono>
#include <thread>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/tables/session.h"
#include "gen4/engine/tables/table_locks.h"

namespace varnok4 {

namespace {

void SleepMilliseconds(int32_t milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace

void TDataTable::SetRecordBit(TRecordsBitmap& bitmap, int32_t number) {
    if (number > bitmap.GetSize()) bitmap.SetSize(number);
    bitmap.SetBit(number);
}

// ---------------------------------------------------------------------------
// Change detection

bool TDataTable::RefreshIfChanged() {
    if (!DataFile->HeaderChanged()) return false;
    DataFile->FreeBuffers();
    IndexFile->ReadHeader();
    IndexFile->FreeBuffers();
    if (HasBlobFile()) {
        BlobFile->ReadHeader();
        BlobFile->FreeBuffers();
    }
    return true;
}

bool TDataTable::ConfirmTable(TDataCursor*) { return ReadLock(); }

int32_t TDataTable::GetDataChangeCount() { return DataFile->GetChangeCount(); }

int32_t TDataTable::GetIndexChangeCount() { return IndexFile->GetChangeCount(); }

int32_t TDataTable::GetBlobChangeCount() { return GetBlobFieldCount() > 0 ? BlobFile->GetChangeCount() : 0; }

// ---------------------------------------------------------------------------
// Table locks

bool TDataTable::ReadLock() {
    if (TableLocks == nullptr || TableLocked) return false;
    return TableLocks->ReadLock() && RefreshIfChanged();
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
    return RefreshIfChanged();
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
        int32_t failures = 0;
        while (!DataFile->LockRecord(number)) {
            // The program holding the record needs the write lock to finish its
            // change, and the write range covers this table's read byte.
            ReadUnlock();
            if (++failures > session.LockRetryCount()) RaiseTableError(VARNOK_RECLOCKFAILED);
            SleepMilliseconds(session.LockWaitTime());
            if (ReadLock()) refreshed = true;
        }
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
        int32_t failures = 0;
        while (!DataFile->LockRecordRegion()) {
            if (++failures > session.LockRetryCount()) RaiseTableError(VARNOK_LOCKED);
            SleepMilliseconds(session.LockWaitTime());
        }
        // A lock of the slot would have refreshed the table already.
        if (TableLocks != nullptr && TableLocks->Flags == 0) refreshed = RefreshIfChanged();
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
    for (int32_t attempt = 0;; ++attempt) {
        if (DataFile->LockSemaphore(number)) break;
        if (attempt >= session.LockRetryCount()) return false;
        SleepMilliseconds(session.LockWaitTime());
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
    headerWritten = file.WriteHeader(forceHeader || wrote);
    if (&file == DataFile.get() && DataFile->DescriptorsModified()) {
        DataFile->WriteFieldDescriptors();
        wrote = true;
    }
    if (&file == IndexFile.get() && IndexFile->AreDescriptorsModified()) {
        IndexFile->WriteIndexDescriptors(false);
        wrote = true;
    }
    wrote = wrote || headerWritten;
    if (wrote && flushToDisk) file.Flush();
    if (trim) file.TrimBuffers();
    return wrote;
}

void TDataTable::FlushBuffers(bool trim, bool forceDataHeader, bool forceIndexHeader, bool forceBlobHeader,
                              bool flushToDisk) {
    if (ReadOnly) return;
    if (Transaction) {
        // The caches keep every change until the transaction ends.
        MarkHeadersModified(forceDataHeader, forceIndexHeader, forceBlobHeader);
        return;
    }
    const bool toDisk = flushToDisk || ForceBufferFlush();
    bool dataHeaderWritten = false;
    bool headerWritten = false;
    bool otherFilesWrote = false;
    if (DataFile->IsOpen) FlushFile(*DataFile, forceDataHeader, toDisk, trim, dataHeaderWritten);
    if (IndexFile->IsOpen) {
        otherFilesWrote |= FlushFile(*IndexFile, forceIndexHeader, toDisk, trim, headerWritten);
    }
    if (HasBlobFile()) otherFilesWrote |= FlushFile(*BlobFile, forceBlobHeader, toDisk, trim, headerWritten);
    // Other programs compare only the data file's change counter: whatever was
    // written, a definition or an index page alone included, must move it.
    if (!dataHeaderWritten && otherFilesWrote && DataFile->IsOpen) {
        DataFile->WriteHeader(true);
        if (toDisk) DataFile->Flush();
    }
}

void TDataTable::MarkHeadersModified(bool data, bool index, bool blob) {
    if (data && DataFile->IsOpen) DataFile->MarkHeaderModified();
    if (index && IndexFile->IsOpen) IndexFile->MarkHeaderModified();
    if (blob && BlobFile->IsOpen) BlobFile->MarkHeaderModified();
}

void TDataTable::ResetBuffers(bool trim, bool rereadHeaders, bool reloadIndexDefinitions) {
    for (TBufferedFile* file :
         {static_cast<TBufferedFile*>(DataFile.get()), static_cast<TBufferedFile*>(IndexFile.get()),
          static_cast<TBufferedFile*>(BlobFile.get())}) {
        if (!file->IsOpen) continue;
        file->FreeBuffers();
        if (trim) file->TrimBuffers();
        if (rereadHeaders) file->ReadHeader();
    }
    if (reloadIndexDefinitions && IndexFile->IsOpen) IndexFile->ReadIndexDescriptors();
}

void TDataTable::FlushOsBuffers() {
    if (ReadOnly || ForceBufferFlush()) return;
    for (TBufferedFile* file :
         {static_cast<TBufferedFile*>(DataFile.get()), static_cast<TBufferedFile*>(IndexFile.get()),
          static_cast<TBufferedFile*>(BlobFile.get())}) {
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

TTableFilesCheck TDataTable::VerifyFiles(TDataCursor* cursor, bool repair) {
    TTableFilesCheck check;
    check.Data = DataFile->VerifyAndRepair(cursor, !repair);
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
        if (Directory->GetRestrictedTransaction()) {
            if (TableLocks != nullptr && TableLocks->TransLock()) RefreshIfChanged();
        } else {
            // The database holds the whole transaction range for every slot.
            if (TableLocks != nullptr) TableLocks->Flags |= tlTransByteHeld;
            RefreshIfChanged();
        }
    }
    Transaction = true;
}

void TDataTable::CommitTransaction(bool flushToDisk, bool end) {
    if (ReadOnly || !Transaction) return;
    Transaction = false;
    if (!IsRemote()) {
        const bool restricted = Directory->GetRestrictedTransaction() && TableLocks != nullptr;
        try {
            if (restricted) TableLocks->WriteLock(false);
        } catch (...) {
            Transaction = true;
            throw;
        }
        try {
            FlushBuffers(end, false, false, false, flushToDisk);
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
        if (restricted) TableLocks->WriteUnlock(end);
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
