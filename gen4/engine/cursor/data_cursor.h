// The table cursor: the one object through which every caller works on a table.
//
// A cursor belongs to one database (`TDataDirectory`), opens one shared table
// (`TDataTable`) and keeps what is private to one user of it: its copy of the
// field descriptors, the current index with its key description, its position
// in the view (`TBTreePosition`: ordinal, leaf copy and slot, physical record
// number, BOF and EOF, the range, the filter bitmap and sorted key list), its
// filters, four record buffers, its open BLOB values and its callbacks.
//
// The view is the records in the order of the current index (or physical order:
// natural order, index 255), restricted by the range and the active filters. A
// record number is the ordinal of the current key among the keys of the range in
// index order; filters leave gaps in the numbers and never renumber; natural
// order has no record numbers (0). The record count is the filtered count when
// the cursor is filtered, else the keys of the range. Deleted record slots are
// never counted or visited, in natural order too.
//
// Frames. Every local operation runs inside a read frame (`BeginRead` /
// `EndRead`): change detection, and with the session's `StrictChangeDetection`
// the table's shared read lock, which is a flag, not a count: the first
// `EndRead` releases it. Every write also runs inside the table's write lock
// (`BeginWrite` / `EndWrite`) outside transactions. Exclusive cursors and
// read-only media take no locks and never refresh.
//
// Local and remote. A cursor of a remote session keeps only what the server
// reports, in `Remote`; its operations become requests. Local code never reads
// `Remote`, remote code never touches pages.
//
// The operations are spread over files by subject, and the files over folders
// by concern. The core, in this folder, is what every operation stands on:
//   data_cursor.cpp            creation, open and close, change detection, names
//   data_cursor_fields.cpp     field access, record headers, computed fields
//   data_cursor_record_values.cpp defaults, checks, auto-increment values,
//                              RecordIDs and hashes of a record to be written
//   data_cursor_storage.cpp    table values, storage calls, bookmarks, callbacks
//   data_cursor_navigation.cpp navigation, record numbers and counts, record blocks
//   data_cursor_keys.cpp       keys, search and ranges
//   data_cursor_indexes.cpp    index selection, key upkeep, deferred keys, bulk builds
//   data_cursor_editing.cpp    record editing
//   data_cursor_posting.cpp    record blocks the server posts for a client
//   data_cursor_locks.cpp      record, table and semaphore locks, the write
//                              frame, flushing
//   data_cursor_blobs.cpp      BLOB access
//   uncached_records.cpp       reads past the data cache
// The concerns rank above the core, which reaches them only through members
// declared here (the layer check keeps its includes from them):
//   filters/      filters and their optimisation by indexes
//     data_cursor_filters.cpp, filter.cpp, filter_direct.cpp, filter_keys.cpp,
//     filter_optimizer.cpp, data_cursor_key_ranges.cpp (whole conditions
//     answered by one key range)
//   maintenance/  table operations
//     data_cursor_create.cpp     table definition checks and table creation
//     data_cursor_alter.cpp      alter table
//     data_cursor_copy.cpp       copying and optimizing tables
//     data_cursor_index_definitions.cpp adding and dropping indexes
//     data_cursor_maintenance.cpp deleting, renaming and emptying tables,
//                                headers, backups and moves
//     data_cursor_repair.cpp     verify and repair of a closed table
//     data_cursor_upgrade.cpp    upgrade of older table versions
//     data_cursor_text_index.cpp the full-text index: parameters, word keys,
//                                text functions
//   transfer/     data_cursor_transfer.cpp (delimited text import and export),
//                 data_cursor_stream.cpp (table streams)
//   remote/       data_cursor_remote*.cpp: the remote half, each operation of a
//                 remote session as one request (data_cursor_remote.h), and the
//                 wire blocks it shares with the server (cursor_wire*.h)
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gen4/engine/btree/bulk_build.h"
#include "gen4/engine/btree/unique_key_set.h"
#include "gen4/engine/btree/btree.h"
#include "gen4/engine/btree/btree_position.h"
#include "gen4/engine/cursor/cursor_types.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/core/engine_errors.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/engine/btree/key_compare.h"
#include "platform/classes.h"
#include "gen4/support/expr_evaluator.h"
#include "gen4/support/md5.h"
#include "gen4/support/records_bitmap.h"
#include "gen4/support/safe_object.h"

namespace varnok4 {

class TBlobBuffer;
class TBlock;
class TDataTable;
class TExpressionParser;
class TExpressionVerifier;
class TExpToken;
class TFilter;
class TFilterIndexView;
struct TKeyRange;
class TIndexPages;
class TLocaleStringList;
struct TLocaleFormatSettings;
class TPage;
class TRecord;
class TStreamReader;
class TUncachedRecords;
class TWireFieldWriter;
struct TWireCursorState;
struct TTableFilesCheck;
struct TStreamHeader;
struct TStreamRecordHeader;

// Directions of a read: which way a skip searches first and the cache reads ahead.
enum TReadDirection : int32_t { rdNone = 0, rdForward = 1, rdBackward = 2 };

// The result of a fetch: 0, or the end reached (returned, never raised).
constexpr uint16_t FetchOk = 0;

// Record posting blocks (server side): the outcome in each record's header bytes.
enum TBlockRecordStatus : uint8_t { brsDone = 0, brsGone = 1, brsFailed = 2 };

// Sizes and page sizes of a definition go up to a multiple of 8.
int32_t RoundUpToGranule(int32_t size);

// One flag per index slot.
using TIndexSlotSet = std::array<bool, IndexSlotCount>;

// The most filters a cursor holds, and the most BLOB values it keeps open.
constexpr int32_t MaxCursorFilters = 64;
constexpr int32_t MaxOpenBlobs = 128;
// Table names and display names are cut to this length.
constexpr size_t MaxCursorTableName = 60;

class TDataCursor : public TSafeObject, public TDirectoryCursor, public TBTreeOwner {
public:
    // Registers the cursor with its database. A remote cursor without
    // `attachOnly` is created on the server too.
    TDataCursor(TDataDirectory& directory, bool attachOnly = false);
    // Closes the cursor and unregisters it.
    ~TDataCursor() override;
    TDataCursor(const TDataCursor&) = delete;
    TDataCursor& operator=(const TDataCursor&) = delete;

    // ======================= Creation, open and close =========================
    // 10031 while open; the bare base name, cut to 60 characters.
    void SetTableName(const std::string& name);
    const std::string& GetTableName() const { return TableName; }
    void SetDisplayName(const std::string& name);
    // `DisplayName`, else `TableName`.
    std::string GetDisplayName() override;
    // The database's display name.
    std::string GetDatabaseName() override;
    void OpenCursor(bool attachOnly = false);
    // `discardTemporary` false only for the SQL engine's close that keeps a
    // temporary table's buffers.
    void CloseCursor(bool discardTemporary = true);
    void Refresh();
    // The three file sizes; 0 while closed.
    int64_t GetTableSize();
    int64_t GetDataFileSize();
    int64_t GetIndexFileSize();
    int64_t GetBlobFileSize();
    bool IsRemote() const;
    TDataSession& GetSession() const;
    // The operations of a remote session go to the server; until the remote
    // client provides them this raises.
    [[noreturn]] void RequireRemoteCursor() const;

    // ======================= Change detection ==================================
    void BeginRead();
    void EndRead();
    // Ends `HoldsReadLock` and gives the lock back.
    void ReleaseReadHold();
    void LockReadAndRefresh();
    // The shared read lock alone; true when the headers were reloaded.
    bool ReadLockTable();
    void RefreshIfChanged();
    bool TableChanged();
    void SaveChangeCounters();
    void ForceRefresh();
    // ForceRefresh, then SetToBegin: the record the cursor stood on is not
    // looked for first.
    void RefreshToBegin();
    // Save the counters, update the view, find the current record again.
    void RunRefreshSteps();

    // ======================= Field access ======================================
    // Field numbers count from 1; -1 is RecordID, -2 RecordHash. A nil `value`
    // reads only the NULL flag; a nil value writes NULL.
    void GetField(int32_t n, const uint8_t* buffer, void* value, bool& isNull);
    void PutField(int32_t n, uint8_t* buffer, const void* value, bool computing = false,
                  bool blobEmpty = false);
    void GetPhysicalField(int32_t n, const uint8_t* buffer, void* value, bool& isNull);
    void PutPhysicalField(int32_t n, uint8_t* buffer, const void* value, bool computing = false,
                          bool blobEmpty = false);
    void GetFieldValue(const TFieldDescriptor& field, const uint8_t* buffer, void* value, bool& isNull);
    void PutFieldValue(const TFieldDescriptor& field, uint8_t* buffer, const void* value, bool computing,
                       bool blobEmpty);
    // By position; with `AlterOpen` by field number.
    TFieldDescriptor* GetFieldDescriptor(int32_t n);
    TFieldDescriptor* GetPhysicalFieldDescriptor(int32_t n);
    // Position 1..FieldCount, else 9985 with the number as message text.
    TFieldDescriptor* GetFieldDescriptorAt(int32_t n);
    // By field number, else 9985 with the number as field name.
    TFieldDescriptor* FindFieldDescriptor(int32_t number);
    TFieldDescriptor* GetPhysicalFieldDescriptorAt(int32_t n);
    TFieldDescriptor* FindPhysicalFieldDescriptorByNumber(int32_t number);
    void SetPhysicalFieldDescriptor(int32_t n, const TFieldDescriptor& descriptor);
    bool FieldExists(const std::string& name);
    // 9985 with the name as field name when there is none.
    TFieldDescriptor* FindFieldByName(const std::string& name);
    // The table descriptor behind a cursor field; nullptr when it has none.
    TFieldDescriptor* FindPhysicalFieldDescriptor(const std::string& name);
    TFieldDescriptor* FindTableFieldByName(const std::string& name);
    int32_t GetTableFieldNumber(const std::string& name);
    void LoadFieldDescriptors();

    // Record header of a record image.
    static uint8_t GetRecordStatus(const uint8_t* record);
    static void SetRecordStatus(uint8_t* record, uint8_t status);
    static int32_t GetRecordPosition(const uint8_t* record);
    static void SetRecordPosition(uint8_t* record, int32_t position);
    static int32_t GetRecordID(const uint8_t* record);
    static void SetRecordID(uint8_t* record, int32_t id);
    static TMD5Digest GetRecordHash(const uint8_t* record);
    static void SetRecordHash(uint8_t* record, const TMD5Digest& hash);
    // Zeroes `RecordSize` bytes.
    void ClearRecordBuffer(uint8_t* record) const;
    uint8_t* GetCurrentRecordData() { return CurrentRecord.data(); }

    // Computed fields of result cursors.
    void ComputeFields(uint8_t* buffer);
    // The column reader of computed fields (owner: the cursor).
    static void FetchComputedColumn(void* owner, uint8_t* recordBuffer, TExpToken* node);
    // The field that column `number` of an expression on the cursor names:
    // with a query's field map the table's own field, else the cursor's field
    // of that number; nullptr when there is none.
    const TFieldDescriptor* ExpressionField(int32_t number) const;
    // Copies `field` of `record` into the node as the expression language reads
    // it, with the node's NULL flag: a string as its text (DataSize = length +
    // 1), a BLOB whole (a memo with a terminating zero; a NULL BLOB is empty, a
    // NULL memo one zero byte), other types as stored. `blobField` and
    // `physical` name a BLOB field as OpenBlob takes it.
    void ReadFieldIntoNode(const TFieldDescriptor& field, int32_t blobField, bool physical, uint8_t* record,
                           TExpToken* node);
    // --- cursorcore: the expression trees of computed fields -------------------
    // A computed field's tree travels beside its descriptor; the owner of the
    // field list installs it for field position `n` (the cursor owns it).
    void SetComputedFieldExpression(int32_t n, TExpressionPtr tree);
    // By field position - 1; freed with the field list.
    std::vector<TExpressionPtr> ComputedFieldTrees;

    // ======================= Bookmarks =========================================
    // The key at the position (zeros when none), or the physical record number
    // in natural order: `GetBookmarkSize` bytes.
    void GetBookmark(uint8_t* bookmark);
    int32_t GetBookmarkSize() const;
    void ClearBookmark(uint8_t* bookmark) const;
    int CompareBookmarks(const uint8_t* a, const uint8_t* b) const;
    // True when `nearest`, else whether the new position's bookmark equals it.
    bool SetToBookmark(const uint8_t* bookmark, bool nearest, bool inRead = false);
    // Server side, before a positioned request.
    void RestoreClientPosition(const uint8_t* key, bool bof, bool eof);

    // ======================= Table values ======================================
    int32_t GetFieldCount() const { return FieldCount; }
    int32_t GetBlobFieldCount();
    int32_t GetRecordSize() const { return RecordSize; }
    // Record slots, free ones included.
    int32_t GetPhysicalRecordCount() override;
    int32_t GetLastRecordId();
    void SetLastRecordId(int32_t id);
    int32_t NextRecordId();
    int32_t GetLastAutoIncValue();
    void SetLastAutoIncValue(int32_t value);
    int32_t GetBlobBlockSize();
    int32_t GetBlobBlockDataSize();
    int32_t GetIndexPageSize();
    int32_t GetIndexPageDataSize();
    uint32_t GetLocaleId() const { return LocaleId; }
    uint16_t GetUserMajorVersion();
    uint16_t GetUserMinorVersion();
    std::string GetDescription();
    double GetLastUpdated();
    bool IsEncrypted();
    std::string GetTablePassword();
    int32_t GetIndexPageCount();
    int32_t GetBlobBlockCount();
    const TIndexDescriptor& GetIndexDescriptor(int32_t n);
    // Both reload the current index when it is `n`.
    void SetIndexDescriptor(int32_t n, const TIndexDescriptor& descriptor);
    void SetTextIndexDescriptor(int32_t n, const TIndexDescriptor& descriptor);
    TDataTable* GetTable() const { return Table; }

    // ======================= Storage calls =====================================
    // Index pages of the current index (or the full-text index); every read
    // answers false when another program changed the table meanwhile.
    int32_t GetFreeIndexPage();
    void SetFreeIndexPage(int32_t page);
    bool AllocIndexPage(TPage*& page);
    bool AllocTextIndexPage(TPage*& page);
    void FreeIndexPage(TPage* page);
    int32_t GetRootPage();
    void SetRootPage(int32_t page);
    int32_t GetTextIndexDataRoot();
    void SetTextIndexDataRoot(int32_t page);
    // False for an empty index (`page` nullptr) or a changed table; 8965 unless
    // the root is a root page with keys.
    bool ReadRootPage(TPage*& page, bool& changed);
    bool ReadTextIndexDataRoot(TPage*& page);
    bool ReadIndexPage(int32_t number, TPage*& page);
    bool ReadTextIndexPage(int32_t number, TPage*& page);
    void ReleasePage(TPage* page);
    std::unique_ptr<TPage> NewPageBuffer();
    void FreePageBuffer(std::unique_ptr<TPage>& page);
    // The descent path of the B-tree walks.
    int32_t GetPathSlot() const { return Position.Path.GetPathSlot(); }
    void SetPathSlot(int32_t slot) { Position.Path.SetPathSlot(slot); }
    void ClearPathSlots() { Position.Path.ClearPathSlots(); }
    int32_t GetPathPage() const { return Position.Path.GetPathPage(); }
    void SetPathPage(int32_t page) { Position.Path.SetPathPage(page); }
    void ClearPathPages() { Position.Path.ClearPathPages(); }
    bool PushPathLevel() { return Position.Path.PushPathLevel(); }
    void PopPathLevel() { Position.Path.PopPathLevel(); }
    // Records of the data file.
    std::unique_ptr<TRecord> NewRecordBuffer();
    void FreeRecordBuffer(std::unique_ptr<TRecord>& record);
    int32_t GetFreeRecord();
    void SetFreeRecord(int32_t number);
    // Takes the head of the free-record list, or the slot after the last record;
    // the slot's number is written into the image. False when the table changed.
    bool AllocRecordSlot(TRecord*& record);
    // Status 1, put at the head of the free-record list.
    void FreeRecordSlot(TRecord* record);
    // Record `n` pinned, its number stamped into a live record's image. False
    // when the table changed.
    bool ReadRecord(int32_t n, TRecord*& record, bool readAhead = false,
                    TReadDirection direction = rdNone);
    void ReleaseRecordBuffer(TRecord* record);
    // Brings the first records of `numbers` (ascending physical numbers the
    // cursor reads next, in that order) into the data cache in one read of
    // their span, when the cache has room for them
    // (`TBufferedFile::CacheListedUnits`). Answers how many of `numbers`
    // that took (each now cached); 0 when none: a remote cursor, no room, or
    // a changed table whose caches were dropped. Each record is then read on
    // its own as before.
    int32_t CacheRecords(const int32_t* numbers, int32_t count);
    // BLOB blocks.
    int32_t GetBlobReadAheadCount(int32_t proposal);
    int32_t GetFreeBlock();
    void SetFreeBlock(int32_t number);
    bool AllocBlock(TBlock*& block);
    void FreeBlock(TBlock* block);
    bool ReadBlock(int32_t number, TBlock*& block, bool readAhead = false);
    void ReleaseBlock(TBlock* block);
    int32_t BlocksForSize(int32_t size);
    int32_t NextBlobStamp();
    static int32_t GetBlobStamp(const uint8_t* fieldValue);
    static void SetBlobStamp(uint8_t* fieldValue, int32_t stamp);

    // ======================= Callbacks =========================================
    void SetSteppedProgressCallback(void* context, TSteppedProgressRoutine routine);
    void SetLogCallback(void* context, TLogMessageRoutine routine);
    void SetProgressCallback(void* context, TProgressRoutine routine);
    void SetDataLostCallback(void* context, TDataLostRoutine routine);
    void DoSteppedProgress(const std::string& step, uint16_t percent);
    void DoLogMessage(const std::string& text);
    void DoProgress(uint16_t percent);
    // Without a callback the answer is continue.
    void DoDataLost(TDataLossCause cause, const std::string& contextInfo, bool& continueOperation,
                    bool& stopAsking);
    // 100 div the session's `ProgressSteps`; 100 when that is 0.
    uint16_t GetProgressStep() const;
    void BindCallbacksToThread(void* thread) override;

    // ======================= Errors ============================================
    // Raises `code` with the cursor's display and database names.
    [[noreturn]] void RaiseError(uint16_t code);
    [[noreturn]] void RaiseError(uint16_t code, TErrorInfo info);
    // Does nothing for code 0.
    void RaiseErrorWithText(uint16_t code, const std::string& text);

    // ======================= Table definitions and creation ===================
    void CreateTable(TTableDefinition& definition);
    // Creates the table as `CreateTable` does and goes on holding it open as
    // `OpenCursor` would have opened it: nothing is closed, and nothing the
    // creation just wrote is read back from the files.
    void CreateOpenTable(TTableDefinition& definition);
    // Opens, as `CreateOpenTable` would, a spare temporary table of the
    // database made of exactly `definition` as given, under the spare's own
    // name; the definition is left as given. False, with nothing done, when
    // no spare serves: the caller names the table and creates it.
    bool OpenSpareTable(TTableDefinition& definition);
    void ValidateTableDefinition(uint32_t localeId, bool encrypted, const std::string& password,
                                 int32_t indexPageSize, int32_t blobBlockSize, int32_t lastAutoIncValue,
                                 std::span<TFieldDescriptor> fields, int32_t indexCount,
                                 std::span<TIndexDescriptor, IndexSlotCount> indexes, bool allowComputed);
    void ValidateFieldDefinitions(bool assignOffsets, std::span<TFieldDescriptor> fields,
                                  bool allowComputed);
    void ValidateIndexDefinitions(uint32_t localeId, int32_t indexPageSize,
                                  std::span<const TFieldDescriptor> fields, int32_t indexCount,
                                  std::span<TIndexDescriptor, IndexSlotCount> indexes);
    // Slot 0 receives the primary default in place.
    int32_t ChooseIndexPageSize(std::span<const TFieldDescriptor> fields, int32_t indexCount,
                                std::span<TIndexDescriptor, IndexSlotCount> indexes);
    void SetCursorFieldDescriptors(std::span<TFieldDescriptor> fields);
    void QualifyResultFields();
    // Preconditions of every table operation.
    void CommitDatabaseTransaction();
    void CheckExclusive();
    void CheckNotReadOnly();
    void CheckClosed();
    // Stores the full-text parameters and marks them changed.
    void SetTextIndexParams(const std::vector<std::string>& stopWords, const TCharSet& spaceChars,
                            const TCharSet& includeChars);

    // ======================= Full-text index (slot 31) =======================
    // The parameters load once per cursor (`GetTextIndexParams`); changes made
    // with `SetTextIndexParams` reach the index file when the cursor closes.
    // They are kept in a chain of type-4 pages whose first page is slot 31's
    // data root: one byte stream over the pages' data areas, where a 4-byte
    // length and the bytes it announces each lie whole on one page.
    void GetTextIndexParams();
    // 8965 for a damaged chain: a page of another type, a negative count or
    // length, a length beyond a page's data area, a character set of another
    // length than 32, a missing next page, or more pages than the file holds.
    void LoadTextIndexParams();
    void SaveTextIndexParams();
    const TLocaleStringList& GetTextIndexStopWords();
    const TCharSet& GetTextIndexSpaceChars();
    const TCharSet& GetTextIndexIncludeChars();
    // Word upkeep for the record image stored under `physicalRecNo`. String
    // fields give their value; a memo gives the changed BLOB buffers of its
    // field that the cursor holds (insert: the new values; delete: the values
    // as opened; update: both), so an unchanged memo keeps its words.
    void InsertRecordWords(const uint8_t* record, int32_t physicalRecNo);
    // True when any word key changed.
    bool UpdateRecordWords(const uint8_t* oldRecord, const uint8_t* newRecord, int32_t physicalRecNo);
    // Deletes only the keys the index holds.
    void DeleteRecordWords(const uint8_t* record, int32_t physicalRecNo);
    // Takes back the words an append inserted (the new memo values, not the
    // values as opened), deleting only the keys the index holds.
    void UndoInsertRecordWords(const uint8_t* record, int32_t physicalRecNo);
    // Index rebuilds: the words of a stored record, memos read from the file.
    void IndexRecordWords(const uint8_t* record, int32_t physicalRecNo);
    // False at the first word whose key is missing.
    bool CheckRecordWords(const uint8_t* record, int32_t physicalRecNo);
    bool IsTextIndexField(int32_t fieldNumber);
    // The words of `text` by the table's parameters into `words` (their
    // occurrence counts with `countOccurrences`, else their positions); with
    // `keepWildcards` a '*' joins a word.
    void SplitTextIndexWords(const std::string& tableName, const std::string& fieldName, std::string_view text,
                             TLocaleStringList& words, bool countOccurrences, bool keepWildcards);
    // The key of `word` (upper-cased here) in field `fieldNumber` for a record
    // whose RecordID is `recordId`: `TextIndexKeySize` bytes.
    void BuildTextIndexKey(int32_t fieldNumber, const std::string& word, int32_t recordId, uint8_t* key) const;
    // The number a field's keys carry: the field number, or its position in
    // the table in the work cursor of a table alteration.
    int32_t TextIndexKeyNumber(int32_t fieldNumber);
    bool TextSearch(const std::string& fieldName, const char* searchText, int32_t searchLength,
                    const char* fieldText, int32_t fieldLength);
    int32_t TextOccurs(const std::string& fieldName, const char* searchText, int32_t searchLength,
                       const char* fieldText, int32_t fieldLength);

    // ======================= Delimited text transfer ==========================
    // `fields` are the columns in order; a default descriptor (number 0, no
    // name) leaves an import column unused. Both answer the records moved;
    // the server's reply carries no count, so a remote call answers 0.
    int32_t ImportTable(const std::string& fileName, char delimiter, std::span<const TFieldDescriptor> fields,
                        const std::string& dateFormat, const std::string& timeFormat, char decimalSeparator,
                        bool readHeaders, bool progressWanted);
    int32_t ExportTable(const std::string& fileName, char delimiter, std::span<const TFieldDescriptor> fields,
                        const std::string& dateFormat, const std::string& timeFormat, char decimalSeparator,
                        bool writeHeaders, bool progressWanted);

    // ======================= Table streams (transfer/data_cursor_stream.cpp) =============
    // The records of the view (`smPlain`, `smRecords`) or the changed records of
    // the table (`smChanges`) in the table stream format. 11313 "Stream data is
    // too large" when the stream would pass 2^31 - 1 bytes.
    std::vector<uint8_t> SaveToStream(uint8_t streamMode, bool progressWanted);
    // Applies a stream to the table: appends (`smPlain`), restores records with
    // their RecordIDs and hashes (`smRecords`), or applies changes by physical
    // number (`smChanges`, whose failed records go to `RecordErrorCallback`).
    // 11312 with the stream format's texts. `recordErrorWanted` tells a server
    // to relay record errors to its client; a local load uses the callback as set.
    void LoadFromStream(std::span<const uint8_t> buffer, uint8_t streamMode, bool progressWanted,
                        bool recordErrorWanted = false);
    // 11312 "Invalid data value in stream data" when the buffer ends inside it.
    void ReadStreamRecordHeader(TStreamReader& in, int64_t version, TStreamRecordHeader& header);
    // Reads one record's values into `record` (prepared with defaults): field i
    // of the stream goes to cursor field `targets[i]`, converted when type or
    // size differ. With `store` false the values are read past. BLOB values
    // open BLOB buffers in the cursor, which the caller frees.
    void ReadStreamRecord(TStreamReader& in, const TStreamHeader& header, std::span<const int32_t> targets,
                          uint8_t* record, bool store);
    void SetRecordErrorCallback(void* context, TRecordErrorRoutine routine);

    // ======================= Navigation, record numbers and counts ============
    void SetToBegin();
    void SetToEnd();
    // 0 or 8706 (8705 for prior); the record is copied into `buffer` when given,
    // which is zeroed at an end.
    uint16_t GetNextRecord(uint8_t* buffer);
    uint16_t GetPriorRecord(uint8_t* buffer);
    // 0, 8705, 8706 or 8709; with `lock` the edit begins (record lock and change
    // check).
    uint16_t GetCurRecord(uint8_t* buffer, bool lock = false);
    // Moves n visible records (local only).
    void MoveBy(int32_t n) override;
    // `MoveBy`'s walk, without the step within the leaf copy.
    void MoveSteps(int32_t n);
    void SetToRecNo(int32_t n);
    // 8710 when the other cursor's record is not in this view.
    void SetToCursor(TDataCursor& other);
    // Both bring counts that edits without Reposition left outdated up to date.
    int32_t GetRecNo();
    int32_t GetRecordCount();
    int32_t GetPhysicalRecNo() const;
    // Live records of the table.
    int32_t GetTableRecordCount() override;
    void SetTableRecordCount(int32_t count) override;
    bool InTransaction() override;
    // Reads the record at the position into `CurrentRecord`; `direction` is the
    // read-ahead hint for the data file's cache (rdNone: this record alone).
    void ReadCurrentRecord(TReadDirection direction);
    // After a search (Find, Locate by index, SeekNearest, SetToRecNo,
    // SetToBookmark, SetToCursor): reads the record the search landed on alone
    // and settles forwards on a visible record. Only a move on from there reads
    // ahead, so a lookup reads one record while a search followed by a walk
    // still gets its read-ahead from the walk's first step.
    void ReadLandedRecord();
    // Physical record n into `CurrentRecord` (zeroed outside the slots);
    // from `image`, its stored bytes read past the cache, when given.
    void ReadPhysicalRecord(int32_t n, const uint8_t* image = nullptr);
    void SkipToVisibleRecord(TReadDirection direction);
    bool GotoFirstKey();
    bool GotoLastKey();
    // Positions on a key; true when found (`nearest`: the next visible key).
    bool GotoKey(const uint8_t* key, bool nearest);
    bool GotoKeyCounting(const uint8_t* key);
    bool GotoKeyExact(const uint8_t* key);
    void GotoOrdinal(int32_t n);
    void GotoPhysicalPosition(int32_t n);
    void UpdateRangeOrdinals();
    // Brings the counts up to date after edits without Reposition
    // (`ViewCountsOutdated`); the position stays where it is.
    void CatchUpViewCounts();
    // The same, only when the counts claim the view is empty: the short-cuts
    // for an empty view call it, so a move over a view with records (a scan
    // that deletes as it goes) pays nothing for it.
    void CatchUpIfViewEmpty() {
        if (ViewCountsOutdated && Position.GetRecordCount() == 0) CatchUpViewCounts();
    }
    // Before a walk from either end: a natural-order view is brought up to
    // date at any count, so that the walk meets the records appended since.
    void CatchUpAtViewEdge();
    void ClearPosition();
    void Reposition();
    // Finds the current record again by its key after the table changed.
    void RepositionByKey();
    void UpdateViewState();
    // Records the cache should read in one go from the asked one on.
    int32_t GetReadAheadCount(int32_t count, TReadDirection direction);
    int32_t CountSequentialVisible(int32_t count, TReadDirection direction);
    // Record blocks of the server: `records` holds `count` images of `RecordSize`
    // bytes, `bookmarks` `count` bookmarks; `filled` the entries handled.
    uint16_t ReadFirstRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks, int32_t& filled);
    uint16_t ReadNextRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks, int32_t& filled);
    uint16_t ReadPriorRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks, int32_t& filled);
    uint16_t ReadLastRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks, int32_t& filled);
    uint16_t ReadAbsoluteRecordBlock(int32_t n, int32_t count, uint8_t* records, uint8_t* bookmarks,
                                     int32_t& filled);
    uint16_t ReadBookmarkRecordBlock(int32_t offset, const uint8_t* bookmark, bool restore, int32_t count,
                                     uint8_t* records, uint8_t* bookmarks, int32_t& filled);
    void RefreshRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks);
    // `firstStepMade`: the cursor already stands on the first entry's record
    // (a refresh moved it there from a record that is gone).
    uint16_t FillRecordBlockForward(int32_t count, uint8_t* records, uint8_t* bookmarks, int32_t& filled,
                                    bool firstStepMade = false);
    uint16_t FillRecordBlockBackward(int32_t count, uint8_t* records, uint8_t* bookmarks, int32_t& filled,
                                     bool firstStepMade = false);

    // ======================= Keys, search and ranges ===========================
    // The key of the current index for a record buffer (`GetCurrentKeySize` bytes).
    void BuildKey(const uint8_t* record, uint8_t* key);
    // What building the keys of an index needs, taken while it is current, so
    // that a pass over the records builds the keys of several indexes without
    // making each current in turn. The descriptors are the table's.
    struct TKeyLayout {
        int32_t KeySize = 0;
        int32_t FieldCount = 0;
        std::array<const TFieldDescriptor*, MaxIndexKeyFields> Fields{};
        bool CaseInsensitive = false;
        bool Unique = false;
    };
    // The current index's (not natural order).
    TKeyLayout CurrentKeyLayout() const;
    // Index `slot`'s, as selecting it would give, without selecting it.
    TKeyLayout KeyLayoutOf(int32_t slot);
    void BuildKeyOf(const TKeyLayout& layout, const uint8_t* record, uint8_t* key);
    int CompareKeys(const uint8_t* a, const uint8_t* b, int32_t length) const;
    int32_t GetCurrentKeySize() const;
    // Keys of the current index compare as unsigned bytes: equal keys have
    // equal bytes.
    bool KeysCompareAsBytes() const;
    bool CurrentKeyMatches(const uint8_t* key, int32_t length);
    // `keyGiven`: `keyOrRecord` is a key, else a record buffer.
    bool Find(bool keyGiven, const uint8_t* keyOrRecord, int32_t fieldCount, bool nearest,
              int32_t partialLength, uint8_t* outRecord);
    bool Locate(int32_t fieldCount, const int16_t* fieldNumbers, const uint8_t* valueRecord,
                bool caseInsensitive, int32_t partialLength, uint8_t* outRecord);
    // A nil start or end leaves that end open.
    void SetRange(bool keysGiven, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                  int32_t endFieldCount);
    void ResetRange();
    void ClearRange();
    bool FindRecordByKey(const uint8_t* record, uint8_t* outRecord);
    bool SeekNearest(const uint8_t* record, int32_t fieldCount);
    // Length of a key prefix of `fieldCount` fields plus `partialLength`
    // characters of the next.
    int32_t KeyPrefixLength(int32_t fieldCount, int32_t partialLength) const;
    // Pads the bytes after `length` with the lowest (highest) value of each field.
    void PadLowKey(uint8_t* key, int32_t length) const;
    void PadHighKey(uint8_t* key, int32_t length) const;
    // The first index whose leading fields are the located fields; -1 when none.
    int32_t FindLocateIndex(int32_t fieldCount, const int16_t* fieldNumbers, bool caseInsensitive);
    bool IndexMatchesFields(const TIndexDescriptor& index, int32_t fieldCount, const int16_t* fieldNumbers,
                            bool caseInsensitive);
    bool LocateByIndex(int32_t indexNumber, int32_t fieldCount, const uint8_t* valueRecord,
                       int32_t partialLength, uint8_t* outRecord);
    bool LocateByFilter(int32_t fieldCount, const int16_t* fieldNumbers, const uint8_t* valueRecord,
                        bool caseInsensitive, int32_t partialLength, uint8_t* outRecord);
    // Index maintenance of the current index (the B-tree's).
    void InsertKey(const uint8_t* key, int32_t record);
    void DeleteKey(const uint8_t* key);
    void ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t record);
    bool KeyExists(const uint8_t* key);
    // A unique check whose insert follows: a missing key's path stays pinned for
    // it until `ReleaseHeldPaths` (the B-tree's `KeyExistsForInsert`).
    bool KeyExistsForInsert(const uint8_t* key);
    void ReleaseHeldPaths();
    // Appends give their keys to a bulk build per index instead of inserting
    // them, from `DeferIndexKeys` (every index empty) until
    // `BuildDeferredIndexKeys` writes each index from its keys. Unchecked, for
    // a table filled from records known to break no unique index, or whose
    // indexes take every key as given: the appends skip their unique checks,
    // and equal keys of a unique index all stay. `checked` keeps each append's
    // unique checks, against the keys taken so far (unique_key_set.h) and
    // against the trees: the record that repeats a key fails as an insert
    // into the tree fails. Such checks cover only indexes whose equal keys are
    // equal bytes. A checked deferral with `intoFilled` takes indexes that
    // hold keys already too: their keys are put into the trees in key order.
    // False (nothing deferred) when an index holds pages already (unless
    // allowed), or, checked, when a unique index collates text.
    bool DeferIndexKeys(bool checked = false, bool intoFilled = false);
    void BuildDeferredIndexKeys();
    // Writes the keys taken so far into the trees and goes on deferring: for
    // a commit the load makes part way, or once the checks' memory filled.
    void FlushDeferredIndexKeys();
    // Forgets the keys taken: for a rollback that takes their records back.
    void DropDeferredIndexKeys();
    bool DefersIndexKeys() const { return !DeferredKeys.empty(); }
    // About `records` appends are coming: each deferring build takes room for
    // their keys at once (within its memory), instead of growing its memory
    // step by step and copying the keys at each step.
    void ReserveDeferredKeys(int64_t records);
    // The appends to come give their primary keys each above the one before,
    // into an empty tree: its leaves are written as the keys come.
    void DeferredPrimaryKeysRise();
    // The table was empty, and every record it holds now was appended in the
    // order of the current index's keys: a forward walk of that index reads
    // the records one after another, and reads them ahead in windows past
    // the end of each leaf. Only a hint for the reads: the walk still takes
    // each record by the number its key holds. It lapses as soon as the
    // table's records or indexes change or the cursor takes another index.
    void MarkRecordsInKeyOrder();
    // The keys of a checked deferral have taken the memory allowed to them:
    // they go into the trees before the next append.
    bool DeferredKeysFull() const;
    // A load may defer its keys: nobody but this cursor sees the table before
    // the load ends (exclusive, or inside a transaction) and no trigger or
    // error event of the application runs on its appends.
    bool MayDeferLoadKeys();
    std::vector<std::unique_ptr<TBulkIndexBuild>> DeferredKeys;  // by index slot, while deferring
    std::vector<std::unique_ptr<TUniqueKeySet>> DeferredUnique;   // by index slot; null when unchecked
    // By index slot, for the unique checks: the greatest key its tree held at
    // the last write, empty when the tree was empty or the index is unchecked.
    // A key above it is not in the tree, which is searched for the others.
    std::vector<std::vector<uint8_t>> DeferredTreeGreatest;
    std::vector<TKeyLayout> DeferredLayouts;                       // by index slot
    // The full-text keys of appended or rebuilt records, gathered for one
    // sorted write (`NewWordBuild`, `WriteGatheredWords`) instead of inserted
    // word by word; null: each goes into the tree at once.
    std::unique_ptr<TBulkIndexBuild> WordKeys;
    int64_t DeferredUniqueBudget = 0;                              // bytes the sets may take
    // Deletes give the keys of their records to a list per index instead of
    // taking them out of the trees, from `DeferDeletedKeys` until
    // `FlushDeletedKeys` takes each list out of its tree in key order, one
    // descent per leaf. Only inside a transaction, which the flush must
    // precede at every commit and which a rollback ends with
    // `DropDeletedKeys`, and only while nothing but the deletes reads the
    // table's trees (a statement's rows listed in advance); false (nothing
    // deferred) outside a transaction or where application triggers run.
    bool DeferDeletedKeys();
    void FlushDeletedKeys();
    void DropDeletedKeys();
    bool DefersDeletedKeys() const { return DeletingKeys; }
    // Takes the key of index `n` (current) of the record `image` into its list.
    void DeferDeletedKey(int32_t n, const uint8_t* image);
    std::vector<std::vector<uint8_t>> DeletedKeys;  // by index number, while deferring
    bool DeletingKeys = false;
    [[noreturn]] void RaiseKeyViolation();

    // ======================= Index selection and definitions ===================
    // Makes index n current (255 natural order) without rebuilding the view.
    void SetIndexNumber(int32_t n);
    int32_t GetIndexNumber() const { return Position.IndexNumber; }
    // The same with the range cleared and the view rebuilt.
    void SwitchToIndex(int32_t n);
    // 10022 for an unknown name; the empty name selects the primary index.
    void SetIndexName(const std::string& name);
    const std::string& GetIndexName() const { return IndexName; }
    void LoadCurrentIndex();
    bool IsNaturalOrder() const { return Position.IsNaturalOrder(); }
    int32_t GetIndexCount();
    void SetIndexCount(int32_t n);
    bool HasNoPrimaryKey();
    bool IndexExists(const std::string& name);
    // False when a data-lost answer stopped the build: the table keeps the
    // indexes it had (remotely the server's refusal is raised instead).
    bool AddPrimaryIndex(TIndexDescriptor& descriptor, bool dropDuplicates, bool progressWanted = false,
                         bool dataLostWanted = false);
    bool AddSecondaryIndex(TIndexDescriptor& descriptor, bool dropDuplicates, bool progressWanted = false,
                           bool dataLostWanted = false);
    void DeleteIndex(const std::string& name);
    void DeleteAllIndexes();
    void RebuildPrimaryIndex();
    void DropRecordOfIndex(const uint8_t* record, int32_t builtIndex);
    // The same for a rebuild of several indexes: the slots marked in `keyless`
    // do not hold the record's key.
    void DropRecordOfIndexes(const uint8_t* record, const TIndexSlotSet& keyless);
    void DropIndex(int32_t n, bool rebuildPrimary, bool remove);
    void FreeIndexPages(int32_t root);
    void RebuildPrimaryKeys();
    void BackupIndexFile();
    void EndIndexBackup(bool keepNewIndex);
    void ResetBuffers();

    // ======================= Record editing and locking ========================
    // Zeroes the buffer and fills the default values.
    void InitRecordBuffer(uint8_t* buffer);
    void CloneCurRecord(uint8_t* buffer);
    void AppendRecord(uint8_t* buffer, bool reposition = true, bool computeHash = true,
                      bool noUniqueCheck = false, bool keepAutoInc = false, bool keepPosition = false);
    // `AppendRecord(buffer, false, true, true, true)` of a record whose key in
    // the primary index (slot 0) the caller built already, as `BuildKey`
    // builds it with that index current: a deferred key of that index is
    // taken from `primaryKey` instead of being built again. Nothing may
    // change the key fields on the way in (no triggers, no auto-increment).
    void AppendRecordWithPrimaryKey(uint8_t* buffer, const uint8_t* primaryKey);
    void ModifyRecord(uint8_t* buffer, bool unlock = true, bool reposition = true,
                      bool noUniqueCheck = false);
    void DeleteRecord(uint8_t* buffer, bool reposition = true);
    void CancelRecord();
    // n 0: the current record.
    void LockRecord(int32_t n);
    void UnlockRecord(int32_t n, bool noRequest = false);
    void LockTable();
    void UnlockTable();
    bool LockSemaphore(int32_t n);
    bool UnlockSemaphore(int32_t n);
    void BeginWrite();
    void EndWrite();
    void FlushBuffers(bool force, bool trim, bool dataChanged, bool indexChanged, bool blobChanged);
    // The flush of a modify that moved keys or words of a shared table: its
    // writes are one commit of the table (`TDataTable::FlushGuarded`).
    void FlushMovedKeys(bool blobChanged);
    void FlushOSBuffers();
    // The Lock form of `GetCurRecord` on a local cursor, inside its read frame:
    // the edit begins (the record lock under pessimistic locking, the change
    // check), then the result and the copy into `buffer` (when given) as without
    // Lock, the record not read again. A cursor that stands on no record answers
    // 8705, 8706 or 8709 and begins nothing.
    uint16_t BeginEdit(uint8_t* buffer);
    void CheckFieldConstraints(const uint8_t* record);
    // -1, 0 or 1: the field's value against a bound text.
    int CheckFieldBound(const TFieldDescriptor& field, const uint8_t* record, const std::string& bound);
    void AssignAutoIncValues(uint8_t* record, bool beforeWrite);
    void AssignRecordId(uint8_t* record, bool beforeWrite);
    TMD5Digest ComputeRecordHash(const uint8_t* record);
    // `ComputeRecordHash` of `count` (1..MD5Lanes) records at once, when the
    // hash is the MD5 of the record's bytes as they are (no BLOB fields, no
    // process hash); false, nothing computed, otherwise.
    bool ComputeRecordHashes(const uint8_t* const* records, int32_t count, TMD5Digest* hashes);
    // The record's RecordHash as a stored table keeps it (MD5): the one it
    // holds, or computed when this cursor keeps process hashes.
    TMD5Digest StoredFormRecordHash(const uint8_t* record);
    // MD5, or the process hash, of the record's bytes after the header
    // (BLOB and computed fields left out).
    TMD5Digest RecordDigest(const uint8_t* record, bool processHash);
    // `oldRecord` nullptr: the record is new (an append).
    void UpdateViewForChangedRecord(int32_t number, const uint8_t* newRecord, const uint8_t* oldRecord);
    void UpdateViewForDeletedRecord(int32_t number, const uint8_t* record);
    // Server posting blocks; outcomes go into the records' header bytes.
    void AddRecordBlock(uint8_t* record, uint8_t* bookmark, std::span<const uint8_t> valueItems,
                        std::span<const std::vector<uint8_t>> blobValues);
    void UpdateRecordBlock(uint8_t* record, uint8_t* bookmark, std::span<const uint8_t> valueItems,
                           std::span<const std::vector<uint8_t>> blobValues);
    int32_t DeleteRecordBlock(int32_t count, uint8_t* records, const uint8_t* bookmarks);

    // ======================= BLOB access =======================================
    // `physical`: field `n` of the table's own field list.
    void OpenBlob(int32_t n, uint8_t* record, uint8_t mode, bool physical, bool temporary, int32_t& size,
                  bool localOnly = false);
    int32_t GetBlob(int32_t n, const uint8_t* record, bool physical, int32_t length, uint8_t* destination,
                    int32_t offset);
    void PutBlob(int32_t n, uint8_t* record, bool physical, int32_t length, const uint8_t* source,
                 int32_t offset);
    void TruncateBlob(int32_t n, uint8_t* record, bool physical, int32_t newSize);
    int32_t GetBlobSize(int32_t n, const uint8_t* record, bool physical);
    void FreeBlob(int32_t n, uint8_t* record, bool physical, bool flag = false);
    // The remote half of opening and freeing (remote/data_cursor_remote_blobs.cpp): the
    // open sends the record and takes back the server's record, whose field
    // names the server's buffer, and the whole value.
    void RemoteOpenBlob(int32_t n, uint8_t* record, uint8_t mode, bool physical, bool temporary,
                        std::vector<uint8_t>& value);
    void RemoteFreeBlob(int32_t n, const uint8_t* record, bool physical, bool flag);
    void RemoteFreeAllBlobs(bool all);
    // CLONECURRECORD: the record with the clone's BLOB values, each in a buffer
    // of its own that names the server's.
    void RemoteCloneCurRecord(uint8_t* buffer);
    // Raises 15002 with the server's address: a reply that holds what it may not.
    [[noreturn]] void RemoteMalformedReply();
    void FreeAllBlobs(bool all, bool localOnly = false);
    // 10030 when the handle is not one of this cursor's.
    TBlobBuffer* GetBlobBuffer(int32_t handle);
    bool FindBlobBuffer(const TBlobBuffer* buffer, int32_t& position) const;
    void LoadBlob(TBlobBuffer& buffer, bool& changed);
    void SaveBlob(TBlobBuffer& buffer);
    void FreeBlobChain(TBlobBuffer& buffer);
    void FreeBlobBlocks(TBlobBuffer& buffer, int32_t block, int32_t readAhead);
    void StampModifiedBlobs(uint8_t* record, bool physical);
    bool SaveModifiedBlobs();
    void PutBlobHandles(uint8_t* record, bool physical);
    void EmptyRecordBlobs(uint8_t* record);
    void CloseUnmodifiedBlobs(uint8_t* record);
    void OpenRecordBlobsForTrigger(uint8_t* record, bool physical);
    void CloseRecordBlobs(uint8_t* record, bool physical);

    // ======================= Filters ===========================================
    TFilter* AddFilter(void* callbackData, const std::string& filterText, TExpToken* tree, bool ownsTree,
                       TFilterCallback callback, bool evaluateAfterOthers, bool costed,
                       bool caseInsensitive, bool noPartialCompare);
    // nullptr: every filter.
    void DropFilter(TFilter* filter, bool localOnly = false);
    void ActivateFilter(TFilter* filter);
    void DeactivateFilter(TFilter* filter);
    void BindFilterParameters(TFilter* filter, void* query, ColumnReader readColumn, uint32_t localeId);
    void FreeFilters();
    bool FiltersNeedRefresh() const;
    // Some filter is active.
    bool AnyFilterActive() const;
    // A callback filter's data follows its callbacks to `thread`.
    void BindFilterCallbacksToThread(void* thread);
    void UpdateFilterState();
    void EvaluateFilter(TFilter& filter);
    void EvaluateAllFilters();
    // The filter's bitmap still answers for its tree and the table as they are.
    bool FilterAnswerKept(TFilter& filter);
    // The table's record slots and change counters now.
    TTableStamp GetTableStamp();
    void CountFilteredRecords();
    // Decides whether the view keeps a sorted key list and owes it: the records
    // are read when navigation first needs the list order.
    void BuildFilteredKeyList();
    // Builds the list at once (after the table changed under a walk).
    void RebuildFilteredKeyList() override;
    // Builds an owed list now: one record read per visible record, then the
    // position's place in it.
    void EnsureFilteredKeyList() override;
    bool SearchFilterKeys(const uint8_t* key, int32_t& position) const;
    bool RecordMatchesFilters(int32_t number, const uint8_t* record);
    void UpdateRecordInFilters(int32_t number, const uint8_t* record);
    void UpdateFilteredKey(int32_t number, const uint8_t* newRecord, const uint8_t* oldRecord);
    void RemoveRecordFromFilters(int32_t number);
    void RemoveFilteredKey(const uint8_t* record);
    // Record-by-record evaluation into `bitmap` of a tree or a callback.
    void EvaluateRecordByRecord(TRecordsBitmap& bitmap, TExpToken* tree, TFilter* callbackFilter,
                                bool andMode);
    // False clears the record's bit.
    bool TestRecord(const uint8_t* record, int32_t number, TExpToken* tree, TFilter* callbackFilter);
    // The column reader of filters (owner: the cursor).
    static void ReadFilterColumn(void* owner, uint8_t* recordBuffer, TExpToken* node);
    void DropDeletedRecords(TRecordsBitmap& bitmap);
    // The records whose keys lie in the active range.
    void BuildRangeBitmap();
    // Owned filters are deleted in filters/filter.cpp, where a filter is
    // complete: the core's own files know filters by their members here alone.
    struct TFilterDeleter {
        void operator()(TFilter* filter) const;
    };
    using TFilterList = std::vector<std::unique_ptr<TFilter, TFilterDeleter>>;
    const TFilterList& GetFilters() const { return Filters; }

    // ----- Filter steps and optimisation by indexes (filters/data_cursor_filters.cpp,
    // filters/filter_optimizer.cpp, filters/filter_keys.cpp) -----
    TExpToken* ParseFilter(const std::string& text);
    void VerifyFilter(TExpToken* tree);
    // The column resolver of filters (data: the cursor).
    static bool ResolveFilterColumn(void* cursor, TExpToken* node);
    void NormalizeFilterComparisons(TExpToken* tree);
    void InsertFilter(std::unique_ptr<TFilter> filter);
    // Starts the filter's bitmap (range, earlier filters) and evaluates it into
    // it; `count`: the physical records.
    void EvaluateFilterBitmap(TFilter& filter, int32_t count);
    void ActivateAllFilters();
    void DeactivateAllFilters();
    // The level of `node`, with the estimates of it and every node below it.
    uint8_t OptimizeFilter(TExpToken* node, bool costed);
    uint8_t CombineOrLevels(uint8_t a, uint8_t b) const;
    // Makes the smallest fitting index whose first field is `fieldNumber` the
    // index the filter walks use (never the cursor's own current index).
    bool SelectIndexForField(int32_t fieldNumber, bool caseInsensitive, bool anyCase);
    int32_t EstimateComparisonCount(uint8_t code, TExpToken* column, int32_t partialLength,
                                    TExpToken* constant);
    // Makes the full-text index the index the filter walks use.
    void SelectTextIndexForFilter();
    // The fewest keys any searched word of `text` has in field `fieldNumber`
    // of the full-text index (0 when every word is a stop word).
    int32_t EstimateTextSearchCount(int32_t fieldNumber, const std::string& columnName, int32_t length,
                                    const char* text);
    // Keys of the walk index from `low` to `high`, both whole keys, inclusive.
    int32_t CountKeysInRange(const uint8_t* low, const uint8_t* high);
    int32_t CountKeysInRange(const TKeyRange& range);
    // The range of the walk index's first field for `code` against the encoded
    // key field `lowKey` (BETWEEN: from `lowKey` to `highKey`); a key whose
    // NULL byte is 0 is the NULL key.
    void BuildRangeKeys(uint8_t code, uint8_t fieldType, bool keepNulls, bool constantIsNull,
                        const uint8_t* highKey, const uint8_t* lowKey, int32_t partialLength,
                        int32_t fieldKeySize, TKeyRange& range);
    void MarkKeyRange(const uint8_t* low, const uint8_t* high, TRecordsBitmap& bitmap);
    void MarkKeyRange(const TKeyRange& range, TRecordsBitmap& bitmap);
    // The records of the keys of `range` of the walk index, in index order.
    void CollectKeyRange(const TKeyRange& range, std::vector<int32_t>& records);
    // The record of the range's first key in index order; 0 when it has none.
    int32_t FirstRecordInKeyRange(const TKeyRange& range);
    // Index `slot` becomes the index the filter walks use.
    void SelectFilterIndex(int32_t slot);
    // The one key range of the walk index (selected here) that answers `node`
    // as a filter would: =, <, <=, > or >= of an indexed column with a
    // constant, = with a prefix length, or BETWEEN; false for any other
    // condition and where no index answers it. `known`: the slot an earlier
    // call found for the same node (its constants re-bound since), taken
    // without looking through the indexes again; -1 looks.
    bool ComparisonKeyRange(TExpToken* node, TKeyRange& range, int32_t known = -1);
    // The same for an AND chain of such conditions on one index: the range
    // where all of them hold; `slot` is the index. A `slot` of 0 or more on
    // entry is the index an earlier call found for the same tree.
    bool ConditionKeyRange(TExpToken* tree, TKeyRange& range, int32_t& slot, bool slotKnown = false);
    // Whole keys of the walk index at its lowest and highest place in index order.
    void MinimalKey(uint8_t* key) const;
    void MaximalKey(uint8_t* key) const;
    // The nearest key above (below) the first `length` bytes of `key`, padded.
    void MakeKeyAbove(uint8_t* key, int32_t length, uint8_t fieldType) const;
    void MakeKeyBelow(uint8_t* key, int32_t length, uint8_t fieldType) const;
    // One step up (down) in index order at `position`, carrying leftwards.
    void IncrementKey(uint8_t* key, int32_t position, int32_t length) const;
    void DecrementKey(uint8_t* key, int32_t position, int32_t length) const;
    // The type and direction of the key field that holds byte `position`.
    uint8_t KeyByteFieldType(int32_t position) const;
    bool KeyByteDescending(int32_t position) const;
    bool IsCollationMin(uint8_t c) const;
    bool IsCollationMax(uint8_t c) const;
    uint8_t PriorCollationChar(uint8_t c) const;
    uint8_t NextCollationChar(uint8_t c) const;
    // 0-based place of `c` in the locale's collation order.
    int32_t CollationRank(uint8_t c) const;
    // The index the filter walks use; valid after `SelectIndexForField`.
    TFilterIndexView& GetFilterIndex();
    // A record image the filter tests may write BLOB handles into.
    std::vector<uint8_t> FilterRecord;
    // A scan over the set bits of a bitmap in ascending record order (filter
    // evaluation, key-list builds): while it runs, the cache reads ahead the
    // records the scan visits next rather than those the view shows.
    const TRecordsBitmap* ScanBitmap = nullptr;
    int32_t ScanRecord = 0;
    // The windows of `ReadForwardPastCache`; nil while the cache reads.
    std::unique_ptr<TUncachedRecords> ForwardWindows;
    // A run of forward reads, each of the record after the last one read: on
    // an exclusive table such a run takes its records from windows read past
    // the cache (`FollowForwardRun`) while the data file stays as it was when
    // the windows began.
    struct TForwardRun {
        int32_t Last = 0;       // the record read last
        int32_t Length = 0;     // records of the run so far
        bool Windows = false;   // `ForwardWindows` belong to the run
        // The data file as the windows began: its buffer versions, buffers
        // cached and records in the file.
        uint64_t Clock = 0;
        int32_t Buffers = 0;
        int32_t Units = 0;
    };
    TForwardRun ForwardRun;
    // Record `number` is read forward: follows the run and starts or drops
    // its windows.
    void FollowForwardRun(int32_t number);
    // Forward reads in a row before a run takes windows.
    static constexpr int32_t ForwardRunBeforeWindows = 1024;
    // What a table stood at: its records (count and generations) and the
    // change counts of its files.
    struct TRecordsMark {
        const TDataTable* Table = nullptr;
        TTableStamp Counts;
        uint64_t CountGeneration = 0;  // the data file's record generations
        uint64_t ReloadGeneration = 0;
        bool operator==(const TRecordsMark&) const = default;
    };
    TRecordsMark RecordsMark();
    // `MarkRecordsInKeyOrder`: the index whose key order the records follow,
    // and the table as it stood then.
    struct TKeyOrderMark {
        bool Valid = false;
        int32_t IndexNumber = 0;
        TRecordsMark Table;
    };
    TKeyOrderMark KeyOrder;
    // The records still lie in the order of the current index's keys.
    bool RecordsInKeyOrder();
    // The leaf copy as the last forward move left it, and what it depended
    // on: the index file (no buffer made, loaded or changed since), the
    // table's records and counts, the view and the position. While all of
    // them are as they were, the copy is still the leaf of the index, and a
    // step forward to another key of the copy is the step the walk would
    // take, made without looking the leaf up again in the cache.
    struct TLeafMark {
        bool Valid = false;
        const TDataTable* Table = nullptr;
        uint64_t IndexVersion = 0;
        int32_t IndexChanges = 0;
        int32_t Records = 0;           // physical records
        uint64_t CountGeneration = 0;  // the data file's record generations
        uint64_t ReloadGeneration = 0;
        uint64_t ViewChanges = 0;
        int32_t IndexNumber = 0;
        int32_t WorkPageNumber = 0;
        uint64_t WorkPageVersion = 0;
        int32_t WorkSlot = 0;
        int32_t Ordinal = 0;
        bool operator==(const TLeafMark&) const = default;
    };
    TLeafMark LeafMark;
    // The mark of the position as it stands; invalid where a step forward
    // has more to do than take the copy's next key (natural order, a range,
    // filters, a remote or shared table, an end of the view).
    TLeafMark MarkOfLeaf();
    // One step forward within the leaf copy, when the mark allows it; false
    // when the step is left to the walk.
    bool StepWithinLeaf();
    // Reads record `n` of the scan over `bitmap` into `FilterRecord`; false
    // when the read is refused twice.
    bool ReadScanRecord(const TRecordsBitmap& bitmap, int32_t n);
    struct TFilterIndexDeleter {
        void operator()(TFilterIndexView* view) const;
    };
    std::unique_ptr<TFilterIndexView, TFilterIndexDeleter> FilterIndex;
    // ----- end of filter steps -----

    // ======================= Table maintenance (maintenance/data_cursor_maintenance.cpp,
    // maintenance/data_cursor_copy.cpp) ==========================================
    // On a closed cursor: the table's files are deleted (an encrypted table's
    // password must be known); 11013 while the table is in use.
    void DeleteTable();
    // On a closed cursor: the table's three files take `newName` in the same
    // database, all or none (an encrypted table's password must be known);
    // 11013 while the table is in use or when the name is taken. The cursor
    // keeps its table name.
    void RenameTable(const std::string& newName);
    // On an open, exclusive, writable cursor: every record, key and BLOB goes,
    // the header counters start again and the full-text parameters stay; the
    // cursor stands before the first record.
    void EmptyTable();
    // EmptyTable for a temporary table: the files keep their length and only
    // their header counts start again, which spares a table emptied at every
    // run of a statement the file work. Any other table is emptied by
    // EmptyTable.
    void ResetTemporaryTable();
    // 512-byte copies of the open table's index and BLOB file headers; nothing
    // is copied while the cursor is closed.
    void GetIndexHeader(std::array<uint8_t, 512>& header);
    void GetBlobHeader(std::array<uint8_t, 512>& header);
    // Copies the records the open cursor shows, in its order, with their
    // RecordIDs, into table `newTableName` of `databaseName` ("" this
    // database, "Memory" the in-memory one, other text a folder), which is
    // replaced when it exists. Hidden fields stay behind and computed fields
    // become stored ones. With `copyIndexes` the indexes over copied fields
    // come along (the first of them becomes the primary index), else the new
    // table has the primary index on RecordID. `progressWanted` only travels to
    // a server.
    void CopyTable(const std::string& databaseName, const std::string& newTableName, bool copyIndexes,
                   bool progressWanted = false);
    // On a closed cursor, with exclusive use: rewrites the table in the order of
    // `indexName` ("" the primary index; 10022 for an unknown one, before any
    // file is made), keeping RecordIDs, hashes, counters, BLOBs and words, and
    // answers the records written. The old files stay under the backup
    // extensions unless `noBackup`. The cursor is closed afterwards.
    int32_t OptimizeTable(const std::string& indexName, bool noBackup, bool progressWanted = false);
    // The closed table gives way to the complete table `workName` of
    // `workDatabase`: the old files take the backup extensions, the work table
    // moves in under the table's name (a failed move puts both back), and the
    // backups go unless `keepBackup`.
    void ReplaceTableWith(TDataDirectory& workDatabase, const std::string& workName, bool keepBackup);
    // Writes the whole value of BLOB field `n` (a position) of `record` into
    // BLOB field `targetField` of `targetRecord`, in a BLOB buffer of `target`
    // that its append saves.
    void CopyBlobTo(int32_t n, uint8_t* record, TDataCursor& target, int32_t targetField, uint8_t* targetRecord);
    // A closed table's 512-byte data header and its password (empty when not
    // encrypted, or when the session holds none that opens it).
    void GetDataHeader(std::array<uint8_t, 512>& header, std::string& password);

    // Closed-table forwarders of the restructures: the table's three files take
    // the backup extensions (older backups go), or move to `directory` under
    // `newName` (across file systems too).
    void RenameToBackup();
    void MoveTableTo(TDataDirectory& directory, const std::string& newName);
    // The header values of a definition, with `lastAutoIncValue` as counter.
    void SetHeaderInfo(const TTableDefinition& definition, int32_t lastAutoIncValue);

    // ======================= Verify and repair (maintenance/data_cursor_repair.cpp) =
    // Checks a closed table record by record and index by index, one log line
    // per finding; unless `verify`, mends what it finds (RecordIDs, hashes, BLOB
    // references and chains, counters, the record count, the full-text
    // parameters, and the indexes, rebuilt when they do not match or when
    // `forceIndexRebuild`). With `adoptBlobStamps` a block whose BLOB stamp
    // differs from its record's takes the record's. True only when nothing was
    // found: a repair that mended something answers false. A verify writes
    // nothing. The table must be exclusive and, to repair, writable; the
    // callbacks set before the call are set again after it. The two wanted
    // flags travel only to a server, which relays the callbacks.
    bool RepairTable(bool verify, bool adoptBlobStamps, bool forceIndexRebuild, bool progressWanted = false,
                     bool logWanted = false);
    // The header checks of the three files on the cursor open for repair; the
    // BLOB flag is true for a table without BLOB fields.
    TTableFilesCheck VerifyTableFiles(bool verify);
    // Walks the chain of a live record's BLOB value from `firstBlock` with the
    // checks a read makes (and, given the BLOB `field`, inflates a compressed
    // value as a read does); false on any finding, each logged. Repairing, a
    // broken chain is cut at the fault (the value keeps the bytes its blocks
    // hold up to there). `firstBlock` becomes 0 for a value that cannot be
    // kept; the caller writes it back when repairing.
    bool VerifyBlobChain(bool verify, int32_t& firstBlock, bool adoptBlobStamps, int32_t recordId,
                         int32_t physicalRecNo, int32_t blobStamp, const TFieldDescriptor* field = nullptr);

    // ======================= Upgrade (maintenance/data_cursor_upgrade.cpp) =====
    // Converts the closed table of an older table version (1.00 to 3.00) into
    // the current one: the three files are converted into temporary files,
    // then the old ones take the upgrade extensions and the new ones the table
    // names (put back when that fails), and a repair rebuilds every index. A
    // table already at the current or a later version is logged and left
    // alone. Log lines and stepped progress go to the callbacks (the two
    // wanted flags travel only to a server), which are cleared at the end.
    void UpgradeTable(bool logWanted, bool progressWanted);
    // A default, minimum or maximum text of an old table in its locale's form
    // (`settings`), as the current canonical text of `fieldType`; texts that do
    // not read as such a value stay as they are. Cut to 100 characters.
    static std::string UpgradeDefaultText(const std::string& text, uint8_t fieldType,
                                          const TLocaleFormatSettings& settings);

    // ======================= Alter table (maintenance/data_cursor_alter.cpp) ===
    // Gives the closed table a new definition, the cheapest of three ways: a
    // rewrite through a work table, an in-place rebuild of the changed indexes,
    // or the descriptors and header alone. `definition` is read as by
    // `CreateTable` (its `Overwrite` unused); a `LastAutoIncValue` of -1, no
    // stop-word list and empty character sets keep the table's. New fields take
    // the values of the old fields with their numbers. Losses are put to the
    // data-lost callback; an answer to stop leaves the table as it was.
    void AlterTable(TTableDefinition& definition, bool noBackup, bool progressWanted = false,
                    bool dataLostWanted = false);
    bool FieldDefinitionChanged(const TFieldDescriptor& oldField, const TFieldDescriptor& newField) const;
    // 9985 with the number as field name for an index field `newFields` lacks.
    bool IndexDefinitionChanged(const TIndexDescriptor& oldIndex, const TIndexDescriptor& newIndex,
                                std::span<const TFieldDescriptor> newFields);
    // On the open work table: index field lists and field numbers become positions.
    void RenumberDefinitions();

    // ======================= State =============================================
    TDataDirectory& Directory;
    TDataTable* Table = nullptr;
    std::string TableName;
    std::string DisplayName;
    int32_t DataChangeCount = 0;
    int32_t IndexChangeCount = 0;
    int32_t BlobChangeCount = 0;
    bool Active = false;
    // Open options and flags set by the SQL engine and table operations.
    bool Exclusive = false;
    bool ReadOnly = false;
    bool ReadOnlyAttribute = false;
    bool LiveResult = false;
    bool QuerySource = false;
    bool Temporary = false;
    // RecordHash is a cheap hash valid within this process only (a canned
    // result's temporary table): records that leave the cursor for a stored
    // table or a stream take their MD5 instead.
    bool ProcessRecordHash = false;
    bool Uncounted = false;
    bool RepairOpen = false;
    bool AlterOpen = false;
    bool KeepRecordIds = false;
    bool NoTriggers = false;
    bool SuppressRefresh = false;
    // Set by the SQL engine while a SELECT reads one row by its key: the read
    // lock the statement's refresh took stays held through the frames that
    // follow (EndRead keeps it) until `ReleaseReadHold`, so that the row's
    // read confirms nothing again. Closing the cursor ends it.
    bool HoldsReadLock = false;
    // Set by the SQL engine while a SELECT reads an exclusive table into a
    // canned result: nothing changes the table during the read, so a record
    // the view's bitmap holds passes without its filters being tested again
    // (repeatable filters only; a callback is always asked).
    bool SkipFilterRetest = false;
    // Set by the SQL engine for the driver table of such a read, over the
    // `visits` records it is to step through: forward steps take their records
    // from windows read past the cache (uncached_records.h) when the pass is
    // larger than a quarter of the cache. 0 ends it; closing the cursor too.
    void ReadForwardPastCache(int32_t visits);
    bool ReadsForwardPastCache() const { return ForwardWindows != nullptr; }
    // The fields are a live query result's field map, numbered by result
    // position; the columns of expressions on the cursor (its filters and
    // calculated fields) name the table's own fields by their numbers.
    bool QueryFieldMap = false;
    // Server side: the server cursor stands where its client believes it stands.
    bool InSync = true;
    // The four record buffers, `RecordSize` bytes each while open. The edit,
    // new and hash images are made, zeroed, at their first use: a cursor that
    // only reads (a statement's source) never needs them. Reach them through
    // `EditImage`, `NewImage` and `HashImage`.
    std::vector<uint8_t> CurrentRecord;
    std::vector<uint8_t> EditRecord;
    std::vector<uint8_t> NewRecord;
    std::vector<uint8_t> HashRecord;
    uint8_t* EditImage() { return ImageOf(EditRecord); }
    uint8_t* NewImage() { return ImageOf(NewRecord); }
    uint8_t* HashImage() { return ImageOf(HashRecord); }
    // `image` at least `RecordSize` bytes long, what it gains zeroed.
    uint8_t* ImageOf(std::vector<uint8_t>& image);
    TDataCursorCallbacks Callbacks;
    // Position, range and filter state the B-tree walks move.
    TBTreePosition Position;
    // Where the last `Reposition` left the cursor against the record it stood
    // on: 0 on it (or it stood on none, or at an end), 1 on a later record of
    // the view, -1 on an earlier one (the record was gone or no longer visible).
    int8_t RepositionShift = 0;
    // Where the last SetToBegin left the cursor, and what that place depended
    // on: the table's files (no buffer made, loaded or changed since, no
    // count or header change), the view (`TBTreePosition::ViewChanges`) and
    // the position and current record themselves. While all of them are as
    // they were, going to the beginning again finds the same place: a result
    // positioned by its statement and then by its reader is placed once.
    struct TBeginMark {
        bool Valid = false;
        const TDataTable* Table = nullptr;
        uint64_t DataVersion = 0;
        uint64_t IndexVersion = 0;
        uint64_t BlobVersion = 0;
        TTableStamp Counts;
        uint64_t CountGeneration = 0;   // the data file's record generations
        uint64_t ReloadGeneration = 0;
        uint64_t ViewChanges = 0;
        int32_t IndexNumber = 0;
        int32_t Ordinal = 0;
        int32_t WorkPageNumber = 0;
        uint64_t WorkPageVersion = 0;
        int32_t WorkSlot = 0;
        int32_t PhysicalRecNo = 0;
        int32_t FilteredCount = 0;
        int32_t KeyListPosition = 0;
        size_t KeyListSize = 0;
        int32_t RangeFirstOrdinal = 0;
        int32_t RangeLastOrdinal = 0;
        bool Bof = false;
        bool Eof = false;
        bool RangeActive = false;
        bool Filtered = false;
        // Before the first record on its own place (BeginAtFirst's answer):
        // a fetch forward needs no walk to the first key.
        bool FirstInPlace = false;
        std::vector<uint8_t> Current;
    };
    TBeginMark BeginMark;
    void MarkAtBegin();
    bool StillAtBegin();
    // An append, modify or delete without Reposition left the range ordinals
    // (and a filtered view's count) as they were: bulk edits keep the upkeep
    // of the view away from every row, and the counts are taken again where
    // they are read (`CatchUpViewCounts`).
    bool ViewCountsOutdated = false;
    // Description of the current index (key size, unique and no-key-counts flags
    // are in `Position`).
    std::string IndexName;
    int32_t KeyFieldCount = 0;
    std::array<int16_t, MaxIndexKeyFields> KeyFields{};
    uint8_t KeyCompression = 0;
    bool IndexDescending = false;
    bool IndexCaseInsensitive = false;
    std::array<const TFieldDescriptor*, MaxIndexKeyFields> KeyFieldDescriptors{};
    std::array<bool, MaxIndexKeyFields> KeyFieldDescending{};
    // The comparator of the current index: its slot's in `KeyComparators`, or
    // `PlainKeyComparator` when no index is current.
    const TKeyComparator* KeyComparator = &PlainKeyComparator;
    TKeyComparator PlainKeyComparator;
    // Each index slot's comparator, kept while the slot's key layout stays the
    // same: key maintenance switches indexes for every record written.
    std::array<TKeyComparator, IndexSlotCount> KeyComparators;
    // Filters.
    std::unique_ptr<TExpressionParser> FilterParser;
    std::unique_ptr<TExpressionVerifier> FilterVerifier;
    TFilterList Filters;
    TRecordsBitmap RangeBitmap;
    double FilterTime = 0;
    // Open BLOB values.
    std::vector<std::unique_ptr<TBlobBuffer>> BlobBuffers;
    int32_t BlobReadAhead = 0;  // blocks the BLOB read in progress still needs
    // The cursor's fields, positions 1..FieldCount at indexes 0..FieldCount-1.
    std::vector<TFieldDescriptor> FieldDescriptors;
    uint32_t LocaleId = 0;
    const uint8_t* SortOrder = nullptr;  // the locale's 256 characters in collation order
    int32_t FieldCount = 0;
    int32_t RecordSize = 0;
    bool HasConstraints = false;
    bool HasDefaults = false;
    bool HasComputedFields = false;
    bool HasAutoInc = false;
    bool ComputingFields = false;
    // Full-text parameters.
    std::unique_ptr<TLocaleStringList> TextIndexStopWords;
    TCharSet TextIndexSpaceChars;
    TCharSet TextIndexIncludeChars;
    bool TextIndexParamsLoaded = false;
    bool TextIndexParamsChanged = false;
    // Sorted RecordIDs met during verify and repair.
    std::vector<int32_t> RepairList;
    // Made by the components' trigger and error bridges on first use; freed on close.
    std::unique_ptr<platform::TObject> TriggerRecord;
    // Failed records of a change-set stream load ask it what to do (the server
    // installs one that asks its client).
    THook<TRecordErrorRoutine> RecordErrorCallback;
    // The remote half.
    TRemoteCursorState Remote;
    // A statement's remote result after an execution: its BLOB buffers,
    // filters and read-ahead go, and its position is the state replied. A
    // `canned` result (not live, not shared) of an exclusive cursor that the
    // state shows at its beginning keeps the mark `Remote.AtExecutedBegin`.
    void ResetRemoteResult(const TWireCursorState& state, bool canned);
    TKeyBuffer CurrentKey{};  // remote: the key of the current record as the client knows it

private:
    // The read-only rules and the layout of the table just opened: locale, field
    // count, record size, field descriptors and the record buffers.
    void TakeOpenedTable();
    // The cursor takes `table`, which its database has just opened or made
    // for it, and positions itself on it (the second half of `OpenCursor`).
    void AttachTable(TDataTable* table, bool attachOnly);
    // `CreateTable` up to the point where the new table is open and held.
    void MakeTable(TTableDefinition& definition);
    // What the database makes the files of `definition` from (the given
    // parts left empty).
    static TTableFilesDefinition FilesDefinition(TTableDefinition& definition);
    // The rest of `MakeTable` once `Table` is set: the cursor holds it and a
    // full-text index keeps its parameters.
    void FinishMadeTable(TTableDefinition& definition);
    // The rest of `CreateOpenTable` once the table is made: held and opened
    // as `OpenCursor` would have.
    void HoldMadeTable();
    // EmptyTable's steps; `keepLength` empties the files by their header counts.
    void EmptyOpenTable(bool keepLength);
    // The key of an index laid out by the arguments, as `BuildKey` makes it.
    void EncodeIndexKey(const TFieldDescriptor* const* fields, int32_t fieldCount, int32_t indexKeySize,
                        bool caseInsensitive, bool unique, const uint8_t* record, uint8_t* key);
    // --- The remote half (remote/data_cursor_remote*.cpp) ----------------------------------
    friend class TCursorRequest;
    // CREATECURSOR on the database's server handle; FREECURSOR, never failing.
    void RemoteCreate();
    void RemoteFree() noexcept;
    // The rest of an open once the table is taken: OPENCURSOR (or the reply in
    // hand with `attachOnly`), the headers, the state and the server's index.
    void RemoteOpen(bool attachOnly);
    // CLOSECURSOR, never failing: a close always closes.
    void RemoteClose() noexcept;
    void RemoteRefresh();
    int64_t RemoteTableSize();
    // Copies a reported state into the position, the key and the table's counters.
    void ApplyRemoteState(const TWireCursorState& state);
    // A request whose reply is the cursor state alone.
    void RemotePositionRequest(uint16_t code, bool withPosition);
    // SETTOBEGIN, or the state the execution replied while its mark holds.
    void RemoteSetToBegin();
    // The next or prior record: from the read-ahead of the last such request, or
    // a request for `RemoteReadCount` records.
    uint16_t RemoteFetch(uint16_t code, uint8_t* buffer);
    uint16_t RemoteGetCurRecord(uint8_t* buffer, bool lock);
    void RemoteSetToRecNo(int32_t n);
    void RemoteSetToCursor(TDataCursor& other);
    bool RemoteSetToBookmark(const uint8_t* bookmark, bool nearest, bool inRead);
    void RemoteSwitchToIndex(int32_t n);
    // Search and ranges with keys the client built (remote/data_cursor_remote_records.cpp).
    bool RemoteFind(const uint8_t* key, int32_t fieldCount, bool nearest, int32_t partialLength, uint8_t* outRecord);
    bool RemoteLocate(int32_t fieldCount, const int16_t* fieldNumbers, const uint8_t* valueRecord,
                      bool caseInsensitive, int32_t partialLength, uint8_t* outRecord);
    void RemoteSetRange(const uint8_t* startKey, int32_t startFieldCount, const uint8_t* endKey,
                        int32_t endFieldCount);
    // The modified BLOB values that an append or modify stores with the record.
    void WriteModifiedBlobs(TWireFieldWriter& request);
    // After the server stored a record: the values sent with it are saved, so
    // the next record sent does not carry them again.
    void MarkSentBlobsSaved();
    void RemoteAppend(uint8_t* buffer, bool reposition);
    void RemoteModify(uint8_t* buffer, bool unlock, bool reposition);
    void RemoteDelete(uint8_t* buffer, bool reposition);
    void RemoteCancel();
    void RemoteLockTable();
    void RemoteUnlockTable();
    void RemoteUnlockRecord(int32_t n);
    // LOCKSEMAPHORE or UNLOCKSEMAPHORE: the server's success.
    bool RemoteSemaphore(uint16_t code, int32_t n);
    void RemoteFlush(bool force, bool trim, bool dataChanged, bool indexChanged, bool blobChanged);
    // `FlushBuffers`, and with `guarded` `FlushMovedKeys`.
    void FlushChanges(bool force, bool trim, bool dataChanged, bool indexChanged, bool blobChanged, bool guarded);
    void RemoteFlushOs();
    void RemoteGetDataHeader(std::span<uint8_t> header, std::string& password);
    // Table operations on a closed table through the server
    // (remote/data_cursor_remote_tables.cpp).
    void RemoteCreateTable(const TTableDefinition& definition);
    void RemoteAlterTable(const TTableDefinition& definition, bool noBackup, bool progressWanted,
                          bool dataLostWanted);
    bool RemoteRepairTable(bool verify, bool adoptBlobStamps, bool forceIndexRebuild, bool progressWanted,
                           bool logWanted);
    void RemoteUpgradeTable(bool logWanted, bool progressWanted);
    void RemoteDeleteTable();
    void RemoteRenameTable(const std::string& newName);
    void RemoteOptimizeTable(const std::string& indexName, bool noBackup, bool progressWanted);
    // The table's full-text parameters as the server reads them.
    void RemoteLoadTextIndexParams();

    // Empty, copy, import and export, streams and index changes through the
    // server (remote/data_cursor_remote_transfer.cpp). The server runs the operation
    // on its cursor; the reply's state, and for index changes the same
    // descriptor change on the client's table, bring this cursor in step.
    void RemoteEmptyTable();
    void RemoteCopyTable(const std::string& databaseName, const std::string& newTableName, bool copyIndexes,
                         bool progressWanted);
    // IMPORTTABLE or EXPORTTABLE; the reply carries no count.
    void RemoteTextTransfer(uint16_t code, const std::string& fileName, char delimiter,
                            std::span<const TFieldDescriptor> fields, const std::string& dateFormat,
                            const std::string& timeFormat, char decimalSeparator, bool headers, bool progressWanted);
    std::vector<uint8_t> RemoteSaveToStream(uint8_t streamMode, bool progressWanted);
    void RemoteLoadFromStream(std::span<const uint8_t> buffer, uint8_t streamMode, bool progressWanted,
                              bool recordErrorWanted);
    void RemoteAddIndex(TIndexDescriptor& descriptor, bool primary, bool progressWanted, bool dataLostWanted);
    void RemoteDeleteIndex(const std::string& name, int32_t slot);
    void RemoteDeleteAllIndexes();

    // Filters evaluated by the server (remote/data_cursor_remote_filters.cpp).
    // Adds the filter on the server: its `RemoteHandle` and, for an
    // expression filter, the level the server answers.
    void RemoteAddFilter(TFilter& filter, bool ownsTree, bool costed);
    // ACTIVATEFILTER, DEACTIVATEFILTER or DROPFILTER of one filter (nullptr:
    // every filter); an activation takes the server's `FilterTime`.
    void RemoteFilterRequest(uint16_t code, const TFilter* filter);

    // Reads the visible records into the owed key list and places the
    // position in it (the list's builder).
    void FillFilteredKeyList();
    // The B-tree of the current index over the open table (local cursors).
    std::unique_ptr<TIndexPages> Pages;
    std::unique_ptr<TBTree> Tree;

public:
    TBTree& GetTree();
    TIndexPages& GetPages();
};

// The cursor services the shared tables ask for (read-ahead counts, verify log
// lines); installed by the first cursor.
void InstallCursorServices();

// The memory the bulk builds that run side by side sort in together: sixteen
// times the table's index cache budget, at least 1 MiB, at most the larger of
// the budget and 16 MiB. Sorting is working memory held only while a build
// runs, not a cache: sorting within the cache budget alone cuts the keys of a
// small budget into many short runs that the merge must read back.
int64_t BulkSortBytes();
// A bulk build (bulk_build.h) of the cursor's current index, which holds no
// key yet: it sorts within `memoryBytes` and puts its runs in the session's
// private folder.
std::unique_ptr<TBulkIndexBuild> NewBulkBuildWithin(TDataCursor& cursor, int64_t memoryBytes);
// The same within one of `shares` equal parts of `BulkSortBytes`.
std::unique_ptr<TBulkIndexBuild> NewBulkBuild(TDataCursor& cursor, int32_t shares = 1);
// A bulk build of the full-text index; null when the table indexes no words.
std::unique_ptr<TBulkIndexBuild> NewWordBuild(TDataCursor& cursor, int32_t shares = 1);
// Writes the word keys the cursor gathered (`WordKeys`, which it no longer
// holds then): an empty word index from them sorted, a filled one by inserts
// in key order. The current index stays; nothing happens without them.
void WriteGatheredWords(TDataCursor& cursor);

}  // namespace varnok4
