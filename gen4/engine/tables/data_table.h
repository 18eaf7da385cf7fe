// Shared tables: one `TDataTable` per table and database.
//
// A database (`TDataDirectory`) keeps one `TDataTable` for each table in use; all
// of its cursors share it. The database sees the table through `TDirectoryTable`
// (data_directory.h), which holds the names, counts and flags both use. The
// table owns the data, index and BLOB files with their caches, its slot in the
// database lock file, the record, table and semaphore locks it holds, the copy
// of the session password that opens it, and its part in the database's
// transaction. The three files ask their table what only it knows (transaction,
// session settings, cipher, names) through the owner interfaces this class
// implements.
//
// Change detection. Other programs that share the folder change the table's
// files; this process notices through the data file's change counter. Every
// flush that writes anything rewrites the data header with the counter advanced
// (an index page or BLOB block written alone included), and a table that takes
// its read lock, its write lock with the transaction byte, or starts a
// transaction re-reads the data header under that lock: when the counter moved,
// every cached buffer is dropped and the index and BLOB headers are read again.
// With the session's `StrictChangeDetection` the cursor takes the read lock
// before every operation; otherwise the first cache miss of an operation does
// (`ConfirmTable`).
//
// Record locks are bytes of the data file. A program waiting for a record gives
// its table read lock up between attempts: the program that holds the record
// needs the write lock, whose range covers every read byte, to finish the change
// it locked the record for.
//
// Transactions. Inside one, flushes write nothing and the caches keep every
// change; record and table unlocks are deferred (the bookkeeping moves from
// `LockedRecords` to `DeferredUnlocks`, the disk lock stays) until the
// transaction ends. The BLOB chains its posts replaced or emptied stay set
// aside, untouched and not reusable, until the commit has written the records
// that stop naming them; the commit then frees them and writes the freed
// blocks last. A rollback forgets them: the records name them again.
//
// Torn tables. A writer that dies part way through a flush leaves the files
// between two states; the table's counts then disagree: the data header counts
// the records, each index with key counts counts its keys at its root (the sum
// of the root's subtree counts, one page). `Open` with header verification and
// every reload after another program's change compare the two, and a table
// whose counts differ raises 8961 ("Header information corrupt"): the header no
// longer describes what the indexes hold, and the caller repairs the table (a
// root page the walks would refuse raises their 8965). A torn table stays
// refused by every later lock of this table object until a reload finds the
// counts agreeing again. Writers hold their locks until their
// last write is done, so the comparison needs only a lock that keeps writers
// out; `FlushBuffers` orders the writes of one flush so that a writer killed
// between two of them leaves either a consistent table or counts that differ.
//
// Remote sessions. The table of a remote session holds only the header copies
// the server sends (`ReadRemoteHeaders`) and the lock bookkeeping; every
// operation that would touch a file branches once at its top, and the requests
// themselves are the cursor's and the database's.
//
// Invariants:
// - `DataFile`, `IndexFile` and `BlobFile` exist for the table's whole life; the
//   data and index files are open exactly while a local table is open or kept
//   (data_directory.h), the BLOB file while it is open or kept and the table
//   has BLOB fields. A kept table holds no lock of any kind.
// - `TableLocks` is set only while a local, shared, writable-media table is open.
// - The table gives back a slot's transaction byte only when its own write lock
//   or transaction took it; the database's ranges mark every slot as well.
// - A record is in at most one of `LockedRecords` and `DeferredUnlocks`; a record
//   in either is locked on disk (local tables). `TableLocked` and
//   `TableUnlockDeferred` are never both set; either means the record region of
//   the data file is locked.
// - `DeferredUnlocks` is empty and `TableUnlockDeferred` clear whenever the table
//   is not in a transaction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gen4/engine/formats/blob_file.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/formats/data_file.h"
#include "gen4/engine/formats/index_file.h"
#include "gen4/engine/formats/table_file_owner.h"
#include "gen4/engine/files/os_file.h"
#include "gen4/support/md5.h"
#include "gen4/support/records_bitmap.h"

namespace varnok4 {

class TBlock;
class TDataEngine;
class TDataPassword;
class TDataSession;
class TDataTableLocks;
class TPage;
class TRecord;

// What a table asks of the cursor that works on it. The cursor module installs
// its services once; until then (and for a nil cursor) a read fetches one record
// and verify findings go nowhere, as for a cursor without a log callback.
class TTableCursorServices {
public:
    virtual ~TTableCursorServices() = default;
    // Records the cursor wants read from the asked one on in `direction`.
    virtual int32_t ReadAheadCount(TDataCursor* cursor, int32_t direction) = 0;
    // One finding of a verify or repair run, to the cursor's log callback.
    virtual void LogMessage(TDataCursor* cursor, const std::string& text) = 0;
};

// Installs the cursor services (nullptr removes them); returns the ones replaced.
TTableCursorServices* RegisterTableCursorServices(TTableCursorServices* services);

// Everything a new table's files are made from.
struct TTableFilesDefinition {
    std::span<const TFieldDescriptor> Fields;
    // Slot 0 (the primary index) first, then the secondary indexes in order.
    std::span<const TIndexDescriptor> Indexes;
    TIndexDescriptor TextIndex{};  // slot 31, the full-text index
    std::string Description;
    int32_t IndexPageSize = 0;
    int32_t BlobBlockSize = 0;
    uint32_t LocaleId = 0;
    uint16_t UserMajorVersion = 0;
    uint16_t UserMinorVersion = 0;
    int32_t LastAutoIncValue = 0;
    bool Encrypted = false;
    std::string Password;  // secret: the encrypted table's password text
    // The fields, indexes and full-text slot as the creator gave them, before
    // the definition checks filled them in: what a spare is matched on, so
    // that a creation that takes one needs no checks (data_directory.h).
    // No fields: not given, and the table never serves as a spare.
    std::span<const TFieldDescriptor> GivenFields;
    std::span<const TIndexDescriptor> GivenIndexes;
    TIndexDescriptor GivenTextIndex{};
};

// The outcome of checking each file of a table; a file that was not checked
// (the BLOB file of a table without BLOB fields) counts as sound.
struct TTableFilesCheck {
    bool Data = true;
    bool Index = true;
    bool Blob = true;
};

// The state of a table's set of live records that a list of them holds for:
// while the record slots and the data file's generations stay as they are,
// reading every slot again would give the same list.
struct TLiveRecordsStamp {
    bool Valid = false;
    int32_t Records = 0;          // physical records
    uint64_t CountGeneration = 0;
    uint64_t ReloadGeneration = 0;
    bool operator==(const TLiveRecordsStamp&) const = default;
};

// Makes the shared table object of a database: the database's table factory.
std::unique_ptr<TDirectoryTable> MakeDataTable(TDataDirectory& directory);

// The index file's owner interface includes what every table file asks.
class TDataTable : public TDirectoryTable,
                   public TIndexFileOwner,
                   public TReplyFieldReader,
                   public TIdleHandleHolder {
public:
    // Initial size of the record bitmaps; they grow to the record number.
    static constexpr int32_t InitialLockBitmapSize = 8192;
    // Semaphores 1..SemaphoreCount exist.
    static constexpr int32_t SemaphoreCount = 1024;

    explicit TDataTable(TDataDirectory& directory);
    // Closes the table (writing an exclusive table's caches) and frees its files.
    ~TDataTable() override;
    TDataTable(const TDataTable&) = delete;
    TDataTable& operator=(const TDataTable&) = delete;

    // --- Life -------------------------------------------------------------------
    void AddOpener();
    // Never below 0.
    void RemoveOpener();
    // Names the three files: folder + `Name` with each kind's extension (the
    // temporary extensions for a temporary table). `opening` gives the files the
    // table's temporary flag; creating leaves it off.
    void SetFileNames(bool opening);
    // Counts the opener (unless `uncounted`) and opens the files when the table
    // is not open yet: a missing index file (11010) is made anew and
    // `IndexRebuilt` set; a damaged one (8961) is refused, or, without
    // `verifyHeaders` (a repair's open, which checks the headers itself),
    // opened with what reads back of it (`TIndexFile::OpenForRepair`). The
    // headers are read under the table's read lock and, with `verifyHeaders`,
    // checked. A failed open closes again.
    void Open(bool uncounted, bool verifyHeaders) override;
    // Drops the opener (unless `uncounted`); the last one closes the files unless
    // a transaction or the database's `KeepTablesOpen` keeps the table. An
    // exclusive writable table writes its caches first, or drops them when a
    // temporary table is discarded.
    void Close(bool discard, bool uncounted) override;
    // The last opener's close of a local table on disk that keeps its files,
    // headers and caches (an exclusive table's changes written first) while
    // giving back every lock, share locks included: the table is then kept
    // (closed to everyone, `IsOpen` false). Tables that are temporary,
    // encrypted (the session's passwords are asked again at every open), in a
    // transaction or with an index file made anew close as `Close` does.
    bool CloseKeepingFiles(bool discard) override;
    // Takes the share locks of the mode asked for again and confirms, under
    // the read lock, that each name still reaches its file and that the data
    // header's change counter has not moved. Anything else closes the files
    // (false): the table is opened anew. A lock that cannot be had after its
    // retries raises as an open would.
    bool ResumeKept(bool exclusive, bool uncounted) override;
    // Another opener needs a file: the kept files close (under the registry's
    // list lock, from any thread), and the next opener opens the table anew.
    void ReleaseIdleHandles() noexcept override;
    void ForgetKept() override;
    // True while the table is kept.
    bool IsKept();
    // Makes the three files (the BLOB file only with BLOB fields) and leaves the
    // table open, counted once. A failure deletes what was made.
    void CreateFiles(const TTableFilesDefinition& definition) override;
    // A temporary table made in the session's own folder, not encrypted,
    // exclusive and writable, whose files are still small, is emptied as
    // `EmptyFiles(true)` empties it and stays open, counted once (true).
    // Any other table, or a failure on the way, is left to close (false).
    bool MakeSpare() override;
    bool MadeFrom(const TTableFilesDefinition& definition) const override;
    // Largest file a spare keeps: it keeps its files' length, and below this
    // its scratch files never leave memory.
    static constexpr int64_t SpareFileBound = 256 << 10;
    // For a creator that goes on with the table it just made instead of
    // closing and opening it: the files as an open leaves them, their caches
    // sized and, for a temporary table, deleted when they close.
    void HoldCreatedFiles();
    // Deletes the data and index files and an existing BLOB file.
    void DeleteFiles() override;
    // Moves each existing file to the target database's folder under `newName`'s
    // file part with the kind's extension, or its backup extension with `toBackup`
    // (an existing backup of that name goes first).
    void RenameFiles(TDataDirectory& target, const std::string& newName, bool toBackup) override;
    // Ends each file after its header and definitions and drops the caches;
    // `keepLength` only resets the header counts (`TBufferedFile::ForgetUnits`).
    void EmptyFiles(bool keepLength = false);
    // Ends each file after its header and definitions and frees its buffers.
    void TruncateFiles();
    void TruncateIndexFile();
    // Writes the caches, then copies the index file to `directory`'s folder as
    // the table name with the index backup extension.
    void BackupIndexFile(TDataDirectory& directory);
    // Unless `keepNewIndex`, copies the backup back over the index file. Then the
    // backup is deleted (`deleteBackup`), or, when it lies in another database's
    // folder, moved beside the table.
    void EndIndexBackup(TDataDirectory& directory, bool keepNewIndex, bool deleteBackup);

    // --- Locks ------------------------------------------------------------------
    // Table locks through the slot; nothing without one or while the table lock
    // is held. The lock calls answer true when another program had changed the
    // table and the caches were dropped.
    bool ReadLock();
    void ReadUnlock();
    bool WriteLock();
    void WriteUnlock();
    // Raises 10258 for record 0, a record this table holds, or when the retries
    // run out; false, locking nothing, while the table lock is held.
    bool LockRecord(int32_t number);
    // Inside a transaction the disk lock stays until it ends. 10242 for a record
    // this table does not hold.
    void UnlockRecord(int32_t number);
    // The deferred unlocks, or (`deferredOnly` false) every record and table lock.
    void UnlockAllRecords(bool deferredOnly);
    bool IsRecordLocked(int32_t number) const;
    bool IsUnlockDeferred(int32_t number) const;
    // Raises 10241 while any record or the table is locked, or when the retries
    // run out.
    bool LockTable();
    // 10242 when the table lock is not held.
    void UnlockTable();
    // Semaphores 1..1024; false outside that range and when the retries run out.
    bool LockSemaphore(int32_t number);
    // True when this table held the semaphore and released it.
    bool UnlockSemaphore(int32_t number);
    void UnlockAllSemaphores();

    // --- Change detection and caches ---------------------------------------------
    // Re-reads the data header; when its change counter moved, drops every
    // cached buffer and re-reads the index and BLOB headers. True then.
    bool RefreshIfChanged();
    int32_t GetDataChangeCount();
    int32_t GetIndexChangeCount();
    // 0 without BLOB fields.
    int32_t GetBlobChangeCount();
    // The data file's generations of its live records (TDataFile).
    uint64_t GetRecordsCountGeneration();
    uint64_t GetRecordsReloadGeneration();
    TLiveRecordsStamp GetLiveRecordsStamp();
    // The table's live records as a cursor that read every slot found them,
    // shared by all of the table's cursors and kept in step with the appends
    // and deletes made here: a cursor opened over a table with deleted slots
    // then learns which slots are live without reading each of them again.
    // nullptr unless the list still stands (`GetLiveRecordsStamp` equals its
    // stamp): another program's change, a re-read header that differs, a
    // rollback or any change of the record count not followed here ends it.
    const TRecordsBitmap* KnownLiveRecords();
    // Keeps `live`, read over every slot while the table stood at `stamp`.
    void KeepLiveRecords(const TRecordsBitmap& live, const TLiveRecordsStamp& stamp);
    // The stamp to hand `FollowLiveRecord` before a write: invalid while no
    // list is kept, so that a write pays nothing for a list nobody reads.
    TLiveRecordsStamp LiveRecordsBeforeWrite();
    // After record `number` was filled (`live`) or deleted, `before` being the
    // stamp taken before that write: the list takes the change when the write
    // was the only change of the records since, and ends otherwise.
    void FollowLiveRecord(const TLiveRecordsStamp& before, int32_t number, bool live);
    // Writes modified buffers, headers and definitions; inside a transaction only
    // marks the forced headers modified. Any write moves the data header's
    // change counter.
    void FlushBuffers(bool trim, bool forceDataHeader, bool forceIndexHeader, bool forceBlobHeader,
                      bool flushToDisk);
    // `FlushBuffers` outside a transaction written as a commit of this table
    // alone, under its database's journal: for a change the counts cannot
    // show torn to another program (a modify keeps every count, so a writer
    // killed between the pages of a moved key would leave a key twice or
    // nowhere). A flush that fails leaves the files and the caches as they
    // were before the change. Inside a transaction, on a table remote or in
    // memory, it is `FlushBuffers`.
    void FlushGuarded(bool trim, bool forceDataHeader, bool forceIndexHeader, bool forceBlobHeader);
    void MarkHeadersModified(bool data, bool index, bool blob);
    // Frees every buffer without writing; optionally trims, re-reads the headers
    // and reloads the index definitions.
    void ResetBuffers(bool trim, bool rereadHeaders, bool reloadIndexDefinitions);
    // Drops the unit images the files kept for a commit's journal.
    void ForgetOldImages();
    // Flushes the open files to disk unless read-only or every flush does anyway.
    void FlushOsBuffers();
    void ReadHeaders();
    void VerifyHeaders();
    // Checks and, with `repair`, mends each file.
    TTableFilesCheck VerifyFiles(TDataCursor* cursor, bool repair);
    // The data header's index page size against the index file's own (false,
    // logged, when they differ); a repair takes the file's, and refuses the
    // table when neither is usable.
    bool CheckIndexPageSize(TDataCursor* cursor, bool repair);

    // --- Transactions (called by the database) -----------------------------------
    void StartTransaction() override;
    // Writes every change (to disk with `flushToDisk`); without `end` the
    // transaction goes on. A failure leaves the transaction open.
    void CommitTransaction(bool flushToDisk, bool end) override;
    void RollbackTransaction() override;

    // --- Passwords ----------------------------------------------------------------
    // The session password that opens an encrypted table becomes the table's,
    // asking the session's password hook while none does; 10498 when it gives up.
    void CheckPassword(const TMD5Digest& storedDigest) override;
    // The value an encrypted table stores for `text`: the password's digest
    // enciphered with its own cipher. The session password with that text becomes
    // the table's.
    void MakePasswordDigest(const std::string& text, TMD5Digest& digest);
    // Asks the session's password hook; true means look again.
    bool DoPassword();
    TDataPassword* FindPasswordByText(const std::string& text);
    TDataPassword* FindPasswordByDigest(const TMD5Digest& storedDigest);
    TDataPassword* GetPassword() const { return Password.get(); }
    bool IsEncrypted() override;
    void EncryptBuffer(std::span<uint8_t> bytes) override;
    void DecryptBuffer(std::span<uint8_t> bytes) override;
    // Stores the settings of a creation or alteration in the data header, with
    // the digest of `password` when `encrypted`.
    void SetHeaderInfo(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion,
                       int32_t indexPageSize, int32_t blobBlockSize, int32_t lastAutoIncValue,
                       const std::string& description, bool encrypted, const std::string& password);

    // --- Remote -------------------------------------------------------------------
    bool IsRemote() const;
    TDataSession& GetSession() const;
    std::string GetDatabaseName() override;
    // The next field of the session's reply in hand.
    std::vector<uint8_t> ReadReplyField() override;
    // The table flags, then the data, index and BLOB headers of an open reply.
    // `readOnly` is the first flag when the caller already read it (an open reply
    // is told apart by that field's width).
    void ReadRemoteHeaders(std::optional<bool> readOnly = std::nullopt);
    // The data header's four counters, from the session's reply or a cursor's
    // record block.
    void ReadDataHeaderRemote();
    void ReadDataHeaderFromCursor(TReplyFieldReader& block);
    // The counters as a cursor state carries them (`TDataFile::SetRemoteCounters`).
    void SetRemoteCounters(int32_t physicalCount, int32_t lastAutoInc, double lastUpdated, int32_t recordCount);

    // --- Data header --------------------------------------------------------------
    int32_t GetRecordCount();
    void SetRecordCount(int32_t count);
    void IncRecordCount();
    void DecRecordCount();
    int32_t GetFieldCount();
    int32_t GetBlobFieldCount() override;
    int32_t GetRecordSize();
    int32_t GetBlobBlockSize() override;
    int32_t GetIndexPageSize() override;
    uint32_t GetLocaleId();
    uint16_t GetUserMajorVersion();
    uint16_t GetUserMinorVersion();
    std::string GetDescription();
    double GetLastUpdated();
    int32_t GetLastRecordId();
    void SetLastRecordId(int32_t id);
    int32_t NextRecordId();
    int32_t GetLastAutoIncValue();
    void SetLastAutoIncValue(int32_t value);
    // The next BLOB stamp (2147483647 is followed by 1), stored in the header.
    int32_t NextHeaderSequence();
    int32_t GetFreeRecord();
    void SetFreeRecord(int32_t number);
    std::array<uint8_t, TDataFileLayout::HeaderSize> GetDataHeader();

    // --- Field definitions ----------------------------------------------------------
    TFieldDescriptor* GetFieldDescriptor(int32_t position);
    void SetFieldDescriptor(int32_t position, const TFieldDescriptor& descriptor);
    // By field number (system fields -1 and -2 included); nullptr when none.
    const TFieldDescriptor* FindFieldDescriptor(int16_t number) override;
    TFieldDescriptor* FindFieldByName(const std::string& name);
    int32_t GetFieldNumber(const std::string& name);

    // --- Index header ---------------------------------------------------------------
    int32_t GetIndexCount();
    void SetIndexCount(int32_t count);
    bool HasNoPrimaryKey();
    const TIndexDescriptor& GetIndexDescriptor(int32_t slot);
    void SetIndexDescriptor(int32_t slot, const TIndexDescriptor& descriptor);
    void SetTextIndexDescriptor(int32_t slot, const TIndexDescriptor& descriptor);
    bool IndexExists(const std::string& name);
    void AddPrimaryIndex(const TIndexDescriptor& descriptor);
    void AddSecondaryIndex(const TIndexDescriptor& descriptor);
    void DeleteIndex(int32_t slot, bool remove);
    int32_t GetIndexRoot(int32_t slot);
    void SetIndexRoot(int32_t slot, int32_t page);
    int32_t GetIndexDataRoot(int32_t slot);
    void SetIndexDataRoot(int32_t slot, int32_t page);
    int32_t GetFreePage();
    void SetFreePage(int32_t page);
    std::array<uint8_t, TIndexFileHeader::Size> GetIndexHeader();

    // --- BLOB header (tables with BLOB fields) -----------------------------------
    int32_t GetFreeBlock();
    void SetFreeBlock(int32_t number);
    std::array<uint8_t, TBlobFileLayout::HeaderSize> GetBlobHeader();

    // --- Buffers ----------------------------------------------------------------------
    // The cached unit, pinned; false when the cache found the table changed by
    // another program (the caller starts its operation again).
    bool GetRecordBuffer(TDataCursor* cursor, int32_t number, bool readAhead, int32_t direction,
                         TRecord*& record);
    bool GetBlock(TDataCursor* cursor, int32_t number, bool readAhead, int32_t direction, TBlock*& block);
    bool GetPage(TDataCursor* cursor, int32_t pageType, int32_t number, TPage*& page);
    void ReleaseRecordBuffer(TRecord* record);
    void ReleasePage(TPage* page);
    void ReleaseBlock(TBlock* block);
    // Detached cleared buffers of the file, owned by the caller.
    std::unique_ptr<TRecord> NewRecord();
    std::unique_ptr<TPage> NewPage(int32_t pageType);
    void FreeRecord(std::unique_ptr<TRecord>& record);
    void FreePage(std::unique_ptr<TPage>& page);

    // --- Counts and sizes ---------------------------------------------------------------
    int32_t GetRecordFileCount();
    int32_t GetPageCount();
    int32_t GetBlockCount();
    int64_t GetDataFileSize() override;
    int64_t GetIndexFileSize() override;
    // 0 without BLOB fields.
    int64_t GetBlobFileSize() override;
    // The open file of a kind; nullptr for the BLOB file of a table without BLOB
    // fields.
    TEngineFile* GetTableFile(TTableFileKind kind) override;

    // --- What the files ask of their table -------------------------------------------
    bool InTransaction() override { return Transaction; }
    bool TableChanged() override { return Changed; }
    void SetTableChanged() override { Changed = true; }
    bool StrictChangeDetection() override;
    bool ForceBufferFlush() override;
    // The table's part of a journaled commit (data_directory.h).
    void JoinJournal(TCommitJournal& journal) override;
    // The open files join `journal`, whether or not in a transaction.
    void JoinJournalFiles(TCommitJournal& journal);
    void ReloadAfterPlayBack() override;
    // A cache miss: the cursor's confirmation of the table, which is its read lock.
    bool ConfirmTable(TDataCursor* cursor) override;
    // In the server, while the table holds its read lock alone and keeps
    // nothing of its own unwritten: the data file's change counter and
    // `file`'s, which that lock confirmed.
    bool SharedReadStamp(TBufferedFile& file, uint64_t& stamp) override;
    // The display name, else the name.
    std::string GetTableName() override;
    int32_t CursorReadAheadCount(TDataCursor* cursor, int32_t direction) override;
    void LogMessage(TDataCursor* cursor, const std::string& text) override;
    TReplyFieldReader& RemoteReply() override { return *this; }
    int64_t ServerEngineVersion() override;
    void SetRemotePassword(const std::string& password) override;

    bool ReadOnlyAttribute = false;  // a file carries the read-only attribute
    TRecordsBitmap LockedRecords;    // records this table holds locked
    TRecordsBitmap DeferredUnlocks;  // unlocked inside the transaction, still locked on disk
    bool TableLocked = false;
    bool TableUnlockDeferred = false;
    TRecordsBitmap Semaphores;  // semaphores held
    const std::unique_ptr<TDataFile> DataFile;
    const std::unique_ptr<TIndexFile> IndexFile;
    const std::unique_ptr<TBlobFile> BlobFile;
    bool IndexRebuilt = false;  // the index file was made anew at open
    bool Changed = false;       // files written or a header marked modified since the open

private:
    TDataEngine& Engine() const;
    [[noreturn]] void RaiseTableError(uint16_t code);
    // The name the lock file lists the table under.
    std::string LockName() const;
    bool HasBlobFile();
    // The data, index and BLOB files, for what is done to each alike.
    std::array<TBufferedFile*, 3> BufferedFiles() const {
        return {DataFile.get(), IndexFile.get(), BlobFile.get()};
    }
    // Sets bit `number` of a record bitmap, growing it to the number first.
    static void SetRecordBit(TRecordsBitmap& bitmap, int32_t number);
    // The index file made anew: empty header and definitions.
    void RebuildIndexFile();
    // Releases every lock and closes the files; an exclusive writable table
    // writes (or, discarded and temporary, drops) its caches first.
    void CloseFiles(bool discard);
    // The same without writing anything, for a table that must close whatever
    // happens.
    void CloseFilesNow() noexcept;
    // Writes the buffers, header and definitions of the index or BLOB file; true
    // when anything was written. `headerWritten` tells whether the header was.
    bool FlushFile(TBufferedFile& file, bool forceHeader, bool flushToDisk, bool trim, bool& headerWritten);
    // The data file's part of a flush: the header first when it is forced or
    // modified, the records, the header after them when only they call for it,
    // the definitions. True when the header was written.
    bool FlushDataFile(bool forceHeader, bool flushToDisk, bool trim);
    // The index file's part of a flush: the pages below the roots, then the
    // modified root pages of `roots` (pinned by the caller, unpinned here), then
    // the header and definitions. True when anything was written.
    bool FlushIndexFile(std::vector<TBuffer*>& roots, bool forceHeader, bool flushToDisk, bool trim);
    // Pins the cached root pages of the indexes that are modified and adds them
    // to `roots`.
    void PinModifiedRoots(std::vector<TBuffer*>& roots);
    // `RefreshIfChanged` with the torn-table check after a reload, whose
    // finding (8961 for counts apart, 8965 for a root the walks refuse) the
    // lock that called it raises, releasing what it took. Only under a lock that
    // keeps other programs' writers out (see the callers). `journalLooked`: the
    // caller looked for a journal under the lock it holds now, and found none
    // left to play back; a reload needs no second look.
    bool RefreshChecked(bool journalLooked = false);
    // With the read lock just taken: in the server, joins the readers that
    // share the data file's header, and lets the header read next take theirs.
    void JoinSharedReaders();
    // Looks for a commit journal a program left behind (data_directory.h) and
    // plays it back; true when the files may have changed under the caches
    // (a journal was played back, here or by another program waited for).
    // A journal in use that names this table's files past the wait raises
    // 10225.
    bool CheckJournal();
    // The names a commit journal gives the table's files (`SetFileNames` first);
    // the BLOB file's only with `blobFile`, since naming a file that is not
    // there costs a look through its folder.
    void SetJournalNames(bool blobFile = true);
    // True when the data header's record count equals the key count of every
    // index that keeps counts. Nothing is compared while no key is built yet:
    // an index file made anew at this open, indexes without fields, or no index
    // with a root at all.
    bool IndexCountsAgree();
    // The key count of index `slot` from its root page `root`; 8965 when the
    // page is no root of that index.
    int64_t RootKeyCount(int32_t slot, int32_t root);
    // The file of a table name in a folder with an extension.
    std::string FileNameIn(const std::string& folder, const std::string& name,
                           const std::string& extension) const;
    // Puts a file copy of `sourceName` at `targetName` (same medium).
    void CopyBackupFile(const std::string& sourceName, const std::string& targetName, bool inMemory);

    // The open files of a table: at most its three, held in place so that
    // opening and closing a kept table allocate nothing for the list.
    struct TOpenFiles {
        std::array<TEngineFile*, 3> Files{};
        size_t Count = 0;
        TEngineFile* const* begin() const { return Files.data(); }
        TEngineFile* const* end() const { return Files.data() + Count; }
    };
    // The open files' handles, one step under the registry's list lock.
    TOpenFiles OpenTableFiles() const;
    // Closes a kept table's files, which hold no lock, for a caller that
    // holds the list lock.
    void CloseHandlesOnly() noexcept;

    // The table is kept: its handles are idle. Read and written only under the
    // registry's list lock for disk files, which its releaser holds.
    bool Kept = false;
    bool Transaction = false;                 // the table takes part in a transaction
    bool TransByteTaken = false;              // the write lock took the slot's transaction byte
    // See `KnownLiveRecords`.
    TRecordsBitmap LiveRecords;
    TLiveRecordsStamp LiveRecordsStamp;
    void ForgetLiveRecords();
    uint16_t TornCode = 0;                    // the error the last count check found, 0 none
    bool CheckingCounts = false;              // the count check reads under a lock held already
    std::vector<std::string> JournalNames;    // the table's files as a journal names them
    std::array<std::string, 3> JournalFileNames;  // the same by file kind; empty: not guarded
    std::unique_ptr<TDataPassword> Password;  // copy of the session password that opens the table
    // What a table that may become a spare was made from (`MadeFrom`); nil
    // for any other table.
    struct TMadeDefinition;
    std::unique_ptr<TMadeDefinition> Made;
};

}  // namespace varnok4
