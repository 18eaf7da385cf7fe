// Record access and editing of the table cursor: reading the current, next and
// previous record and blocks of records, copying a record for editing, append,
// modify, delete and cancel, record locks and the flush that ends every change.
//
// Every change runs inside the table's write lock (`BeginWrite` .. `EndWrite`),
// from before its first check until after its flush, and leaves with the record
// lock it took released and the cursor's own index current again, whether it
// succeeded or not. Key maintenance selects each index of the table in turn
// (`SetIndexNumber`).
//
// A change that fails after it began to touch the indexes gives back what it did
// (`TEditJournal`): the keys it inserted, deleted or replaced, the record count
// and, for an append, the record slot it took. Otherwise an index would point at
// a record that was never written, or a record would lose its keys.
//
// Lock protocols: pessimistic editing locks the record when the caller reads it
// for editing (`GetCurRecord` with the lock flag) and keeps it until the change or
// `CancelRecord`; optimistic editing compares the record with the copy read before
// and locks it only for the duration of `ModifyRecord`. An exclusive cursor takes
// no record locks.
#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/formats/data_file.h"
#include "gen3/engine/formats/index_page.h"
#include "gen3/engine/tables/data_session.h"
#include "gen3/engine/tables/data_table.h"
#include "gen3/engine/tables/remote_message.h"
#include "gen3/support/engine_error_codes.h"
#include "gen3/support/engine_exception.h"
#include "gen3/support/first_error.h"

namespace varnok3 {

namespace {

constexpr int32_t Forwards = 1;
constexpr int32_t Backwards = 2;

bool Optimistic(TDataCursor& cursor) {
    return cursor.GetTable()->Session().Settings().LockProtocol == lpOptimistic;
}

// The user indexes of the table in slot order: slot 0 only with a primary
// index, then the secondary slots in use.
struct TUserIndexes {
    explicit TUserIndexes(TDataCursor& cursor)
        : First(cursor.HasNoPrimaryKey() ? 1 : 0),
          Last(std::min<int32_t>(cursor.GetTable()->IndexFile().GetIndexCount(), HighestSecondarySlot)) {}
    int32_t First;
    int32_t Last;
};

// What a change did to the indexes and the record count so far, for giving it
// back in reverse order when a later step fails. Keys are kept at their index's
// key size, one after another.
class TEditJournal {
public:
    explicit TEditJournal(TDataCursor& cursor) : Cursor(cursor) {}

    // The key (and new key) are of the current index.
    void Inserted(uint8_t slot, const uint8_t* key, int32_t record) { Add(ekInserted, slot, key, nullptr, record); }
    void Deleted(uint8_t slot, const uint8_t* key, int32_t record) { Add(ekDeleted, slot, key, nullptr, record); }
    void Replaced(uint8_t slot, const uint8_t* oldKey, const uint8_t* newKey, int32_t record) {
        Add(ekReplaced, slot, oldKey, newKey, record);
    }
    void CountChanged(int32_t delta) { CountDelta += delta; }
    void Reserve(int32_t entries) {
        Entries.reserve(size_t(std::max(entries, 0)));
        Keys.reserve(size_t(std::max(entries, 0)) * 16);
    }
    // The key the deleted-records index was given, when it was inserted or
    // replaced: copied into `key`.
    bool DeletedIndexKey(TKeyBuffer& key) const {
        for (const TEntry& entry : Entries) {
            if (entry.Slot != DeletedIndexSlot) continue;
            CopyKey(entry, entry.Kind == ekReplaced ? 1 : 0, key);
            return true;
        }
        return false;
    }
    // Undoes everything but the deleted-records key when `keepDeletedKey`.
    void Undo(bool keepDeletedKey = false) {
        TKeyBuffer key{};
        TKeyBuffer newKey{};
        for (auto entry = Entries.rbegin(); entry != Entries.rend(); ++entry) {
            if (keepDeletedKey && entry->Slot == DeletedIndexSlot) continue;
            Cursor.SetIndexNumber(entry->Slot);
            CopyKey(*entry, 0, key);
            switch (entry->Kind) {
                case ekInserted: Cursor.DeleteKey(key.data()); break;
                case ekDeleted: Cursor.InsertKey(key.data(), entry->Record); break;
                case ekReplaced:
                    CopyKey(*entry, 1, newKey);
                    Cursor.ReplaceKey(newKey.data(), key.data(), entry->Record);
                    break;
            }
        }
        Entries.clear();
        Keys.clear();
        for (; CountDelta > 0; --CountDelta) Cursor.DecTableRecordCount();
        for (; CountDelta < 0; ++CountDelta) Cursor.IncTableRecordCount();
    }

private:
    enum TKind : uint8_t { ekInserted, ekDeleted, ekReplaced };
    struct TEntry {
        TKind Kind;
        uint8_t Slot;
        uint16_t KeySize;
        int32_t Record;
        size_t Offset;  // of the key in `Keys`; a replaced key's new key follows it
    };
    void Add(TKind kind, uint8_t slot, const uint8_t* key, const uint8_t* newKey, int32_t record) {
        const uint16_t size = Cursor.IndexPosition().Index.KeySize;
        Entries.push_back({kind, slot, size, record, Keys.size()});
        Keys.insert(Keys.end(), key, key + size);
        if (newKey) Keys.insert(Keys.end(), newKey, newKey + size);
    }
    void CopyKey(const TEntry& entry, int which, TKeyBuffer& key) const {
        key.fill(0);
        std::memcpy(key.data(), Keys.data() + entry.Offset + size_t(which) * entry.KeySize, entry.KeySize);
    }

    TDataCursor& Cursor;
    std::vector<TEntry> Entries;
    std::vector<uint8_t> Keys;
    int32_t CountDelta = 0;
};

// A record of the data file's cache, pinned while held.
class TRecordHold {
public:
    explicit TRecordHold(TDataCursor& cursor) : Cursor(cursor) {}
    ~TRecordHold() { Release(); }
    TRecordHold(const TRecordHold&) = delete;
    TRecordHold& operator=(const TRecordHold&) = delete;
    TRecord*& Slot() { return Held; }
    TRecord* operator->() const { return Held; }
    void Release() {
        if (Held) Cursor.ReleaseRecord(Held);
        Held = nullptr;
    }

private:
    TDataCursor& Cursor;
    TRecord* Held = nullptr;
};

// Copies the current record (the cursor's record size) into the caller's buffer.
void CopyCurrentRecord(const TDataCursor& cursor, uint8_t* buffer, int32_t held) {
    const size_t size = size_t(cursor.GetRecordSize());
    const size_t bytes = std::min(size, size_t(held));
    std::memcpy(buffer, cursor.GetCurrentRecordData(), bytes);
    if (bytes < size) std::memset(buffer + bytes, 0, size - bytes);
}

// One step of a sequential read: from BOF (EOF) to the first (last) record,
// else one record on; the record copied, or the buffer zeroed at the end.
int16_t ReadStep(TDataCursor& cursor, uint8_t* buffer, bool forwards, int32_t held) {
    if (forwards ? cursor.IsBof() : cursor.IsEof()) {
        if (forwards) {
            cursor.GotoFirstKey();
        } else {
            cursor.GotoLastKey();
        }
    } else {
        cursor.MoveBy(forwards ? 1 : -1);
    }
    if (forwards ? cursor.IsEof() : cursor.IsBof()) {
        if (buffer) std::memset(buffer, 0, size_t(cursor.GetRecordSize()));
        return forwards ? VARNOK_EOF : VARNOK_BOF;
    }
    cursor.ReadCurrentRecord(forwards ? Forwards : Backwards);
    if (buffer) CopyCurrentRecord(cursor, buffer, held);
    return 0;
}

// A read operation between `BeginRead` and `EndRead`, which ends also when the
// operation raises; its result code.
template <class Operation>
int16_t InReadFrame(TDataCursor& cursor, Operation&& operation) {
    cursor.BeginRead();
    TFirstError frame;
    int16_t result = 0;
    frame.Run([&] { result = operation(); });
    frame.Run([&] { cursor.EndRead(); });
    frame.Rethrow();
    return result;
}

// Ends a change whether it succeeded or not: after a failure `undo` gives back
// what it did; the cursor's own index is current again; with `reposition` the
// bitmaps take the changed record (`upkeep`, after a success) and the cursor
// re-positions; `unlock` gives back the record lock the change took; the write
// lock ends. Raises the change's failure, else the first failure of these steps.
template <class Undo, class Upkeep, class Unlock>
void EndEdit(TDataCursor& cursor, const std::exception_ptr& failure, uint8_t savedIndex, bool reposition,
             Undo&& undo, Upkeep&& upkeep, Unlock&& unlock) {
    TFirstError cleanup;
    if (failure) {
        cleanup.Run([&] { std::rethrow_exception(failure); });
        cleanup.Run(undo);
        // The chains the change wrote go, and the open values are as they were;
        // the values the engine opened for the change go, the caller's stay.
        if (cursor.GetTable()->HasBlobFile()) {
            cleanup.Run([&] { cursor.RollbackBlobPost(); });
            cleanup.Run([&] { cursor.FreeAllBlobs(false, true); });
        }
    }
    cleanup.Run([&] { cursor.SetIndexNumber(savedIndex); });
    if (reposition) {
        cleanup.Run([&] {
            if (!failure) upkeep();
            cursor.Reposition();
        });
    } else if (!failure) {
        cursor.MarkViewCountsOutdated();
    }
    cleanup.Run(unlock);
    cleanup.Run([&] { cursor.EndWrite(); });
    cleanup.Rethrow();
}

int32_t NextRecordId(int32_t last) { return last >= INT32_MAX || last < 0 ? 1 : last + 1; }

bool SameKey(const uint8_t* a, const uint8_t* b, int32_t size) { return std::memcmp(a, b, size_t(size)) == 0; }

// Gives back what a failed append took once it had its slot: its keys, the
// record count and the slot, and writes the table as it was.
void UndoAppend(TDataCursor& cursor, TEditJournal& journal, TRecord*& slot, int32_t n, const uint8_t* buffer,
                bool reused, const std::vector<uint8_t>& freedImage) {
    TDataFile& data = cursor.GetTable()->DataFile();
    if (reused) {
        // The free slot goes back to the head of the list as it was.
        journal.Undo();
        std::memcpy(slot->GetData(), freedImage.data(), std::min(freedImage.size(), size_t(slot->DataSize())));
        slot->SetStatus(RecordDeleted);
        data.SetFreeRecord(n);
    } else {
        // A slot taken at the end stays in the file as a deleted one, with the
        // deleted-records key every slot has.
        TKeyBuffer live{};
        const bool liveKey = journal.DeletedIndexKey(live);
        journal.Undo(true);
        slot->SetRecordId(TDataCursor::GetRecordID(buffer));
        data.DeleteRecord(slot);
        cursor.SetIndexNumber(DeletedIndexSlot);
        TKeyBuffer deleted{};
        cursor.BuildDeletedIndexKey(slot->GetData(), deleted.data(), slot->GetData());
        deleted[0] = RecordDeleted;
        if (liveKey) {
            cursor.ReplaceKey(live.data(), deleted.data(), n);
        } else {
            cursor.InsertKey(deleted.data(), n);
        }
    }
    cursor.ReleaseRecord(slot);
    slot = nullptr;
    cursor.FlushBuffers(false, false, false, true, true);
}

}  // namespace

// ---- Reading ---------------------------------------------------------------------------------

int16_t TDataCursor::GetCurRecord(uint8_t* buffer, bool lock) {
    if (IsRemote()) return GetCurRecordRemote(buffer, lock);
    return InReadFrame(*this, [&]() -> int16_t {
        if (lock && !Optimistic(*this)) {
            // On an empty cursor the lock of record 0 fails: there is nothing to lock.
            const int32_t n = Exclusive ? 0 : GetPhysicalRecNo();
            LockRecord(0);
            if (!Exclusive && buffer) {
                ReadCurrentRecord(Forwards);
                if (!CurrentRecord->SameData(buffer)) {
                    UnlockRecord(n, false);
                    RaiseError(VARNOK_KEYORRECDELETED);
                }
            }
        } else if (lock && buffer && !(Bof && Eof)) {
            ReadCurrentRecord(Forwards);
            if (!CurrentRecord->SameData(buffer)) RaiseError(VARNOK_KEYORRECDELETED);
        }
        if (Bof || Eof) {
            if (buffer) std::memset(buffer, 0, size_t(GetRecordSize()));
            return Bof && Eof ? VARNOK_NOCURRREC : Bof ? VARNOK_BOF : VARNOK_EOF;
        }
        ReadCurrentRecord(Forwards);
        if (buffer) CopyCurrentRecord(*this, buffer, CurrentRecord->DataSize());
        return 0;
    });
}

int16_t TDataCursor::CloneCurRecord(uint8_t* buffer) {
    if (IsRemote()) return CloneCurRecordRemote(buffer);
    return InReadFrame(*this, [&]() -> int16_t {
        if (Bof && Eof) return VARNOK_NOCURRREC;
        ReadCurrentRecord(Forwards);
        if (!buffer) return 0;
        const uint8_t* current = CurrentRecord->GetData();
        ClearRecordBuffer(buffer);
        uint8_t value[256];
        for (int32_t n = 1; n <= GetFieldCount(); ++n) {
            const TFieldDescriptor& field = FieldList.GetFieldDescriptor(n);
            // The auto-increment value is the RecordID of the header: it is
            // copied only when the caller keeps RecordIDs. BLOB values are
            // copied below, each into a value of the caller's record.
            if (field.IsAutoInc() || field.Type == ftBlob) continue;
            bool isNull = true;
            FieldList.GetField(n, current, isNull, value);
            if (!isNull) FieldList.PutField(n, buffer, false, true, value);
        }
        if (SuppressAutoInc) SetRecordID(buffer, GetRecordID(current));
        if (Table->HasBlobFile()) CopyRecordBlobs(current, buffer);
        return 0;
    });
}

int16_t TDataCursor::GetNextRecord(uint8_t* buffer) {
    if (IsRemote()) return ReadStepRemote(REQUEST_GETNEXTRECORD, buffer);
    return InReadFrame(*this, [&] { return ReadStep(*this, buffer, true, CurrentRecord->DataSize()); });
}

int16_t TDataCursor::GetPriorRecord(uint8_t* buffer) {
    if (IsRemote()) return ReadStepRemote(REQUEST_GETPRIORRECORD, buffer);
    return InReadFrame(*this, [&] { return ReadStep(*this, buffer, false, CurrentRecord->DataSize()); });
}

int16_t TDataCursor::ReadRecordBlock(int32_t& count, uint8_t* buffer) {
    if (IsRemote()) return ReadRecordBlockRemote(count, buffer);
    return InReadFrame(*this, [&]() -> int16_t {
        const size_t size = size_t(GetRecordSize());
        const int32_t wanted = std::max(count, 0);
        for (int32_t i = 0; i < wanted; ++i) {
            uint8_t* slot = buffer ? buffer + size_t(i) * size : nullptr;
            int16_t result = VARNOK_EOF;
            if (Eof && !Bof) {
                if (slot) std::memset(slot, 0, size);
            } else {
                // From BOF the first record, else the next one.
                result = ReadStep(*this, slot, true, CurrentRecord->DataSize());
            }
            if (result != 0) {
                count = i;
                return result;
            }
        }
        return int16_t(0);
    });
}

const uint8_t* TDataCursor::GetCurrentRecordData() const { return CurrentRecord ? CurrentRecord->GetData() : nullptr; }

int32_t TDataCursor::CountSequentialRecords(int32_t limit, int32_t direction) {
    if (limit < 1) return 1;
    const int32_t step = direction == Forwards ? 1 : -1;
    if (IsNaturalOrder()) {
        int32_t count = 0;
        for (int32_t n = PhysicalRecNo; count < limit && n >= 1 && n < VisibleBitmap->GetSize(); n += step) {
            if (!VisibleBitmap->GetBit(n)) break;
            ++count;
        }
        return std::max(count, 1);
    }
    // Without the leaf's copy (the cursor just jumped there) the read takes one.
    if (!LeafCopied || !CurrentPage->IsLeaf() || CurrentSlot < 1 || CurrentSlot > CurrentPage->KeyCount) return 1;
    return std::max(Position.CountConsecutiveReferences(*CurrentPage, limit, direction == Forwards ? 1 : 2,
                                                        CurrentSlot),
                    1);
}

// ---- Record locks ------------------------------------------------------------------------------

void TDataCursor::LockRecord(int32_t record) {
    if (Exclusive) return;
    // The server took the lock; the client notes it.
    if (IsRemote()) return NoteRemoteLock(record == 0 ? PhysicalRecNo : record);
    const int32_t n = record == 0 ? GetPhysicalRecNo() : record;
    // Locking the record this cursor holds again changes nothing.
    if (n != 0 && n == LockedRecord) return;
    if (Table->IsRecordLockedByOther(n)) RaiseError(VARNOK_RECLOCKFAILED);
    const bool hadReadLock = Table->IsReadLocked();
    TFirstError frame;
    frame.Run([&] {
        const bool changed = Table->LockRecord(n);
        Table->MarkRecordLockedByCursor(n);
        LockedRecord = n;
        if (changed || TableChanged()) RefreshPosition();
    });
    // The table's lock may have taken its read lock for the refresh.
    if (!hadReadLock) frame.Run([&] { Table->ReadUnlock(); });
    frame.Rethrow();
}

void TDataCursor::UnlockRecord(int32_t record, bool localOnly) {
    if (Exclusive) return;
    if (IsRemote()) return UnlockRecordRemote(record, localOnly);
    const int32_t n = record == 0 ? GetPhysicalRecNo() : record;
    Table->UnmarkRecordLockedByCursor(n);
    if (n == LockedRecord) LockedRecord = 0;
    Table->UnlockRecord(n);
}

void TDataCursor::CancelRecord() {
    if (IsRemote()) return CancelRecordRemote();
    if (Optimistic(*this)) {
        EditConflict = false;
        return;
    }
    // The lock taken for the edit, wherever the cursor stands now.
    if (LockedRecord != 0) UnlockRecord(LockedRecord, false);
}

// ---- Flushing ----------------------------------------------------------------------------------

void TDataCursor::FlushBuffers(bool always, bool trim, bool blobsChanged, bool indexChanged, bool dataChanged) {
    if (!Exclusive || always) {
        // The headers of the files that changed are written even when nothing
        // else marked them: their change counters tell other programs.
        Table->FlushBuffers(trim, dataChanged, false, blobsChanged, indexChanged);
    } else {
        // Written when the exclusive table closes; the change counters still
        // move, so that a clone sharing the table sees the change.
        Table->MarkHeadersModified(dataChanged, indexChanged, blobsChanged);
    }
    SaveChangeCounters();
}

void TDataCursor::RaiseErrorWithText(int16_t code, const std::string& text) const {
    if (code == 0) return;
    TErrorInfo info = ErrorContext();
    info.MessageText = text;
    RaiseEngineError(uint16_t(code), info);
}

void TDataCursor::RaiseErrorWithField(int16_t code, const std::string& field) const {
    if (code == 0) return;
    RaiseEngineError(uint16_t(code), ErrorContext(field));
}

// ---- Append ------------------------------------------------------------------------------------

void TDataCursor::AppendRecord(uint8_t* buffer, bool reposition) {
    if (IsRemote()) return AppendRecordRemote(buffer, reposition);
    CheckNotReadOnly();
    ValidateRecord(buffer);
    BeginWrite();
    const uint8_t savedIndex = ActiveIndex;
    TEditJournal journal(*this);
    TRecordHold slot(*this);
    // The slot is locked only while the append runs; an edit lock the cursor
    // holds on another record stays its own.
    const int32_t editLock = LockedRecord;
    int32_t n = 0;
    bool lockTaken = false;
    bool slotReused = false;
    bool slotTaken = false;
    std::vector<uint8_t> freedImage;  // a reused slot as it was
    std::exception_ptr failure;
    try {
        n = GetFreeRecord();
        LockRecord(n);
        lockTaken = true;
        TDataFile& data = Table->DataFile();
        if (!SuppressAutoInc) SetRecordID(buffer, NextRecordId(data.GetLastRecordId()));

        // Each index is checked and given its key in one visit; a violation
        // in a later index takes back the keys of the earlier ones.
        TKeyBuffer key{};
        const TUserIndexes indexes(*this);
        journal.Reserve(indexes.Last - indexes.First + 2);
        const bool checkKeys = !QueryResult || SourceCursor;
        if (checkKeys && SuppressAutoInc) {
            SetIndexNumber(DeletedIndexSlot);
            BuildDeletedIndexKey(buffer, key.data(), buffer);
            key[0] = RecordLive;
            if (UniqueKeyExists(key.data())) RaiseKeyViolation();
        }
        for (int32_t i = indexes.First; i <= indexes.Last; ++i) {
            SetIndexNumber(uint8_t(i));
            BuildKey(buffer, key.data(), buffer);
            if (checkKeys && UniqueKeyExists(key.data())) RaiseKeyViolation();
            InsertKey(key.data(), n);
            journal.Inserted(uint8_t(i), key.data(), n);
        }

        // The slot: a new one at the end, or the head of the free list, whose
        // deleted-records key changes from status 1 to status 0.
        SetIndexNumber(DeletedIndexSlot);
        TKeyBuffer liveKey{};
        BuildDeletedIndexKey(buffer, liveKey.data(), buffer);
        liveKey[0] = RecordLive;
        slotReused = n != data.GetNextRecordNumber();
        if (!AllocRecordSlot(slot.Slot())) RaiseError(VARNOK_FILECORRUPT);
        slotTaken = true;
        if (int32_t(slot->Number) != n) RaiseError(VARNOK_FILECORRUPT);
        if (slotReused) {
            freedImage.assign(slot->GetData(), slot->GetData() + slot->DataSize());
            TKeyBuffer freedKey{};
            BuildDeletedIndexKey(slot->GetData(), freedKey.data(), slot->GetData());
            freedKey[0] = RecordDeleted;
            ReplaceKey(freedKey.data(), liveKey.data(), n);
            journal.Replaced(DeletedIndexSlot, freedKey.data(), liveKey.data(), n);
        } else {
            InsertKey(liveKey.data(), n);
            journal.Inserted(DeletedIndexSlot, liveKey.data(), n);
        }

        if (SuppressAutoInc) {
            slot->Clear(false);
            data.SetLastRecordId(std::max(data.GetLastRecordId(), GetRecordID(buffer)));
        } else {
            slot->Clear(true);
        }
        slot->PutFieldData(buffer);
        slot->SetRecordId(GetRecordID(buffer));
        IncTableRecordCount();
        journal.CountChanged(+1);
        // A stored value the caller copied becomes the new record's own value
        // first, so that its words are indexed with the others.
        if (Table->HasBlobFile()) BeginBlobPost(nullptr, slot->GetData(), n);
        AddTextIndexWords(slot->GetData());
        bool blobsChanged = false;
        if (Table->HasBlobFile()) {
            AssignBlobIds(slot->GetData(), false);
            blobsChanged = SaveBlobs();
            StoreBlobReferences(slot->GetData(), false);
            FreeAllBlobs(false, false);
            CommitBlobPost(nullptr, slot->GetData());
        }
        CurrentRecord->Assign(*slot.operator->());
        PhysicalRecNo = n;
        // The re-positioning finds the new record from here, also when the
        // cursor stood on no record or at an end before.
        if (reposition) Bof = Eof = false;
        // Released first: the flush writes no pinned record.
        slot.Release();
        FlushBuffers(false, false, blobsChanged, true, true);
    } catch (...) {
        failure = std::current_exception();
    }
    EndEdit(
        *this, failure, savedIndex, reposition,
        [&] {
            if (slotTaken) {
                if (slot.operator->() == nullptr && !ReadRecord(n, slot.Slot())) RaiseError(VARNOK_FILECORRUPT);
                UndoAppend(*this, journal, slot.Slot(), n, buffer, slotReused, freedImage);
            } else {
                journal.Undo();
            }
            slot.Release();
        },
        [&] { UpdateFiltersForRecord(n, CurrentRecord->GetData()); },
        [&] {
            if (!Exclusive) LockedRecord = editLock;
            if (lockTaken) UnlockRecord(n, false);
        });
}

// ---- Modify ------------------------------------------------------------------------------------

void TDataCursor::ModifyRecord(uint8_t* buffer, bool unlock, bool reposition) {
    if (IsRemote()) return ModifyRecordRemote(buffer, unlock, reposition);
    CheckNotReadOnly();
    ValidateRecord(buffer);
    const bool optimistic = Optimistic(*this);
    std::vector<uint8_t> readCopy;
    if (optimistic) readCopy.assign(CurrentRecord->GetData(), CurrentRecord->GetData() + CurrentRecord->DataSize());
    BeginWrite();
    const uint8_t savedIndex = ActiveIndex;
    TEditJournal journal(*this);
    int32_t n = 0;
    bool lockTaken = false;
    // An edit lock the cursor holds on another record stays its own.
    const int32_t editLock = LockedRecord;
    std::exception_ptr failure;
    try {
        if (Bof && Eof) RaiseError(VARNOK_NOCURRREC);
        n = GetPhysicalRecNo();
        ReadCurrentRecord(Forwards);
        if (optimistic && !Exclusive) {
            if (EditConflict || !CurrentRecord->SameData(readCopy.data())) {
                EditConflict = true;
                RaiseError(VARNOK_KEYORRECDELETED);
            }
            LockRecord(n);
            lockTaken = true;
        } else if (!Exclusive && n != LockedRecord) {
            // Without a locked read the write takes the record's lock for
            // itself (10258 while another cursor or program holds it) and
            // gives it back afterwards.
            LockRecord(n);
            lockTaken = true;
        }
        const uint8_t* current = CurrentRecord->GetData();
        TDataFile& data = Table->DataFile();
        if (SuppressAutoInc) {
            data.SetLastRecordId(std::max(data.GetLastRecordId(), GetRecordID(buffer)));
        } else {
            SetRecordID(buffer, GetRecordID(current));
        }

        // The keys that change, checked before any is replaced.
        struct TKeyChange {
            uint8_t Slot;
            TKeyBuffer Old;
            TKeyBuffer New;
        };
        std::vector<TKeyChange> changes;
        const TUserIndexes indexes(*this);
        const bool checkKeys = !QueryResult || SourceCursor;
        const auto compare = [&](uint8_t slotNumber) {
            SetIndexNumber(slotNumber);
            TKeyChange change{slotNumber, {}, {}};
            if (slotNumber == DeletedIndexSlot) {
                BuildDeletedIndexKey(current, change.Old.data(), current);
                BuildDeletedIndexKey(current, change.New.data(), buffer);
            } else {
                BuildKey(current, change.Old.data(), current);
                BuildKey(buffer, change.New.data(), buffer);
            }
            if (SameKey(change.Old.data(), change.New.data(), Position.Index.KeySize)) return;
            if (checkKeys && UniqueKeyExists(change.New.data())) RaiseKeyViolation();
            changes.push_back(change);
        };
        for (int32_t i = indexes.First; i <= indexes.Last; ++i) compare(uint8_t(i));
        if (SuppressAutoInc) compare(DeletedIndexSlot);
        for (const TKeyChange& change : changes) {
            SetIndexNumber(change.Slot);
            ReplaceKey(change.Old.data(), change.New.data(), n);
            journal.Replaced(change.Slot, change.Old.data(), change.New.data(), n);
        }
        bool indexChanged = !changes.empty();
        indexChanged = UpdateTextIndexWords(buffer, current) || indexChanged;

        // The stored image as it was, for the chains the new one drops.
        std::vector<uint8_t> stored;
        if (Table->HasBlobFile()) stored.assign(current, current + CurrentRecord->DataSize());
        // The new image into the current record and the record's slot.
        CurrentRecord->PutFieldData(buffer);
        CurrentRecord->SetRecordId(GetRecordID(buffer));
        bool blobsChanged = false;
        if (Table->HasBlobFile()) {
            BeginBlobPost(stored.data(), CurrentRecord->GetData(), n);
            AssignBlobIds(CurrentRecord->GetData(), false);
            blobsChanged = SaveBlobs();
            StoreBlobReferences(CurrentRecord->GetData(), false);
            FreeAllBlobs(false, false);
        }
        {
            TRecordHold slot(*this);
            if (!ReadRecord(n, slot.Slot())) RaiseError(VARNOK_KEYORRECDELETED);
            slot->PutFieldData(CurrentRecord->GetData());
            slot->SetRecordId(CurrentRecord->GetRecordId());
        }
        // The record names its new chains now: the ones it gave up go.
        if (!stored.empty()) blobsChanged = CommitBlobPost(stored.data(), CurrentRecord->GetData()) || blobsChanged;
        FlushBuffers(false, false, blobsChanged, indexChanged, true);
        if (unlock && !optimistic && !lockTaken && LockedRecord != 0) UnlockRecord(LockedRecord, false);
    } catch (...) {
        failure = std::current_exception();
    }
    EndEdit(
        *this, failure, savedIndex, reposition, [&] { journal.Undo(); },
        [&] { UpdateFiltersForRecord(n, CurrentRecord->GetData()); },
        [&] {
            if (!lockTaken) return;
            UnlockRecord(n, false);
            if (!optimistic && !Exclusive) LockedRecord = editLock;
        });
}

// ---- Delete ------------------------------------------------------------------------------------

void TDataCursor::DeleteRecord(const uint8_t* buffer, bool reposition) {
    if (IsRemote()) return DeleteRecordRemote(buffer, reposition);
    CheckNotReadOnly();
    BeginWrite();
    const uint8_t savedIndex = ActiveIndex;
    TEditJournal journal(*this);
    int32_t n = 0;
    bool holdsLock = false;
    std::exception_ptr failure;
    try {
        if (Bof && Eof) RaiseError(VARNOK_NOCURRREC);
        n = GetPhysicalRecNo();
        ReadCurrentRecord(Forwards);
        if (Table->IsRecordLockedByOther(n)) {
            if (n != LockedRecord) {
                if (Table->HasBlobFile()) FreeAllBlobs(false, true);
                RaiseError(VARNOK_RECLOCKFAILED);
            }
            holdsLock = true;
        } else {
            if (!Exclusive && buffer && !CurrentRecord->SameData(buffer)) RaiseError(VARNOK_KEYORRECDELETED);
            LockRecord(n);
            holdsLock = !Exclusive;
        }
        const uint8_t* current = CurrentRecord->GetData();

        TKeyBuffer key{};
        const TUserIndexes indexes(*this);
        for (int32_t i = indexes.First; i <= indexes.Last; ++i) {
            SetIndexNumber(uint8_t(i));
            BuildKey(current, key.data(), current);
            DeleteKey(key.data());
            journal.Deleted(uint8_t(i), key.data(), n);
        }
        SetIndexNumber(DeletedIndexSlot);
        TKeyBuffer deleted{};
        BuildDeletedIndexKey(current, key.data(), current);
        key[0] = RecordLive;
        deleted = key;
        deleted[0] = RecordDeleted;
        ReplaceKey(key.data(), deleted.data(), n);
        journal.Replaced(DeletedIndexSlot, key.data(), deleted.data(), n);
        DecTableRecordCount();
        journal.CountChanged(-1);

        bool blobsChanged = false;
        std::vector<uint8_t> stored;
        if (Table->HasBlobFile()) {
            uint8_t* image = CurrentRecord->GetData();
            stored.assign(image, image + CurrentRecord->DataSize());
            BeginBlobPost(stored.data(), image, n);
            EmptyRecordBlobs(image);
            RemoveTextIndexWords(image);
            AssignBlobIds(image, true);
            blobsChanged = SaveBlobs();
            StoreBlobReferences(image, true);
            FreeAllBlobs(false, false);
        } else {
            RemoveTextIndexWords(current);
        }
        {
            TRecordHold slot(*this);
            if (!ReadRecord(n, slot.Slot())) RaiseError(VARNOK_KEYORRECDELETED);
            FreeRecordSlot(slot.Slot());
        }
        // The chains go once the record no longer names them.
        if (!stored.empty()) blobsChanged = CommitBlobPost(stored.data(), CurrentRecord->GetData()) || blobsChanged;
        FlushBuffers(false, false, blobsChanged, true, true);
    } catch (...) {
        failure = std::current_exception();
    }
    EndEdit(
        *this, failure, savedIndex, reposition, [&] { journal.Undo(); }, [&] { RemoveRecordFromFilters(n); },
        [&] {
            if (holdsLock) UnlockRecord(n, false);
        });
}

}  // namespace varnok3
