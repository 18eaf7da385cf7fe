// A shared table of generation 3: one table of a directory as all cursors of
// that directory see it.
//
// `TDataTable` owns the table's data, index and BLOB files (gen3/engine/formats)
// and answers their questions (`TTableFileOwner`): one set of caches and one set
// of locks per table and directory, whichever cursor reads. It opens and closes
// the files for its users, creates, deletes, renames and backs up its files,
// writes or drops its caches, takes its part in the directory's transactions and
// keeps the lock state of the table (record, read, write and transaction locks)
// and the change detection by the three files' change counters.
//
// Invariants:
// - the files are open exactly while the open flag is set, from the first user's
//   open to the last user's close outside a transaction;
// - an exclusive table and a table on read-only media take no byte-range lock;
// - a read or write lock is either held whole or not at all: a call that gets
//   some of its ranges and not the rest gives back what it took before it raises;
// - while the transaction lock is held nothing reaches the files, and record
//   unlocks wait in the deferred bitmap until the transaction ends.
//
// Seams:
// - The cursor (a layer above) installs `SetCursorReadHooks`: the refresh a
//   cache miss asks of the reading cursor, and how far it reads on. Without the
//   hooks (or without a cursor) a miss reports no change and reads one record.
// - Opening a cursor on a table whose index file was made empty at open
//   (`NeedsIndexRebuild`) rebuilds the deleted-records index.
// - Remote tables (data_table_remote.cpp): the server opens, locks and writes
//   the files; the table here counts its users, keeps the record bitmaps and
//   holds the headers, descriptors and counters the server's replies carry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen3/engine/formats/blob_file.h"
#include "gen3/engine/formats/data_file.h"
#include "gen3/engine/formats/index_file.h"
#include "gen3/engine/formats/table_file_owner.h"
#include "gen3/support/records_bitmap.h"

namespace varnok3 {

class TDataDirectory;
class TDataSession;

// What the cursor layer answers for a cache miss (see table_file_owner.h).
struct TCursorReadHooks {
    bool (*LockReadAndRefresh)(TDataCursor* cursor) = nullptr;
    int32_t (*CountSequentialRecords)(TDataCursor* cursor, int32_t maxCount, int32_t direction) = nullptr;
};
void SetCursorReadHooks(const TCursorReadHooks& hooks);

// What a new table is made of. `Indexes[0]` is the primary index (no fields:
// the table has none), the rest its secondary indexes in slot order.
struct TTableCreateParams {
    uint16_t LanguageId = 0;
    uint16_t SortId = 0;
    int16_t UserMajor = 1;
    int16_t UserMinor = 0;
    bool Encrypted = false;
    std::string Password;  // the table's password when encrypted; never logged
    std::string Description;
    uint16_t BlobBlockSize = 0;  // 0 means 512
    std::vector<TFieldDescriptor> Fields;
    std::vector<TIndexDescriptor> Indexes;
    TIndexDescriptor TextIndex;  // the full-text index (slot 32)
};

class TDataTable : public TTableFileOwner {
public:
    explicit TDataTable(TDataDirectory& directory);
    // Closes the table as its last user would, dropping a temporary table's caches.
    ~TDataTable() override;
    TDataTable(const TDataTable&) = delete;
    TDataTable& operator=(const TDataTable&) = delete;

    // ---- Names and flags -----------------------------------------------------------
    const std::string& Name() const { return TableBaseName; }
    void SetName(const std::string& name) { TableBaseName = name; }
    void SetExclusive(bool value) { ExclusiveFlag = value; }
    void SetInMemory(bool value) { InMemoryFlag = value; }
    void SetTemporary(bool value) { TemporaryFlag = value; }
    bool IsInMemory() const { return InMemoryFlag; }
    bool IsTemporary() const { return TemporaryFlag; }
    bool IsReadOnlyMedia() const { return ReadOnlyMediaFlag; }
    bool IsOpen() const { return OpenFlag; }
    bool IsRemote() const;
    int16_t UserCount() const { return Users; }
    int16_t OrdinaryUserCount() const { return OrdinaryUsers; }
    void IncUserCount() { ++Users; }
    void DecUserCount() { Users = Users > 0 ? int16_t(Users - 1) : 0; }
    void IncOrdinaryUserCount() { ++OrdinaryUsers; }
    void DecOrdinaryUserCount() { OrdinaryUsers = OrdinaryUsers > 0 ? int16_t(OrdinaryUsers - 1) : 0; }
    // The index file was missing at open and made empty: the deleted-records
    // index must be rebuilt by the first cursor.
    bool NeedsIndexRebuild() const { return IndexRebuild; }
    // The first cursor rebuilt the deleted-records index.
    void IndexRebuilt() { IndexRebuild = false; }
    // A cursor checked the headers since the files were opened.
    bool HeadersVerified() const { return HeadersChecked; }
    void SetHeadersVerified() { HeadersChecked = true; }
    TDataDirectory& Directory() { return Dir; }
    TDataSession& Session();

    // ---- Files ---------------------------------------------------------------------
    // Gives the three files their names (directory path + name, or the name as
    // given when it has a folder) and the table's flags.
    void SetFileNames();
    // One more user; the first opens the three files (an index file that is
    // missing is made empty). A failure closes what was opened.
    void Open();
    // One user less; the last, outside a transaction, writes (or, temporary with
    // `allowDiscard`, drops) an exclusive table's caches, releases every lock and
    // closes the files.
    void Close(bool allowDiscard);
    // Makes the three files of a new table (the table is open with one user);
    // what they hold reaches the disk with the next flush.
    void CreateFiles(const TTableCreateParams& params);
    void DeleteFiles();
    // Gives the files a new name, or their backup names (".DBK", ".IBK", ".BBK",
    // replacing an older backup) with `toBackup`.
    void RenameFiles(const std::string& newName, bool toBackup);
    // Writes the caches and copies the index file to its backup ".IBK".
    void BackupIndexFile();
    // Copies the backup over the index file (unless `skipCopy`); deletes the
    // backup with `deleteBackup`.
    void RestoreIndexFile(bool skipCopy, bool deleteBackup);
    void VerifyHeaders();
    // A remote table's files stay closed here; its headers come from the server.
    bool HasBlobFile() const { return (Data->IsOpen() || IsRemote()) && Data->GetBlobFieldCount() > 0; }

    // ---- Caches --------------------------------------------------------------------
    // Writes what the caches and headers hold (the headers forced by their
    // flags); inside a transaction only marks the chosen headers modified.
    void FlushBuffers(bool trim, bool dataHeader = false, bool osFlush = false, bool blobHeader = false,
                      bool indexHeader = false);
    void MarkHeadersModified(bool data, bool index, bool blob);
    // Drops the cached buffers unwritten; `reread` reads the headers again.
    void DropBuffers(bool trim, bool reread);

    // ---- Transactions (called by the directory) ------------------------------------
    void StartTransaction();
    void RollbackTransaction();
    void LockForCommit();
    void CommitChanges(bool end, bool osFlush);
    void EndTransaction(bool end);
    bool TransactionLockHeld() const { return TransactionLocked; }

    // ---- Record locks (table_locks.cpp) ---------------------------------------------
    // True when the headers had moved and were refreshed. The read lock may
    // still be held afterwards; the caller releases it.
    bool LockRecord(int32_t record);
    void UnlockRecord(int32_t record);
    void UnlockAllRecords(bool deferredOnly);
    void MarkRecordLocked(int32_t record);
    void MarkRecordUnlocked(int32_t record);
    void MarkRecordLockedByCursor(int32_t record);
    void UnmarkRecordLockedByCursor(int32_t record);
    bool IsRecordLocked(int32_t record);
    bool IsRecordLockedByOther(int32_t record);
    bool IsRecordUnlockDeferred(int32_t record);

    // ---- Table locks and change detection ----------------------------------------
    bool ReadLock();
    void ReadUnlock();
    bool WriteLock();
    void WriteUnlock();
    void TransactionLock();
    void TransactionUnlock();
    bool RefreshIfChanged();
    bool IsReadLocked() const { return ReadLocked; }
    bool IsWriteLocked() const { return WriteLocked; }

    // ---- The three files -------------------------------------------------------------
    TDataFile& DataFile() { return *Data; }
    TIndexFile& IndexFile() { return *Index; }
    TBlobFile& BlobFile() { return *Blob; }
    int32_t GetDataChangeCount() const { return Data->GetChangeCount(); }
    int32_t GetIndexChangeCount() const { return Index->GetChangeCount(); }
    int32_t GetBlobChangeCount() const {
        return HasBlobFile() && (Blob->IsOpen() || IsRemote()) ? Blob->GetChangeCount() : 0;
    }
    int32_t GetRecordCount() const { return Index->GetRecordCount(); }
    // Answer true without doing anything when the table has no BLOB file open.
    bool FreeChain(TDataCursor* cursor, int32_t& first, bool restamp, int32_t recordNumber, int32_t blobId);
    bool FreeChainFrom(TDataCursor* cursor, TBlock* block, bool restamp, int32_t recordNumber, int32_t blobId,
                       int32_t count);

    // ---- Remote state (data_table_remote.cpp) ---------------------------------------
    // Reads the table's state from the open reply: from servers of 3.08 on the
    // read-only flag, then the read-only-media flag, the data header with its
    // field descriptors, the index header and the BLOB header. A field of
    // another size than its layout is a malformed reply (15002); more fields
    // than a table may have, a corrupt header (8961).
    void ReadRemoteState();
    // The data file's counters (record count, last record ID, last update) and
    // the index file's record count, from the reply.
    void ReadRemoteCounters();
    // The same from another source of fields (the cursor's block buffer): each
    // call copies the next field into the buffer and returns its length.
    using TFieldSource = std::function<int32_t(void* buffer, int32_t capacity)>;
    void ReadRemoteCountersFromBlock(const TFieldSource& readField);
    int32_t ReadReplyField(void* buffer, int32_t capacity);

    // ---- TTableFileOwner -------------------------------------------------------------
    bool IsEncrypted() override { return (Data->IsOpen() || IsRemote()) && Data->IsEncrypted(); }
    bool IsExclusive() override { return ExclusiveFlag; }
    bool IsReadOnly() override { return ReadOnlyFlag; }
    bool InTransaction() override { return InTransactionFlag; }
    bool HasNoPrimaryKey() override { return Index->HasNoPrimaryKey(); }
    bool HasWritten() override { return Written; }
    void MarkWritten() override { Written = true; }
    TTableCacheSettings CacheSettings() override;
    std::string PrivateDirectory() override;
    std::string TableName() override { return TableBaseName; }
    std::string DatabaseName() override;
    bool LockReadAndRefresh(TDataCursor* cursor) override;
    int32_t CountSequentialRecords(TDataCursor* cursor, int32_t maxCount, int32_t direction) override;

private:
    // A table that takes no byte-range locks.
    bool TakesNoLocks() const { return ExclusiveFlag || ReadOnlyMediaFlag; }
    [[noreturn]] void RaiseLockError(uint16_t code);
    // Grows the bitmap to the data file's record slots + 1 (and past `record`).
    void GrowBitmap(TRecordsBitmap& bitmap, int32_t record);
    // Releases the read slots taken so far (no error: the caller raises its own).
    void GiveBackReadSlots(bool index, bool blob);
    // The file's target name for a rename.
    std::string TargetName(const std::string& newName, const char* extension) const;

    // Remote half (data_table_remote.cpp).
    void OpenRemote();
    void CloseRemote();
    void ReadRemoteCountersFrom(const TFieldSource& readField);

    TDataDirectory& Dir;
    int16_t Users = 0;
    int16_t OrdinaryUsers = 0;
    std::string TableBaseName;
    bool OpenFlag = false;
    bool ExclusiveFlag = false;
    bool ReadOnlyFlag = false;
    bool ReadOnlyMediaFlag = false;  // a file carries the read-only attribute
    bool InMemoryFlag = false;
    bool TemporaryFlag = false;      // drop unwritten changes at the last close
    std::unique_ptr<TDataFile> Data;
    std::unique_ptr<TIndexFile> Index;
    std::unique_ptr<TBlobFile> Blob;
    bool IndexRebuild = false;
    bool HeadersChecked = false;
    TRecordsBitmap TableLocked;    // records whose lock this table holds
    TRecordsBitmap CursorLocked;   // records a cursor of this table holds for editing
    TRecordsBitmap DeferredUnlock; // unlocks the transaction put off
    bool ReadLocked = false;
    bool WriteLocked = false;
    int32_t IndexReaderSlot = 0;
    int32_t BlobReaderSlot = 0;
    bool TransactionLocked = false;
    bool InTransactionFlag = false;
    bool Written = false;
};

}  // namespace varnok3
