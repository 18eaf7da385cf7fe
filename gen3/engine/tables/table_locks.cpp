// The locks of a shared table and its change detection.
//
// Readers hold one reader slot of the index file (and of the BLOB file) and so
// exclude writers, whose writer ranges cover every slot, but not each other.
// Writers hold the data file's table byte and both writer ranges. A transaction
// holds the table byte from start to end, so writers of other programs wait for
// it while its own changes stay in the caches. Every lock that can follow
// another program's write compares the change counters and drops stale caches.
#include <chrono>
#include <thread>

#include "gen3/engine/tables/data_directory.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_errors.h"

namespace varnok3 {

void TDataTable::RaiseLockError(uint16_t code) {
    RaiseEngineError(code, {.DatabaseName = DatabaseName(), .TableName = TableBaseName});
}

void TDataTable::GrowBitmap(TRecordsBitmap& bitmap, int32_t record) {
    int32_t records = Data->IsOpen() ? Data->GetRecordFileCount() + 1 : 0;
    records = std::max(records, record);
    if (bitmap.GetSize() >= records) return;
    bitmap.SetBufferSize((records + 31) / 32 * 4);
    bitmap.SetSize(records);
}

// ---- Bookkeeping ---------------------------------------------------------------------------

void TDataTable::MarkRecordLocked(int32_t record) {
    GrowBitmap(TableLocked, record);
    GrowBitmap(DeferredUnlock, record);
    TableLocked.SetBit(record);
    DeferredUnlock.ClearBit(record);
}

void TDataTable::MarkRecordUnlocked(int32_t record) {
    GrowBitmap(TableLocked, record);
    TableLocked.ClearBit(record);
}

void TDataTable::MarkRecordLockedByCursor(int32_t record) {
    GrowBitmap(CursorLocked, record);
    CursorLocked.SetBit(record);
}

void TDataTable::UnmarkRecordLockedByCursor(int32_t record) {
    GrowBitmap(CursorLocked, record);
    CursorLocked.ClearBit(record);
}

bool TDataTable::IsRecordLocked(int32_t record) {
    if (record < 1) return false;
    GrowBitmap(TableLocked, record);
    return TableLocked.GetBit(record);
}

bool TDataTable::IsRecordLockedByOther(int32_t record) {
    if (record < 1) return false;
    GrowBitmap(CursorLocked, record);
    return CursorLocked.GetBit(record);
}

bool TDataTable::IsRecordUnlockDeferred(int32_t record) {
    if (record < 1) return false;
    GrowBitmap(DeferredUnlock, record);
    return DeferredUnlock.GetBit(record);
}

// ---- Record locks ----------------------------------------------------------------------------

bool TDataTable::LockRecord(int32_t record) {
    if (TakesNoLocks()) return false;
    if (record < 1) RaiseLockError(VARNOK_RECLOCKFAILED);
    if (TransactionLocked && IsRecordLocked(record)) return false;
    if (IsRemote()) {
        MarkRecordLocked(record);
        return false;
    }
    const TSessionSettings settings = Session().Settings();
    bool changed = settings.StrictChangeDetection ? false : ReadLock();
    int32_t failures = 0;
    for (;;) {
        if (Data->LockRecord(record)) {
            MarkRecordLocked(record);
            return changed;
        }
        // The holder may be a writer waiting for our reader slot: let it finish.
        ReadUnlock();
        if (++failures > settings.LockRetryCount) RaiseLockError(VARNOK_RECLOCKFAILED);
        std::this_thread::sleep_for(std::chrono::milliseconds(settings.LockWaitTime));
        if (!changed) changed = ReadLock();
    }
}

void TDataTable::UnlockRecord(int32_t record) {
    if (TakesNoLocks()) return;
    if (record > 0 && TransactionLocked) {
        // Changes of the transaction are not on disk yet: the record stays
        // locked until the transaction ends.
        GrowBitmap(DeferredUnlock, record);
        DeferredUnlock.SetBit(record);
        return;
    }
    if (IsRecordLocked(record) && (IsRemote() || Data->UnlockRecord(record))) {
        MarkRecordUnlocked(record);
        return;
    }
    RaiseLockError(VARNOK_UNLOCKFAILED);
}

void TDataTable::UnlockAllRecords(bool deferredOnly) {
    int32_t position = 0;
    int32_t counter = 0;
    while (TableLocked.FindNext(position, 1, counter)) {
        if (!deferredOnly || IsRecordUnlockDeferred(position)) UnlockRecord(position);
    }
}

// ---- Table locks -------------------------------------------------------------------------------

void TDataTable::GiveBackReadSlots(bool index, bool blob) {
    if (blob && BlobReaderSlot != 0) Blob->ReadUnlock(BlobReaderSlot);
    if (index && IndexReaderSlot != 0) Index->ReadUnlock(IndexReaderSlot);
    IndexReaderSlot = BlobReaderSlot = 0;
}

bool TDataTable::ReadLock() {
    if (TransactionLocked || WriteLocked || ReadLocked || TakesNoLocks() || IsRemote()) return false;
    int32_t slot = 0;
    if (!Index->ReadLock(slot)) RaiseLockError(VARNOK_LOCKTIMEOUT);
    IndexReaderSlot = slot;
    if (HasBlobFile() && Blob->IsOpen()) {
        if (!Blob->ReadLock(slot)) {
            // A reader slot kept after a failed lock would hold every writer of
            // every program off until the table closes.
            GiveBackReadSlots(true, false);
            RaiseLockError(VARNOK_LOCKTIMEOUT);
        }
        BlobReaderSlot = slot;
    }
    ReadLocked = true;
    return RefreshIfChanged();
}

void TDataTable::ReadUnlock() {
    if (!ReadLocked) return;
    bool released = true;
    if (BlobReaderSlot != 0) released = Blob->ReadUnlock(BlobReaderSlot) && released;
    released = Index->ReadUnlock(IndexReaderSlot) && released;
    if (!released) RaiseLockError(VARNOK_UNLOCKFAILED);
    ReadLocked = false;
    IndexReaderSlot = BlobReaderSlot = 0;
}

bool TDataTable::WriteLock() {
    if (WriteLocked || TakesNoLocks() || IsRemote()) return false;
    // The transaction lock is the same table byte.
    const bool takeByte = !TransactionLocked;
    if (takeByte && !Data->LockTransactionByte()) RaiseLockError(VARNOK_LOCKTIMEOUT);
    const auto giveBack = [&](bool index) {
        if (index) Index->WriteUnlock();
        if (takeByte) Data->UnlockTransactionByte();
        RaiseLockError(VARNOK_LOCKTIMEOUT);
    };
    if (!Index->WriteLock()) giveBack(false);
    if (HasBlobFile() && Blob->IsOpen() && !Blob->WriteLock()) giveBack(true);
    WriteLocked = true;
    return TransactionLocked ? false : RefreshIfChanged();
}

void TDataTable::WriteUnlock() {
    if (!WriteLocked) return;
    bool released = true;
    if (HasBlobFile() && Blob->IsOpen()) released = Blob->WriteUnlock() && released;
    released = Index->WriteUnlock() && released;
    if (!TransactionLocked) released = Data->UnlockTransactionByte() && released;
    if (!released) RaiseLockError(VARNOK_LOCKTIMEOUT);
    WriteLocked = false;
}

void TDataTable::TransactionLock() {
    if (TransactionLocked || ReadOnlyMediaFlag) return;
    if (IsRemote() || ExclusiveFlag) {
        TransactionLocked = true;
        return;
    }
    if (!Data->LockTransactionByte()) RaiseLockError(VARNOK_LOCKTIMEOUT);
    // Held from here on: a failed refresh must not leave the byte unaccounted for.
    TransactionLocked = true;
    RefreshIfChanged();
}

void TDataTable::TransactionUnlock() {
    if (!TransactionLocked) return;
    if (!IsRemote() && !ExclusiveFlag && !Data->UnlockTransactionByte()) RaiseLockError(VARNOK_LOCKTIMEOUT);
    TransactionLocked = false;
    if (!ExclusiveFlag) UnlockAllRecords(true);
}

// ---- Change detection ---------------------------------------------------------------------------

bool TDataTable::RefreshIfChanged() {
    bool changed = false;
    if (Index->HeaderChanged()) {
        Index->FreePages(false);
        Data->ReadHeader();
        Data->FreeRecords();
        changed = true;
    } else if (Data->HeaderChanged()) {
        Data->FreeRecords();
        changed = true;
    }
    if (HasBlobFile() && Blob->IsOpen() && Blob->HeaderChanged()) {
        Blob->FreeBuffers();
        changed = true;
    }
    return changed;
}

}  // namespace varnok3
