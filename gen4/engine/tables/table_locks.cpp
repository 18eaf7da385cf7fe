/*
 * Turns the lock calls of one table slot into byte locks asked of `Owner`, at positions worked out
 * from the engine's lock layout and the slot number. Each call tests `Flags` first, and a bit is
 * set only once the owner has reported success. The read lock can also carry a membership in a
 * `TSharedUnits`, which has to end before the read byte is released. `WriteLock` and `TransLock`
 * share one transaction byte, so both answer whether this call took it, which tells the caller
 * whether the byte is its own to give back.
 */
#include "gen4/engine/tables/table_locks.h"

#include <cassert>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/files/shared_units.h"
#include "gen4/engine/tables/lock_file.h"
#include "gen4/engine/formats/lock_file_format.h"
#include "platform/exceptions.h"

namespace varnok4 {

namespace {

TDataEngine& Engine() { return RequireDataEngine(); }

}  // namespace

TDataTableLocks::TDataTableLocks(TDataDirectoryLocks* owner, int32_t slot, const std::string& tableName)
    : Owner(owner), Slot(slot), TableName(tableName.substr(0, MaxLockFileNameLength)) {
    // A slot beyond the last would lock bytes of another table or of the header.
    assert(slot >= 1 && slot <= MaxLockFileSlots);
}

std::string TDataTableLocks::GetDatabaseName() const {
    return Owner != nullptr ? Owner->GetDatabaseName() : std::string();
}

void TDataTableLocks::RaiseLockError(uint16_t code) const {
    Engine().RaiseEngineError(code, {.DatabaseName = GetDatabaseName(), .TableName = TableName});
}

size_t TDataTableLocks::ReadName(std::span<const uint8_t> entries) {
    std::string name;
    // Decoded into a local first, so an entry that runs past the end cannot leave part of a name
    // in `TableName`.
    size_t taken = DecodeLockFileName(entries, name);
    if (taken > 0) TableName = std::move(name);
    return taken;
}

void TDataTableLocks::WriteName(std::vector<uint8_t>& image) const {
    EncodeLockFileName(TableName, image);
}

bool TDataTableLocks::ReadLock() {
    // Tests all the bits, not just the read bit: with the transaction byte alone held (0x04) no
    // read byte is taken, and a later `ReadUnlock` finds nothing to release.
    if (Flags != 0) return false;
    TDataEngine& engine = Engine();
    uint16_t offset = 0;
    if (!Owner->LockRandomByte(offset, engine.TableReadLockRetryCount(), engine.TableReadLockWaitTime(),
                               TableReadLockBaseOf(engine.LockLayout(), Slot))) {
        RaiseLockError(VARNOK_READLOCK);
    }
    // Kept for `ReadUnlock`, which has to name the same byte to release it.
    ReadOffset = offset;
    Flags |= tlReadLockHeld;
    return true;
}

// Ends the reader membership but asks the owner for no unlock; held bytes go through the unlock
// calls.
TDataTableLocks::~TDataTableLocks() { LeaveReaders(); }

void TDataTableLocks::JoinReaders(std::shared_ptr<TSharedUnits> readers) {
    if ((Flags & tlReadLockHeld) == 0 || readers == nullptr) return;
    // Each join needs exactly one leave, so an earlier membership ends before it is replaced.
    // `Joined` is set last: a join that throws leaves it null, and no unmatched leave follows.
    LeaveReaders();
    readers->JoinReaders();
    Joined = std::move(readers);
}

void TDataTableLocks::LeaveReaders() {
    if (Joined == nullptr) return;
    Joined->LeaveReaders();
    Joined.reset();
}

void TDataTableLocks::ReadUnlock() {
    if ((Flags & tlReadLockHeld) == 0) return;
    // Before the byte goes: a header shared from now on was read while some
    // other reader still keeps writers out.
    LeaveReaders();
    // When this fails the readers have already been left but the flag stays set, so a second call
    // goes straight to the byte.
    if (!Owner->UnlockRandomByte(ReadOffset, TableReadLockBaseOf(Engine().LockLayout(), Slot))) {
        RaiseLockError(VARNOK_READUNLOCK);
    }
    Flags &= uint8_t(~tlReadLockHeld);
}

bool TDataTableLocks::WriteLock(bool withTransByte) {
    if ((Flags & tlWriteLockHeld) != 0) return false;
    TDataEngine& engine = Engine();
    const TLockLayout& layout = engine.LockLayout();
    TLockBytes trans = TableTransLockBytes(layout, Slot);
    bool tookTransByte = false;
    // With the byte already held (`Flags` 0x04) this step is skipped; the write range then makes
    // it 0x06 and the answer is false, so the caller leaves the byte to whoever took it.
    if (withTransByte && (Flags & tlTransByteHeld) == 0) {
        if (!Owner->LockRange(engine.TableWriteLockRetryCount(), engine.TableWriteLockWaitTime(),
                              trans.Length, trans.Offset)) {
            RaiseLockError(VARNOK_WRITELOCK);
        }
        Flags |= tlTransByteHeld;
        tookTransByte = true;
    }
    TLockBytes range = TableWriteLockBytes(layout, Slot);
    if (!Owner->LockRange(engine.TableWriteLockRetryCount(), engine.TableWriteLockWaitTime(),
                          range.Length, range.Offset)) {
        // Only a byte this call took goes back: one held before stays held.
        if (tookTransByte) {
            Owner->UnlockRange(trans.Length, trans.Offset);
            Flags &= uint8_t(~tlTransByteHeld);
        }
        RaiseLockError(VARNOK_WRITELOCK);
    }
    Flags |= tlWriteLockHeld;
    return tookTransByte;
}

void TDataTableLocks::WriteUnlock(bool withTransByte) {
    const TLockLayout& layout = Engine().LockLayout();
    // The range goes before the transaction byte, and a failure here raises with that byte still
    // held. From 0x06, a call without `withTransByte` ends at 0x04.
    if ((Flags & tlWriteLockHeld) != 0) {
        TLockBytes range = TableWriteLockBytes(layout, Slot);
        if (!Owner->UnlockRange(range.Length, range.Offset)) RaiseLockError(VARNOK_WRITEUNLOCK);
        Flags &= uint8_t(~tlWriteLockHeld);
    }
    if (withTransByte && (Flags & tlTransByteHeld) != 0) {
        TLockBytes trans = TableTransLockBytes(layout, Slot);
        if (!Owner->UnlockRange(trans.Length, trans.Offset)) RaiseLockError(VARNOK_WRITEUNLOCK);
        Flags &= uint8_t(~tlTransByteHeld);
    }
}

bool TDataTableLocks::TransLock() {
    if ((Flags & tlTransByteHeld) != 0) return false;
    TDataEngine& engine = Engine();
    TLockBytes trans = TableTransLockBytes(engine.LockLayout(), Slot);
    if (!Owner->LockRange(engine.TableTransLockRetryCount(), engine.TableTransLockWaitTime(),
                          trans.Length, trans.Offset)) {
        RaiseLockError(VARNOK_TRANSLOCK);
    }
    Flags |= tlTransByteHeld;
    return true;
}

void TDataTableLocks::TransUnlock() {
    if ((Flags & tlTransByteHeld) == 0) return;
    TLockBytes trans = TableTransLockBytes(Engine().LockLayout(), Slot);
    if (!Owner->UnlockRange(trans.Length, trans.Offset)) RaiseLockError(VARNOK_TRANSUNLOCK);
    Flags &= uint8_t(~tlTransByteHeld);
}

}  // namespace varnok4
