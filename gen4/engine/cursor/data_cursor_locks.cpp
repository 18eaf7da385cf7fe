// Record, table and semaphore locks of a cursor, its write frame and flushing.
//
// The locks themselves are the shared table's (data_table.h): lock bytes of the
// data file that last across operations and are released when the table closes.
// The cursor adds what only it knows: exclusive cursors and read-only media take
// no locks, a local lock that found the table changed makes the cursor refresh
// itself, and a remote cursor's requests go to the server.
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/formats/blob_file.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/tables/session.h"

namespace varnok4 {

namespace {

bool TakesNoLocks(const TDataCursor& cursor) { return cursor.Exclusive || cursor.ReadOnlyAttribute; }

}  // namespace

void TDataCursor::LockRecord(int32_t n) {
    if (TakesNoLocks(*this)) return;
    if (IsRemote()) {
        // The server holds the lock; the table object only notes it.
        Table->LockRecord(n != 0 ? n : GetPhysicalRecNo());
        return;
    }
    if (n == 0) n = GetRecordPosition(CurrentRecord.data());
    const bool reloaded = Table->LockRecord(n);
    if ((reloaded || TableChanged()) && !SuppressRefresh) RunRefreshSteps();
}

void TDataCursor::UnlockRecord(int32_t n, bool noRequest) {
    if (TakesNoLocks(*this)) return;
    if (IsRemote()) {
        if (n == 0) n = GetPhysicalRecNo();
        if (!noRequest) RemoteUnlockRecord(n);
        Table->UnlockRecord(n);
        return;
    }
    if (n == 0) n = GetRecordPosition(CurrentRecord.data());
    Table->UnlockRecord(n);
}

void TDataCursor::LockTable() {
    if (TakesNoLocks(*this)) return;
    if (IsRemote()) return RemoteLockTable();
    const bool reloaded = Table->LockTable();
    if ((reloaded || TableChanged()) && !SuppressRefresh) RunRefreshSteps();
}

void TDataCursor::UnlockTable() {
    if (TakesNoLocks(*this)) return;
    if (IsRemote()) return RemoteUnlockTable();
    Table->UnlockTable();
}

bool TDataCursor::LockSemaphore(int32_t n) {
    if (n < 1 || n > TDataTable::SemaphoreCount) return false;
    if (IsRemote()) return RemoteSemaphore(REQUEST_LOCKSEMAPHORE, n);
    return Table->LockSemaphore(n);
}

bool TDataCursor::UnlockSemaphore(int32_t n) {
    if (n < 1 || n > TDataTable::SemaphoreCount) return false;
    if (IsRemote()) return RemoteSemaphore(REQUEST_UNLOCKSEMAPHORE, n);
    return Table->UnlockSemaphore(n);
}

void TDataCursor::BeginWrite() {
    if (TakesNoLocks(*this)) return;
    const bool reloaded = Table->WriteLock();
    if ((reloaded || TableChanged()) && !SuppressRefresh) RunRefreshSteps();
}

void TDataCursor::EndWrite() {
    if (TakesNoLocks(*this)) return;
    Table->WriteUnlock();
}

void TDataCursor::FlushBuffers(bool force, bool trim, bool dataChanged, bool indexChanged, bool blobChanged) {
    FlushChanges(force, trim, dataChanged, indexChanged, blobChanged, false);
}

void TDataCursor::FlushMovedKeys(bool blobChanged) { FlushChanges(false, false, true, true, blobChanged, true); }

void TDataCursor::FlushChanges(bool force, bool trim, bool dataChanged, bool indexChanged, bool blobChanged,
                               bool guarded) {
    if (IsRemote()) return RemoteFlush(force, trim, dataChanged, indexChanged, blobChanged);
    auto flush = [&](bool data, bool index, bool blob, bool asCommit) {
        if (force || !Exclusive) {
            if (asCommit) {
                Table->FlushGuarded(trim, data, index, blob);
            } else {
                Table->FlushBuffers(trim, data, index, blob, false);
            }
        } else {
            // An exclusive table is written when it is flushed with force or closed.
            Table->MarkHeadersModified(data, index, blob);
        }
    };
    flush(dataChanged, indexChanged, blobChanged, guarded);
    // The values a post replaced or emptied lose their blocks only now that
    // the records naming the new ones are written; the freed blocks follow.
    if (Table->BlobFile->ReleaseRetiredChains(this)) flush(false, false, true, false);
    // The cursor's own change is not another user's.
    SaveChangeCounters();
}

void TDataCursor::FlushOSBuffers() {
    if (IsRemote()) return RemoteFlushOs();
    Table->FlushOsBuffers();
}

}  // namespace varnok4
