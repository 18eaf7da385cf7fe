// Record editing: the start of an edit, append, modify, delete and cancel, with
// their triggers and error events, and the view kept current for the record
// that changed.
//
// Every write runs inside the table's write lock (outside transactions; inside
// one the transaction keeps other programs out), from before its first check
// until after its flush, and ends with the lock released and the cursor's own
// index current again, whether it succeeded or not. Key maintenance borrows each
// index of the table in turn (`SetIndexNumber`), which leaves the position's leaf
// copy behind; the view is rebuilt for the record that changed and the cursor
// repositioned when the caller asks for it.
//
// Change checks compare the RecordHashes in the record headers (every write
// stores a new one) and the physical record number: a refresh that found the
// record gone moves the cursor to a neighbour, which may hold equal values but is
// not the record the caller read.
//
// A failed append gives back what it took before the error event hears of it:
// the keys it inserted, the full-text words, the record count and the slot.
// Triggers run outside the write lock; an error event answering retry runs the
// whole operation again, triggers included.
#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "gen4/engine/btree/btree.h"
#include "gen4/engine/btree/bulk_build.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/cursor/cursor_types.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_hooks.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/tables/session.h"
#include "platform/data_action.h"
#include "platform/exceptions.h"

namespace varnok4 {

namespace {

// Trigger kinds.
constexpr uint8_t tkBeforeInsert = 0;
constexpr uint8_t tkAfterInsert = 1;
constexpr uint8_t tkBeforeUpdate = 2;
constexpr uint8_t tkAfterUpdate = 3;
constexpr uint8_t tkBeforeDelete = 4;
constexpr uint8_t tkAfterDelete = 5;
// Error event kinds.
constexpr uint8_t ekInsert = 0;
constexpr uint8_t ekUpdate = 1;
constexpr uint8_t ekDelete = 3;

bool HasBlobFields(const TDataCursor& cursor) { return cursor.GetTable()->GetBlobFieldCount() > 0; }

bool IsOptimistic(const TDataCursor& cursor) {
    return cursor.GetSession().LockProtocol() == lpOptimistic;
}

void FireTrigger(TDataCursor& cursor, uint8_t kind, int32_t number, uint8_t* newRecord, uint8_t* oldRecord) {
    TDataSession& session = cursor.GetSession();
    session.Engine().DoTrigger(kind, &session, &cursor.Directory, &cursor, number, newRecord, oldRecord);
}

// The error event's answer to a failed write: true to run it again. Abort ends
// the operation silently; fail (and a cursor without events) lets the caller
// raise the error.
bool RetryAfterError(TDataCursor& cursor, uint8_t kind, int32_t number, uint8_t* record,
                     const std::exception& error) {
    if (cursor.NoTriggers) return false;
    TDataSession& session = cursor.GetSession();
    platform::TDataAction action = platform::daFail;
    session.Engine().DoErrorEvent(kind, &session, &cursor.Directory, &cursor, number, record, error, action);
    if (action == platform::daAbort) throw platform::EAbort();
    return action == platform::daRetry;
}

// Runs a write until it succeeds or its error event stops asking for retries.
template <class Operation, class Number>
void RunWrite(TDataCursor& cursor, uint8_t kind, uint8_t* record, Operation&& operation, Number&& number) {
    for (;;) {
        try {
            operation();
            return;
        } catch (const std::exception& error) {
            if (!RetryAfterError(cursor, kind, number(), record, error)) throw;
        }
    }
}

// Clean-up steps that must all run: the first failure among them is kept and
// raised at the end.
class TCleanup {
public:
    template <class Step>
    void Run(Step&& step) {
        try {
            step();
        } catch (...) {
            if (!Failure) Failure = std::current_exception();
        }
    }
    // Raises the first failure of a step, else `original` when given.
    void Finish(std::exception_ptr original = nullptr) {
        if (Failure) std::rethrow_exception(Failure);
        if (original) std::rethrow_exception(original);
    }

private:
    std::exception_ptr Failure;
};

// The write lock of one write, or inside a transaction the refresh that stands
// in for it.
class TWriteFrame {
public:
    explicit TWriteFrame(TDataCursor& cursor) : Cursor(cursor) {}
    void Begin() {
        if (Cursor.InTransaction()) {
            Cursor.RefreshIfChanged();
            return;
        }
        // Noted first: a refresh failing after the lock was taken still releases it.
        Locked = true;
        Cursor.BeginWrite();
    }
    void End() {
        if (!Locked) return;
        Locked = false;
        Cursor.EndWrite();
    }

private:
    TDataCursor& Cursor;
    bool Locked = false;
};

// Lends the table's indexes to key maintenance and gives the cursor its own
// index back. Asked to (`keepPosition`), it sets the position aside before it
// selects another index, so that `Restore(true)` can put it back.
class TIndexBorrow {
public:
    explicit TIndexBorrow(TDataCursor& cursor, bool keepPosition = false)
        : Cursor(cursor), Own(cursor.GetIndexNumber()), KeepPosition(keepPosition && Own != NoIndexLoaded) {}
    void Use(int32_t n) {
        if (Cursor.GetIndexNumber() != n) {
            if (KeepPosition && !Moved && !SetAside) {
                Cursor.Position.SetAside();
                SetAside = true;
            }
            Moved = true;
        }
        Cursor.SetIndexNumber(n);
    }
    // True when another index was current meanwhile (the position then needs
    // finding again). With `takeBack` the position set aside (if any) is the
    // cursor's again: only for a write that left the own index's keys as they
    // were.
    bool Restore(bool takeBack = false) {
        if (!Moved) return false;
        Moved = false;
        if (Own != NoIndexLoaded) Cursor.SetIndexNumber(Own);
        if (SetAside && takeBack) {
            SetAside = false;
            Cursor.Position.TakeBack();
        }
        return true;
    }
    int32_t OwnIndex() const { return Own; }

private:
    TDataCursor& Cursor;
    const int32_t Own;
    const bool KeepPosition;
    bool Moved = false;
    bool SetAside = false;
};

// A record of the data file pinned for a write; released when the holder goes.
class TPinnedRecord {
public:
    explicit TPinnedRecord(TDataCursor& cursor) : Cursor(cursor) {}
    ~TPinnedRecord() { Release(); }
    TPinnedRecord(const TPinnedRecord&) = delete;
    TPinnedRecord& operator=(const TPinnedRecord&) = delete;

    // A read the cache refused (another program changed the table) is simply
    // done once more.
    void Read(int32_t number) {
        while (!Cursor.ReadRecord(number, Record)) {
        }
        // Read to be changed: its old bytes go to the commit's journal.
        Record->Owner->KeepOldImage(Record);
    }
    void Alloc() {
        while (!Cursor.AllocRecordSlot(Record)) {
        }
    }
    void Release() {
        if (Record == nullptr) return;
        TRecord* record = Record;
        Record = nullptr;
        Cursor.ReleaseRecordBuffer(record);
    }
    TRecord* Get() const { return Record; }
    uint8_t* Image() const { return Record->Bytes(); }

private:
    TDataCursor& Cursor;
    TRecord* Record = nullptr;
};

void CopyRecord(const TDataCursor& cursor, uint8_t* target, const uint8_t* source) {
    std::memcpy(target, source, size_t(cursor.GetRecordSize()));
}

// True when `stored` is the live record `expected` was read from, unchanged:
// the same RecordHash and, when `expected` carries its physical number, the same
// number. A missing `expected` (a caller without a copy) matches any live record.
bool IsSameRecord(const uint8_t* expected, const uint8_t* stored) {
    const int32_t number = TDataCursor::GetRecordPosition(stored);
    if (number <= 0 || TDataCursor::GetRecordStatus(stored) != TDataFileLayout::StatusLive) return false;
    if (expected == nullptr) return true;
    const int32_t expectedNumber = TDataCursor::GetRecordPosition(expected);
    if (expectedNumber != 0 && expectedNumber != number) return false;
    return SameDigest(TDataCursor::GetRecordHash(expected), TDataCursor::GetRecordHash(stored));
}

// 9729 when a unique index already holds the key `record` would have there; an
// index whose key stays as in `oldRecord` (a modify) is not searched. An append
// (no `oldRecord`) keeps each checked path pinned for the insert of its key.
void CheckUniqueKeys(TDataCursor& cursor, TIndexBorrow& indexes, const uint8_t* record,
                     const uint8_t* oldRecord) {
    // `BuildKey` fills the key size of bytes, all that is compared.
    TKeyBuffer key;
    TKeyBuffer oldKey;
    const int32_t count = cursor.GetIndexCount();
    for (int32_t i = 0; i <= count; ++i) {
        if (!cursor.GetTable()->GetIndexDescriptor(i).Unique()) continue;
        indexes.Use(i);
        cursor.BuildKey(record, key.data());
        if (oldRecord != nullptr) {
            cursor.BuildKey(oldRecord, oldKey.data());
            if (std::memcmp(key.data(), oldKey.data(), size_t(cursor.Position.KeySize)) == 0) continue;
        }
        const bool exists = oldRecord != nullptr ? cursor.KeyExists(key.data()) : cursor.KeyExistsForInsert(key.data());
        if (exists) cursor.RaiseKeyViolation();
    }
}

// The unique checks of an append whose keys are deferred, index by index as
// the tree checks go: against the keys the load took since its trees were
// last written, and against the tree when the key is not above its greatest.
void CheckDeferredUniqueKeys(TDataCursor& cursor, TIndexBorrow& indexes, const uint8_t* record) {
    TKeyBuffer key;
    for (size_t i = 0; i < cursor.DeferredUnique.size(); ++i) {
        const TUniqueKeySet* taken = cursor.DeferredUnique[i].get();
        if (taken == nullptr) continue;
        const TDataCursor::TKeyLayout& layout = cursor.DeferredLayouts[i];
        cursor.BuildKeyOf(layout, record, key.data());
        bool held = taken->Contains(key.data());
        const std::vector<uint8_t>& greatest = cursor.DeferredTreeGreatest[i];
        if (!held && !greatest.empty() &&
            taken->KeyOrder().CompareKeys(key.data(), greatest.data(), layout.KeySize) <= 0) {
            indexes.Use(int32_t(i));
            held = cursor.KeyExists(key.data());
        }
        if (held) {
            indexes.Use(int32_t(i));
            cursor.RaiseKeyViolation();
        }
    }
}

// Modified BLOB values get new stamps and are written; the stored image takes
// their block numbers. True when any value was written.
bool PostBlobs(TDataCursor& cursor, uint8_t* image) {
    cursor.StampModifiedBlobs(image, true);
    const bool written = cursor.SaveModifiedBlobs();
    cursor.PutBlobHandles(image, true);
    cursor.FreeAllBlobs(false, false);
    return written;
}

// The result of a read at the cursor's position: 8709 nowhere, 8705 before the
// first, 8706 after the last visible record, else 0.
uint16_t PositionResult(const TDataCursor& cursor) {
    const TBTreePosition& position = cursor.Position;
    if (position.Bof && position.Eof) return VARNOK_NOCURRREC;
    if (position.Bof) return VARNOK_BOF;
    if (position.Eof) return VARNOK_EOF;
    return FetchOk;
}

// ---------------------------------------------------------------------------
// Append

struct TAppendOptions {
    bool Reposition = true;
    bool ComputeHash = true;
    bool NoUniqueCheck = false;
    bool KeepAutoInc = false;
    bool KeepPosition = false;
    // The record's primary index key, built by the caller; nil to build it.
    const uint8_t* PrimaryKey = nullptr;
};

// What an append has done to the table so far, for giving it back.
struct TAppendProgress {
    int32_t Number = 0;        // the slot taken, 0 before
    bool CountRaised = false;
    int32_t KeysInserted = 0;  // indexes 0..KeysInserted-1 hold the record's key
    bool WordsInserted = false;
};

// Gives back what a failed append took: its keys, its full-text words, the
// record count and the slot, and writes the table as it was.
void UndoAppend(TDataCursor& cursor, TIndexBorrow& indexes, TPinnedRecord& slot,
                const TAppendProgress& progress) {
    const uint8_t* image = slot.Image();
    TKeyBuffer key{};
    for (int32_t i = progress.KeysInserted - 1; i >= 0; --i) {
        if (cursor.DefersIndexKeys()) {
            cursor.DeferredKeys[size_t(i)]->DropLast(progress.Number);
            if (TUniqueKeySet* taken = cursor.DeferredUnique.empty() ? nullptr : cursor.DeferredUnique[size_t(i)].get()) {
                cursor.BuildKeyOf(cursor.DeferredLayouts[size_t(i)], image, key.data());
                taken->EraseLast(key.data());
            }
            continue;
        }
        indexes.Use(i);
        cursor.BuildKey(image, key.data());
        cursor.DeleteKey(key.data());
    }
    if (progress.WordsInserted) cursor.UndoInsertRecordWords(image, progress.Number);
    if (progress.CountRaised) cursor.GetTable()->DecRecordCount();
    cursor.FreeRecordSlot(slot.Get());
    slot.Release();
    cursor.FlushBuffers(false, false, true, true, false);
}

// The slot the record went into.
int32_t AppendOnce(TDataCursor& cursor, uint8_t* buffer, const TAppendOptions& options) {
    uint8_t* edit = cursor.EditImage();
    uint8_t* fresh = cursor.NewImage();
    cursor.ClearRecordBuffer(edit);
    if (!cursor.NoTriggers) FireTrigger(cursor, tkBeforeInsert, -1, buffer, edit);

    // Keys deferred past their memory go into their trees; the appends go on
    // deferring theirs, checked against the trees from then on.
    if (cursor.DefersIndexKeys() && cursor.DeferredKeysFull()) cursor.FlushDeferredIndexKeys();

    TWriteFrame frame(cursor);
    TIndexBorrow indexes(cursor);
    TPinnedRecord slot(cursor);
    TAppendProgress progress;
    int32_t lockedSlot = 0;
    try {
        frame.Begin();
        const int32_t freeSlot = cursor.GetFreeRecord();
        cursor.LockRecord(freeSlot);
        lockedSlot = freeSlot;

        CopyRecord(cursor, fresh, buffer);
        TDataCursor::SetRecordStatus(fresh, TDataFileLayout::StatusLive);
        if (!options.KeepPosition) TDataCursor::SetRecordPosition(fresh, 0);
        if (cursor.HasAutoInc && !options.KeepAutoInc) cursor.AssignAutoIncValues(fresh, true);
        if (cursor.HasConstraints) cursor.CheckFieldConstraints(fresh);
        cursor.AssignRecordId(fresh, true);
        if (options.ComputeHash) TDataCursor::SetRecordHash(fresh, cursor.ComputeRecordHash(fresh));
        if (!options.NoUniqueCheck) {
            if (cursor.DefersIndexKeys()) {
                CheckDeferredUniqueKeys(cursor, indexes, fresh);
            } else {
                CheckUniqueKeys(cursor, indexes, fresh, nullptr);
            }
        }

        slot.Alloc();
        const int32_t number = slot.Get()->Number;
        progress.Number = number;
        uint8_t* image = slot.Image();
        slot.Get()->PutData(fresh);
        TDataCursor::SetRecordPosition(image, number);
        cursor.GetTable()->IncRecordCount();
        progress.CountRaised = true;
        if (cursor.HasAutoInc) cursor.AssignAutoIncValues(image, false);
        cursor.AssignRecordId(image, false);

        TKeyBuffer key;  // filled by `BuildKey` to the key size
        const int32_t indexCount = cursor.GetIndexCount();
        const bool deferred = cursor.DefersIndexKeys();
        for (int32_t i = 0; i <= indexCount; ++i) {
            if (deferred) {
                // Built from the layout taken when the deferral began: no
                // index needs to be made current.
                const uint8_t* built = key.data();
                if (i == PrimaryIndexSlot && options.PrimaryKey != nullptr) {
                    built = options.PrimaryKey;
                } else {
                    cursor.BuildKeyOf(cursor.DeferredLayouts[size_t(i)], image, key.data());
                }
                cursor.DeferredKeys[size_t(i)]->Add(built, number);
                if (TUniqueKeySet* taken = cursor.DeferredUnique[size_t(i)].get()) taken->Insert(built);
            } else {
                indexes.Use(i);
                cursor.BuildKey(image, key.data());
                cursor.InsertKey(key.data(), number);
            }
            progress.KeysInserted = i + 1;
        }
        cursor.ReleaseHeldPaths();
        // Set first: words of a field that went in before a later field
        // failed are taken back too.
        progress.WordsInserted = true;
        cursor.InsertRecordWords(image, number);
        const bool blobsWritten = HasBlobFields(cursor) && PostBlobs(cursor, image);

        CopyRecord(cursor, cursor.CurrentRecord.data(), image);
        cursor.Position.PhysicalRecNo = number;
        TDataCursor::SetRecordPosition(buffer, number);
        slot.Release();
        cursor.FlushBuffers(false, false, true, true, blobsWritten);

        indexes.Restore();
        if (options.Reposition) {
            cursor.UpdateViewForChangedRecord(number, cursor.CurrentRecord.data(), nullptr);
            cursor.Reposition();
        } else {
            cursor.ViewCountsOutdated = true;
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        cursor.ReleaseHeldPaths();
        TCleanup cleanup;
        if (slot.Get() != nullptr) cleanup.Run([&] { UndoAppend(cursor, indexes, slot, progress); });
        cleanup.Run([&] {
            if (indexes.Restore() && options.Reposition) cursor.Reposition();
        });
        cleanup.Run([&] { frame.End(); });
        if (lockedSlot != 0) cleanup.Run([&] { cursor.UnlockRecord(lockedSlot); });
        cleanup.Finish(failure);
    }
    // The write lock goes first: other programs wait for it, while the
    // record's lock only keeps them from this record.
    TCleanup cleanup;
    cleanup.Run([&] { frame.End(); });
    cleanup.Run([&] { cursor.UnlockRecord(lockedSlot); });
    cleanup.Finish();

    if (!cursor.NoTriggers) {
        FireTrigger(cursor, tkAfterInsert, cursor.Position.PhysicalRecNo, cursor.CurrentRecord.data(), edit);
    }
    cursor.ClearRecordBuffer(edit);
    return progress.Number;
}

// True when an edit this cursor began holds the lock of its current record: a
// modify or a delete then ends that edit instead of locking the record a second
// time.
bool OwnsEditLock(TDataCursor& cursor) {
    if (IsOptimistic(cursor) || cursor.Exclusive || cursor.ReadOnlyAttribute) return false;
    const int32_t number = TDataCursor::GetRecordPosition(cursor.EditImage());
    return number > 0 && number == TDataCursor::GetRecordPosition(cursor.CurrentRecord.data()) &&
           cursor.GetTable()->IsRecordLocked(number);
}

// ---------------------------------------------------------------------------
// Modify

void ModifyOnce(TDataCursor& cursor, uint8_t* buffer, bool unlock, bool reposition, bool noUniqueCheck) {
    uint8_t* edit = cursor.EditImage();
    uint8_t* fresh = cursor.NewImage();
    uint8_t* current = cursor.CurrentRecord.data();
    const bool optimistic = IsOptimistic(cursor);
    bool triggerBlobs = false;

    TWriteFrame frame(cursor);
    TIndexBorrow indexes(cursor, reposition);
    TPinnedRecord stored(cursor);
    // The record lock taken for this write alone (optimistic locking, or a
    // pessimistic modify without an edit of its own), released when it ends.
    int32_t writeLock = 0;
    // The edit's record lock, given back once the change is written.
    int32_t editUnlock = 0;
    int32_t number = 0;
    bool standing = false;
    try {
        if (!cursor.NoTriggers) {
            if (HasBlobFields(cursor)) {
                triggerBlobs = true;
                cursor.OpenRecordBlobsForTrigger(edit, true);
            }
            FireTrigger(cursor, tkBeforeUpdate, TDataCursor::GetRecordPosition(current), buffer, edit);
        }
        frame.Begin();
        if (optimistic && !cursor.Exclusive) {
            if (!IsSameRecord(edit, current)) cursor.RaiseError(VARNOK_KEYORRECDELETED);
            const int32_t edited = TDataCursor::GetRecordPosition(edit);
            cursor.LockRecord(edited);
            writeLock = edited;
        } else if (!optimistic && !OwnsEditLock(cursor) && !cursor.Exclusive && !cursor.ReadOnlyAttribute) {
            // No edit of this cursor holds the record: the write takes its lock
            // first, so a record another program (or cursor) is editing is
            // refused before anything is written, never written over.
            const int32_t target = TDataCursor::GetRecordPosition(current);
            if (target <= 0) cursor.RaiseError(VARNOK_NOCURRREC);
            cursor.LockRecord(target);
            writeLock = target;
            // Locking re-reads the record when another program changed the table.
            if (!IsSameRecord(nullptr, current)) cursor.RaiseError(VARNOK_KEYORRECDELETED);
        }
        number = TDataCursor::GetRecordPosition(current);
        if (number <= 0) cursor.RaiseError(VARNOK_NOCURRREC);
        // Whether the cursor stands on the record it changes, taken before key
        // upkeep selects other indexes: when the key of its own index stays
        // the same, so does its place in that index (natural order's key is
        // the record number, which a change keeps).
        const TBTreePosition& p = cursor.Position;
        standing = !p.Bof && !p.Eof && p.GetRecordCount() > 0 && p.GetPhysicalRecNo() == number;

        CopyRecord(cursor, fresh, buffer);
        TDataCursor::SetRecordStatus(fresh, TDataFileLayout::StatusLive);
        TDataCursor::SetRecordPosition(fresh, number);
        if (cursor.HasConstraints) cursor.CheckFieldConstraints(fresh);
        if (!cursor.KeepRecordIds) TDataCursor::SetRecordID(fresh, TDataCursor::GetRecordID(current));
        TDataCursor::SetRecordHash(fresh, cursor.ComputeRecordHash(fresh));
        if (!noUniqueCheck) CheckUniqueKeys(cursor, indexes, fresh, current);

        stored.Read(number);
        uint8_t* image = stored.Image();
        stored.Get()->PutData(fresh);
        cursor.AssignRecordId(image, false);

        bool ownKeyKept = cursor.Position.IsNaturalOrder();
        bool indexChanged = false;
        TKeyBuffer oldKey{};
        TKeyBuffer newKey{};
        const int32_t indexCount = cursor.GetIndexCount();
        for (int32_t i = 0; i <= indexCount; ++i) {
            // Keys are compared through the index's layout: an index is
            // selected (which empties the position's page copy) only to
            // replace a key that changed.
            const TDataCursor::TKeyLayout layout = cursor.KeyLayoutOf(i);
            cursor.BuildKeyOf(layout, current, oldKey.data());
            cursor.BuildKeyOf(layout, image, newKey.data());
            if (std::memcmp(oldKey.data(), newKey.data(), size_t(layout.KeySize)) == 0) {
                if (i == indexes.OwnIndex()) ownKeyKept = true;
                continue;
            }
            indexes.Use(i);
            cursor.ReplaceKey(oldKey.data(), newKey.data(), number);
            indexChanged = true;
        }
        if (cursor.UpdateRecordWords(current, image, number)) indexChanged = true;
        const bool blobsWritten = HasBlobFields(cursor) && PostBlobs(cursor, image);

        const std::vector<uint8_t> previous(cursor.CurrentRecord);
        CopyRecord(cursor, current, image);
        CopyRecord(cursor, fresh, image);
        stored.Release();
        // A modify keeps the counts by which another program sees a table a
        // killed writer left torn: moved keys and words are written as a
        // commit of their own.
        if (indexChanged) {
            cursor.FlushMovedKeys(blobsWritten);
        } else {
            cursor.FlushBuffers(false, false, true, false, blobsWritten);
        }
        if (!optimistic && unlock && writeLock == 0) editUnlock = TDataCursor::GetRecordPosition(edit);

        const bool placeKept = reposition && standing && ownKeyKept;
        indexes.Restore(placeKept);
        if (reposition) {
            cursor.UpdateViewForChangedRecord(number, current, previous.data());
            if (placeKept && cursor.Position.GetRecordCount() > 0 && cursor.Position.IsVisible(number)) {
                // Still in the view, at the same key: finding the key again
                // would land where the cursor stands.
                cursor.RepositionShift = 0;
                cursor.ComputeFields(current);
            } else {
                cursor.Reposition();
            }
        } else {
            cursor.ViewCountsOutdated = true;
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        TCleanup cleanup;
        cleanup.Run([&] { stored.Release(); });
        cleanup.Run([&] {
            if (indexes.Restore() && reposition) cursor.Reposition();
        });
        cleanup.Run([&] { frame.End(); });
        if (writeLock != 0) cleanup.Run([&] { cursor.UnlockRecord(writeLock); });
        if (editUnlock != 0) cleanup.Run([&] { cursor.UnlockRecord(editUnlock); });
        if (triggerBlobs) cleanup.Run([&] { cursor.CloseRecordBlobs(edit, true); });
        cleanup.Finish(failure);
    }
    TCleanup cleanup;
    cleanup.Run([&] { frame.End(); });
    if (writeLock != 0) cleanup.Run([&] { cursor.UnlockRecord(writeLock); });
    if (editUnlock != 0) cleanup.Run([&] { cursor.UnlockRecord(editUnlock); });
    if (!cursor.NoTriggers) cleanup.Run([&] { FireTrigger(cursor, tkAfterUpdate, number, fresh, edit); });
    if (triggerBlobs) cleanup.Run([&] { cursor.CloseRecordBlobs(edit, true); });
    cleanup.Finish();
    cursor.ClearRecordBuffer(edit);
}

// ---------------------------------------------------------------------------
// Delete

void DeleteOnce(TDataCursor& cursor, uint8_t* buffer, bool reposition) {
    uint8_t* edit = cursor.EditImage();
    uint8_t* current = cursor.CurrentRecord.data();
    const bool editLock = OwnsEditLock(cursor);
    // Without an edit of its own the cursor keeps the edit state it had when the
    // delete fails.
    const std::vector<uint8_t> editBefore(cursor.EditRecord);
    CopyRecord(cursor, edit, current);
    bool triggerBlobs = false;

    TWriteFrame frame(cursor);
    TIndexBorrow indexes(cursor);
    TPinnedRecord stored(cursor);
    int32_t lockedRecord = 0;
    const int32_t number = TDataCursor::GetRecordPosition(edit);
    try {
        if (number <= 0) cursor.RaiseError(VARNOK_NOCURRREC);
        if (!cursor.NoTriggers) {
            if (HasBlobFields(cursor)) {
                triggerBlobs = true;
                cursor.OpenRecordBlobsForTrigger(edit, true);
            }
            FireTrigger(cursor, tkBeforeDelete, number, edit, current);
        }
        frame.Begin();
        // The record the cursor stood on when the delete began, as the caller read it.
        if (!cursor.Exclusive) {
            if (TDataCursor::GetRecordPosition(current) != number || !IsSameRecord(buffer, current)) {
                cursor.RaiseError(VARNOK_KEYORRECDELETED);
            }
        }
        if (!editLock) {
            cursor.LockRecord(number);
            lockedRecord = number;
        }

        stored.Read(number);
        uint8_t* image = stored.Image();
        TKeyBuffer key{};
        const int32_t indexCount = cursor.GetIndexCount();
        for (int32_t i = 0; i <= indexCount; ++i) {
            indexes.Use(i);
            if (cursor.DefersDeletedKeys()) {
                cursor.DeferDeletedKey(i, image);
                continue;
            }
            cursor.BuildKey(image, key.data());
            cursor.DeleteKey(key.data());
        }
        cursor.GetTable()->DecRecordCount();
        bool blobsWritten = false;
        if (HasBlobFields(cursor)) {
            cursor.EmptyRecordBlobs(image);
            cursor.DeleteRecordWords(image, number);
            blobsWritten = PostBlobs(cursor, image);
        } else {
            cursor.DeleteRecordWords(image, number);
        }
        cursor.FreeRecordSlot(stored.Get());
        CopyRecord(cursor, current, image);
        stored.Release();
        cursor.FlushBuffers(false, false, true, true, blobsWritten);

        indexes.Restore();
        if (reposition) {
            cursor.UpdateViewForDeletedRecord(number, current);
            cursor.Reposition();
        } else {
            cursor.ViewCountsOutdated = true;
        }
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        TCleanup cleanup;
        cleanup.Run([&] { stored.Release(); });
        cleanup.Run([&] {
            if (indexes.Restore() && reposition) cursor.Reposition();
        });
        cleanup.Run([&] { frame.End(); });
        if (lockedRecord != 0) cleanup.Run([&] { cursor.UnlockRecord(lockedRecord); });
        if (triggerBlobs) cleanup.Run([&] { cursor.CloseRecordBlobs(edit, true); });
        if (!editLock) cursor.EditRecord = editBefore;
        cleanup.Finish(failure);
    }
    TCleanup cleanup;
    cleanup.Run([&] { frame.End(); });
    cleanup.Run([&] { cursor.UnlockRecord(number); });
    uint8_t* gone = cursor.NewImage();
    cursor.ClearRecordBuffer(gone);
    TDataCursor::SetRecordPosition(gone, number);
    if (!cursor.NoTriggers) cleanup.Run([&] { FireTrigger(cursor, tkAfterDelete, number, edit, gone); });
    if (triggerBlobs) cleanup.Run([&] { cursor.CloseRecordBlobs(edit, true); });
    cleanup.Finish();
    cursor.ClearRecordBuffer(edit);
}

// An append of the local table, with the live-record count followed.
void AppendLocal(TDataCursor& cursor, uint8_t* buffer, const TAppendOptions& options) {
    TDataTable* table = cursor.GetTable();
    const TLiveRecordsStamp before = table != nullptr ? table->LiveRecordsBeforeWrite() : TLiveRecordsStamp{};
    int32_t number = 0;
    RunWrite(
        cursor, ekInsert, buffer, [&] { number = AppendOnce(cursor, buffer, options); }, [] { return -1; });
    if (table != nullptr) table->FollowLiveRecord(before, number, true);
}

}  // namespace

// ---------------------------------------------------------------------------
// Operations

uint16_t TDataCursor::BeginEdit(uint8_t* buffer) {
    uint16_t result = PositionResult(*this);
    if (result == FetchOk) {
        CopyRecord(*this, EditImage(), CurrentRecord.data());
        const int32_t number = GetRecordPosition(EditImage());
        // An edit that could not begin leaves no edit behind.
        try {
            if (IsOptimistic(*this)) {
                if (!IsSameRecord(buffer, EditImage())) RaiseError(VARNOK_KEYORRECDELETED);
            } else {
                // Locking refreshes the cursor when another program changed the table.
                LockRecord(number);
                if (!Exclusive && (GetRecordPosition(CurrentRecord.data()) != number ||
                                   !IsSameRecord(buffer, CurrentRecord.data()))) {
                    UnlockRecord(number);
                    RaiseError(VARNOK_KEYORRECDELETED);
                }
            }
        } catch (...) {
            ClearRecordBuffer(EditImage());
            throw;
        }
        result = PositionResult(*this);
    }
    if (buffer == nullptr) return result;
    if (result == FetchOk) {
        CopyRecord(*this, buffer, CurrentRecord.data());
    } else {
        ClearRecordBuffer(buffer);
    }
    return result;
}

void TDataCursor::AppendRecord(uint8_t* buffer, bool reposition, bool computeHash, bool noUniqueCheck,
                               bool keepAutoInc, bool keepPosition) {
    CheckNotReadOnly();
    if (IsRemote()) return RemoteAppend(buffer, reposition);
    AppendLocal(*this, buffer, {.Reposition = reposition,
                        .ComputeHash = computeHash,
                        .NoUniqueCheck = noUniqueCheck,
                        .KeepAutoInc = keepAutoInc,
                        .KeepPosition = keepPosition});
}

void TDataCursor::AppendRecordWithPrimaryKey(uint8_t* buffer, const uint8_t* primaryKey) {
    CheckNotReadOnly();
    if (IsRemote()) return RemoteAppend(buffer, false);
    // A trigger may change the record before it goes in, and an
    // auto-increment field takes its value on the way: the key is built then.
    const bool keyHolds = NoTriggers && !HasAutoInc && !HasNoPrimaryKey();
    AppendLocal(*this, buffer, {.Reposition = false,
                        .ComputeHash = true,
                        .NoUniqueCheck = true,
                        .KeepAutoInc = true,
                        .PrimaryKey = keyHolds ? primaryKey : nullptr});
}

void TDataCursor::ModifyRecord(uint8_t* buffer, bool unlock, bool reposition, bool noUniqueCheck) {
    CheckNotReadOnly();
    if (IsRemote()) return RemoteModify(buffer, unlock, reposition);
    RunWrite(
        *this, ekUpdate, buffer, [&] { ModifyOnce(*this, buffer, unlock, reposition, noUniqueCheck); },
        [&] { return GetRecordPosition(EditImage()); });
}

void TDataCursor::DeleteRecord(uint8_t* buffer, bool reposition) {
    CheckNotReadOnly();
    if (IsRemote()) return RemoteDelete(buffer, reposition);
    const TLiveRecordsStamp before = Table != nullptr ? Table->LiveRecordsBeforeWrite() : TLiveRecordsStamp{};
    int32_t number = 0;
    RunWrite(
        *this, ekDelete, buffer,
        [&] {
            number = GetRecordPosition(CurrentRecord.data());
            DeleteOnce(*this, buffer, reposition);
        },
        [&] { return GetRecordPosition(EditImage()); });
    if (Table != nullptr) Table->FollowLiveRecord(before, number, false);
}

bool TDataCursor::DeferDeletedKeys() {
    if (DeletingKeys) return true;
    if (IsRemote() || Table == nullptr || !Table->InTransaction()) return false;
    if (!NoTriggers) {
        const TEngineHooks& hooks = GetSession().Engine().Hooks();
        if (hooks.TriggerHook.Installed() || hooks.ErrorEventHook.Installed()) return false;
    }
    DeletedKeys.assign(size_t(GetIndexCount()) + 1, {});
    DeletingKeys = true;
    return true;
}

void TDataCursor::DeferDeletedKey(int32_t n, const uint8_t* image) {
    std::vector<uint8_t>& keys = DeletedKeys.at(size_t(n));
    const size_t size = size_t(GetCurrentKeySize());
    keys.resize(keys.size() + size);
    BuildKey(image, keys.data() + keys.size() - size);
}

void TDataCursor::FlushDeletedKeys() {
    if (!DeletingKeys) return;
    TIndexBorrow indexes(*this);
    try {
        std::vector<uint8_t> sorted;
        std::vector<int32_t> order;
        for (size_t n = 0; n < DeletedKeys.size(); ++n) {
            std::vector<uint8_t>& keys = DeletedKeys[n];
            if (keys.empty()) continue;
            indexes.Use(int32_t(n));
            const size_t size = size_t(GetCurrentKeySize());
            const size_t count = keys.size() / size;
            const auto key = [&](int32_t i) { return keys.data() + size_t(i) * size; };
            const auto below = [&](int32_t a, int32_t b) { return CompareKeys(key(a), key(b), int32_t(size)) < 0; };
            order.resize(count);
            for (size_t i = 0; i < count; ++i) order[i] = int32_t(i);
            // Records deleted in physical order often give their keys in key
            // order already.
            if (!std::is_sorted(order.begin(), order.end(), below)) {
                std::sort(order.begin(), order.end(), below);
                sorted.resize(keys.size());
                for (size_t i = 0; i < count; ++i) std::memcpy(sorted.data() + i * size, key(order[i]), size);
                keys.swap(sorted);
            }
            GetTree().DeleteKeys(keys.data(), count);
            keys.clear();
        }
    } catch (...) {
        // What failed is the transaction's to roll back: the keys go with it.
        DropDeletedKeys();
        indexes.Restore();
        throw;
    }
    // As after a delete that does not reposition: the cursor stays where it
    // stands and its view's counts are found again when asked for.
    indexes.Restore();
    ViewCountsOutdated = true;
    FlushBuffers(false, false, true, true, false);
}

void TDataCursor::DropDeletedKeys() {
    DeletedKeys.clear();
    DeletingKeys = false;
}

void TDataCursor::CancelRecord() {
    if (IsRemote()) return RemoteCancel();
    if (!IsOptimistic(*this) && !Exclusive && !ReadOnlyAttribute) {
        // Only a lock this table holds is given back: a cancelled insert, or an
        // edit whose lock was refused, has none.
        const int32_t number = GetRecordPosition(CurrentRecord.data());
        if (number > 0 && Table->IsRecordLocked(number)) UnlockRecord(number);
    }
    ClearRecordBuffer(EditImage());
}

void TDataCursor::CloneCurRecord(uint8_t* buffer) {
    if (IsRemote()) return RemoteCloneCurRecord(buffer);
    BeginRead();
    try {
        ReadCurrentRecord(rdNone);
        SkipToVisibleRecord(rdForward);
        if (Position.Bof && Position.Eof) RaiseError(VARNOK_NOCURRREC);
        ClearRecordBuffer(buffer);
        uint8_t* current = CurrentRecord.data();
        std::vector<uint8_t> value;
        std::vector<uint8_t> blob;
        for (int32_t n = 1; n <= FieldCount; ++n) {
            const TFieldDescriptor& field = *GetFieldDescriptor(n);
            bool isNull = true;
            GetField(n, current, nullptr, isNull);
            if (isNull || (field.Type() == dtInteger && field.Subtype() == dstAutoInc)) continue;
            if (field.Type() == dtBlob) {
                int32_t size = 0;
                OpenBlob(n, current, bomRead, false, true, size);
                blob.assign(size_t(size), 0);
                GetBlob(n, current, false, size, blob.data(), 0);
                FreeBlob(n, current, false);
                int32_t newSize = 0;
                OpenBlob(n, buffer, bomReadWrite, false, false, newSize);
                PutBlob(n, buffer, false, size, blob.data(), 0);
                continue;
            }
            value.assign(size_t(field.PhysicalSize()) + 1, 0);
            GetField(n, current, value.data(), isNull);
            PutField(n, buffer, value.data());
        }
    } catch (...) {
        EndRead();
        throw;
    }
    EndRead();
}

// ---------------------------------------------------------------------------
// The view after a change

void TDataCursor::UpdateViewForChangedRecord(int32_t number, const uint8_t* newRecord,
                                             const uint8_t* oldRecord) {
    UpdateRangeOrdinals();
    if (!Position.Filtered) return;
    // The filters' upkeep keeps the view's bit and the filtered count with them.
    if (oldRecord == nullptr) {
        RecordMatchesFilters(number, newRecord);
    } else {
        UpdateRecordInFilters(number, newRecord);
    }
    // A new record has no old key: its own key is not in the list yet.
    UpdateFilteredKey(number, newRecord, oldRecord != nullptr ? oldRecord : newRecord);
}

void TDataCursor::UpdateViewForDeletedRecord(int32_t number, const uint8_t* record) {
    UpdateRangeOrdinals();
    if (!Position.Filtered) return;
    RemoveRecordFromFilters(number);
    RemoveFilteredKey(record);
}

}  // namespace varnok4
