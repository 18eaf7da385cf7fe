// The table cursor of generation 3: one user's view of one table of a database.
//
// A `TDataCursor` belongs to one database (`TDataDirectory`), registered there
// from creation to destruction, and while open uses the directory's shared
// `TDataTable` of its table. It keeps what is private to that user: the open
// options, its copy of the table's field descriptors (`TFieldValues`, with
// calculated fields), the current index and the path of the last descent
// (`TIndexPosition`), the position and the range, three record bitmaps taken from
// the process's pool (visible, range and live records), its record and page work
// buffers, the full-text parameters and its hooks.
//
// Order. On index 0..30 the cursor is in key order; on 255, or on 0 of a table
// without a primary index, in record order, where visibility is the record's bit
// in `VisibleBitmap` (always built: `Filtered` is set) and the record number is
// the rank among the visible records. Active filters (filters/filter.h) add
// their bitmaps to the range and the live records.
//
// Change detection. Every local read operation starts with `BeginRead`: the
// cursor compares the table's three change counters with the ones it saw last
// and, when they moved, rebuilds its range and bitmaps and re-positions on its
// bookmark; with the session's `StrictChangeDetection` it takes the table's read
// lock first (released by `EndRead`). A cache miss of the table's files asks the
// reading cursor the same through `SetCursorReadHooks`. An exclusive cursor
// (without `SharedExclusive`) and a table on read-only media never see a change.
// The cursor gives its read lock back before it takes the write lock: its own
// reader slot lies inside the writer's ranges.
//
// The operations are spread over files by subject:
//   data_cursor.cpp            create, destroy, open, close, clone, refresh,
//                              options, hooks, field list, calculated fields,
//                              change detection, read and write frames
//   data_cursor_storage.cpp    the thin access layer over the table's files,
//                              the B-tree path and the key routines of the index
//   filters/data_cursor_bitmaps.cpp
//                              the visible, range and live bitmaps and their
//                              upkeep per record
//   data_cursor_blobs.cpp      BLOB values: the six operations, the handle
//                              table and the record-level steps (blob_buffer.h)
//   data_cursor_text_words.cpp the word primitives of the full-text index
//   filters/data_cursor_filters.cpp, filters/filter.cpp, filters/filter_optimizer.cpp
//                              the filter list, filters into bitmaps, conditions
//                              answered from index keys
//   maintenance/               the full-text index and its parameters, and the
//                              restructure
//   data_cursor_navigation.cpp index selection, positioning, ranges, record
//                              numbers and counts, bookmarks
//   data_cursor_records.cpp    record access and editing, record locks, flushes
//   data_cursor_indexes.cpp    rebuilding the deleted-records index, dropping indexes
//   remote/data_cursor_remote.cpp
//                              the remote half: open, close, clone, refresh, the
//                              request steps, the block buffer and server callbacks
//
// Invariants: `Table` is set exactly while `IsOpen`; the three bitmaps are owned
// from creation to destruction and given back to the pool; every key buffer
// holds the largest key with its record ID (`TKeyBuffer`); in key order with a
// position `Ordinal` lies in `RangeFirst`..`RangeLast`; in record order the
// current record's bit is set in `VisibleBitmap`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gen3/engine/btree/index_position.h"
#include "gen3/engine/cursor/blob_buffer.h"
#include "gen3/engine/cursor/field_values.h"
#include "gen3/engine/cursor/table_definition.h"
#include "gen3/engine/tables/data_directory.h"
#include "gen3/support/collation.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/expr_evaluate.h"
#include "gen3/support/records_bitmap.h"
#include "gen4/support/text_utils.h"

namespace varnok3 {

class TBlock;
class TDataTable;
class TFilter;
class TPage;
class TRecord;

// Causes the data-lost hook is called with.
enum TDataLostCause : uint8_t {
    dlOtherError = 0,      // any other error while writing a record
    dlKeyViolation = 1,    // context: the index name
    dlCheckFailed = 2,     // required, minimum or maximum; context: the field name
    dlFieldDropped = 3,    // context: the field name
    dlConversionFailed = 4 // a value or BLOB could not be carried over; context: the field name
};

// ---- Restructure ------------------------------------------------------------------
// The new definition of a restructured table: the members of a new table's
// (`Overwrite` is not read; no stop words, or an empty set, keeps the table's
// full-text parameter), then the restructure's own.
struct TAlterTableParams : TCreateTableParams {
    int32_t LastAutoIncValue = -1;  // -1 keeps the table's last RecordID; below -1: 9492
    bool DeleteBackups = false;     // the old table's files (or the index backup) go at the end
    bool NotifyProgress = false;    // the caller has the hooks; only sent to a server
    bool NotifyDataLost = false;
};
struct TRestructureText;
struct TDataLostQuestions;

// A working position in the current index while a step or seek is under way:
// the leaf page (pinned in the index file's cache), the entry and its ordinal.
struct TKeySpot {
    TPage* Page = nullptr;
    int32_t Slot = 0;
    int32_t Ordinal = 0;
};

class TDataCursor : public TExpressionCursor, public TDirectoryCursor {
public:
    // Hooks; each receives the cursor first. The password hook answers "try again".
    using TPasswordHook = std::function<bool(TDataCursor& cursor)>;
    using TProgressHook = std::function<void(TDataCursor& cursor, uint16_t percent)>;
    using TDataLostHook = std::function<void(TDataCursor& cursor, uint8_t cause, const std::string& context,
                                             bool& continueOperation, bool& stopAsking)>;

    // A closed cursor registered with the directory (`attachOnly` matters only
    // to remote sessions). The three bitmaps come from the process's pool.
    explicit TDataCursor(TDataDirectory& directory, bool attachOnly = false);
    // Closes the cursor (allowing a discard), gives the bitmaps back and
    // unregisters from the directory.
    ~TDataCursor() override;
    TDataCursor(const TDataCursor&) = delete;
    TDataCursor& operator=(const TDataCursor&) = delete;

    // ---- Life cycle (data_cursor.cpp) ---------------------------------------------
    // Nothing when open. Opens the table of `TableName`; a failure leaves the
    // cursor closed and the table released.
    void OpenCursor(bool attach = false);
    // Nothing when closed. Options are kept; hooks are cleared.
    void CloseCursor(bool allowDiscard = true);
    // A new open cursor on the same table, index, range and record.
    std::unique_ptr<TDataCursor> CloneCursor();
    // Re-reads the table and re-positions on the current record.
    void Refresh();
    // TDirectoryCursor: the directory goes away; the cursor closes and forgets it.
    void DirectoryClosing() override;

    // ---- Options (changed only while closed: 10031) --------------------------------
    // Stores the file-name part of the name without a ".DAT" extension.
    void SetTableName(std::string_view name);
    void SetExclusive(bool value);
    void SetSharedExclusive(bool value);
    void SetReadOnly(bool value);
    void SetInMemory(bool value);
    void SetSourceCursor(bool value);
    // `DiscardOnClose`.
    void SetOpenOption(bool value);
    void SetQueryResult(bool value) { QueryResult = value; }
    void SetRestructureTarget(bool value);
    // Stored only when the table has an auto-increment field.
    void SetSuppressAutoInc(bool value);

    TDataDirectory* GetDirectory() const { return Directory; }
    TDataTable* GetTable() const { return Table; }
    const std::string& GetTableName() const { return TableName; }
    bool GetIsOpen() const { return IsOpen; }
    bool IsExclusive() const { return Exclusive; }
    bool IsSharedExclusive() const { return SharedExclusive; }
    bool IsReadOnly() const { return ReadOnly; }
    bool IsReadOnlyMedia() const { return ReadOnlyMedia; }
    bool IsInMemory() const { return InMemory; }
    bool IsQueryResult() const { return QueryResult; }
    bool IsSourceCursor() const { return SourceCursor; }
    bool GetDiscardOnClose() const { return DiscardOnClose; }
    bool IsRestructureTarget() const { return RestructureTarget; }
    bool GetSuppressAutoInc() const { return SuppressAutoInc; }
    bool IsRemote() const;

    // ---- Checks and errors -----------------------------------------------------------
    void CheckClosed() const;      // 10031
    void CheckExclusive() const;   // 10253
    void CheckNotReadOnly() const; // 11013
    // The directory's display name.
    std::string GetDatabaseName() const;
    // The table and database names (and the field or index) for an error.
    TErrorInfo ErrorContext(const std::string& field = {}, const std::string& index = {}) const;
    [[noreturn]] void RaiseError(uint16_t code, const std::string& field = {}, const std::string& index = {}) const;

    // ---- Hooks ------------------------------------------------------------------------
    void SetPasswordHook(TPasswordHook hook) { PasswordHook = std::move(hook); }
    void SetRestructureProgressCallback(TProgressHook hook) { RestructureProgressHook = std::move(hook); }
    void SetDataLostCallback(TDataLostHook hook) { DataLostHook = std::move(hook); }
    // False when no hook is set.
    bool DoPassword();
    void DoRestructureProgress(uint16_t percent);
    void DoDataLost(uint8_t cause, const std::string& context, bool& continueOperation, bool& stopAsking);

    // ---- Remote requests (remote/data_cursor_remote.cpp) -------------------------------
    // A remote cursor sends each operation as one request through its session:
    // EnsureConnected, SetRequestCode, BeginRequest, `ServerHandle` first, the
    // request's fields, FinishRequest, SendAndWait, CheckReplyError, the reply.
    // Replies may be server callbacks first; `WaitForReply` answers them.
    void EnsureConnected();
    void SetRequestCode(uint16_t code);
    void BeginRequest();
    void WriteRequestField(const void* data, int32_t length);
    void FinishRequest();
    // Sends the request; one that moves or re-reads the cursor is kept as
    // `LastRequestHeader`.
    void SendRequest();
    // Sends and waits, reconnecting once after a lost connection (a request that
    // writes, or one whose callbacks were answered, is not sent again: 11276).
    void SendAndWait();
    // Receives replies until one that is not a server callback, answering the
    // callbacks that ask for it; the reply's code.
    uint16_t WaitForReply();
    uint16_t GetReplyCode() const;
    void CheckReplyError();
    int32_t ReadReplyField(void* buffer, int32_t capacity);
    // The record-block reply, copied into the block buffer and read from it.
    void ReadRecordBlockReply();
    int32_t ReadBlockField(void* buffer, int32_t capacity);
    int32_t SkipBlockField();
    int32_t GetBlockBytesLeft() const { return BlockLength - BlockPos; }
    // The server cursor's position, count, the table's counters, key and ends,
    // from the reply or from the block buffer.
    void ReadCursorState();
    void ReadCursorStateFromBlock();
    // The code of the last request that moved or re-read the cursor.
    uint16_t LastRequestCode() const;
    const std::array<uint8_t, 10>& GetLastRequestHeader() const { return LastRequestHeader; }
    int32_t GetServerHandle() const { return ServerHandle; }
    // The server's engine version (30400 for 3.04); 0 for a local cursor.
    int64_t GetServerVersion() const;
    int32_t GetRemoteRecordCount() const { return RemoteRecordCount; }
    const TKeyBuffer& GetRemoteKey() const { return RemoteKey; }

    // ---- Remote navigation and records (remote/data_cursor_remote_navigation.cpp,
    // remote/data_cursor_remote_records.cpp) -------------------------------------------------
    // The records a remote next or prior read asks the server for at once (at least 1).
    void SetRecordsPerBlock(uint32_t count) { RecordsPerBlock = count < 1 ? 1 : count; }
    uint32_t GetRecordsPerBlock() const { return RecordsPerBlock; }
    // True when a next or prior read of `code` must ask the server: the block
    // from the last such request is used up, or another request came since.
    bool HasReadAhead(uint16_t code) const;
    // A cursor the server made for a query result, read from the reply that
    // announced it: its handle, table name and options; then its field list,
    // calculated fields with their expressions from server version 30800.
    void ReadRemoteCursorInfo();
    void ReadRemoteFieldDescriptors();

    // ---- Definition operations on the closed table (table_definition.h) -------------
    // The table the cursor names, its options and its password hook.
    TCursorTarget Target();
    void CreateTable(TCreateTableParams& params);
    void DeleteTable();
    void RenameTable(const std::string& newName);
    TDataHeaderImage GetDataHeader();

    // ---- Field list ----------------------------------------------------------------
    TFieldValues& Fields() { return FieldList; }
    const TFieldValues& Fields() const { return FieldList; }
    // The table's descriptors, with the qualified name, source field number and
    // database name filled.
    void LoadFieldDescriptors();
    // Replaces the field list; a calculated field's `Expression` is its 1-based
    // position in `expressions`, whose trees the cursor copies (0: no expression).
    void SetFieldDescriptors(const std::vector<TFieldDescriptor>& fields,
                             const std::vector<const TExpToken*>& expressions = {});
    void FreeFieldDescriptors();
    // Places the calculated fields of the loaded list after the record and fills
    // the three in-memory members of every field.
    void PrepareCalculatedFields();
    // Evaluates every calculated field with an expression into the record image.
    void CalculateFields(uint8_t* image);
    // The calculation tree of a field's `Expression` reference; null for none.
    const TExpToken* CalculatedExpression(uint32_t reference) const;
    int32_t GetFieldCount() const { return FieldList.FieldCount(); }
    int32_t GetRecordSize() const { return FieldList.RecordSize(); }
    bool HasFieldChecks() const { return FieldList.HasFieldChecks(); }
    bool HasDefaults() const { return FieldList.HasDefaults(); }
    bool HasCalcFields() const { return FieldList.HasCalcFields(); }
    bool HasAutoInc() const { return FieldList.HasAutoInc(); }
    void GetField(int32_t n, const uint8_t* image, bool& isNull, uint8_t* destination) const;
    void PutField(int32_t n, uint8_t* image, bool emptyBlob, bool force, const uint8_t* value) const;
    void GetPhysicalField(int32_t n, const uint8_t* image, bool& isNull, uint8_t* destination) const;
    void PutPhysicalField(int32_t n, uint8_t* image, bool emptyBlob, bool force, const uint8_t* value) const;
    void InitRecordBuffer(uint8_t* image) const { FieldList.InitRecordBuffer(image); }
    void ClearRecordBuffer(uint8_t* image) const { FieldList.ClearRecordBuffer(image); }
    void ValidateRecord(const uint8_t* image) const { FieldList.ValidateRecord(image); }

    // ---- Queries of the open or closed table ----------------------------------------
    uint16_t GetLanguageId();
    uint16_t GetSortId();
    int32_t GetBlobBlockSize();
    int32_t GetBlobBlockDataSize();
    int32_t GetLastRecordId() override;
    bool IsEncrypted();
    // The table's password (never logged).
    std::string GetPassword();
    uint16_t GetProgressStep() const;
    bool IsNaturalOrder() const;
    bool HasNoPrimaryKey() const;
    uint8_t GetActiveIndex() const { return ActiveIndex; }
    bool IsFiltered() const { return Filtered; }
    int32_t GetVisibleCount() const { return VisibleCount; }
    const TRecordsBitmap& GetVisibleBitmap() const { return *VisibleBitmap; }
    const TRecordsBitmap& GetRangeBitmap() const { return *RangeBitmap; }
    const TRecordsBitmap& GetLiveBitmap() const { return *LiveBitmap; }
    bool IsBof() const { return Bof; }
    bool IsEof() const { return Eof; }
    bool IsRangeActive() const { return RangeActive; }
    int32_t GetRangeFirst() const { return RangeFirst; }
    int32_t GetRangeLast() const { return RangeLast; }

    // ---- Change detection and frames (data_cursor.cpp) -------------------------------
    void SaveChangeCounters();
    bool TableChanged() const;
    // When the table changed: counters saved, range and bitmaps rebuilt, the
    // cursor back on its bookmark. True when it refreshed.
    bool RefreshIfChanged();
    // Starts every local read: the read lock with refresh under
    // `StrictChangeDetection`, else `RefreshIfChanged`.
    void BeginRead();
    void EndRead();
    // The table's read lock, then the cursor refreshed when the table changed;
    // true when it was.
    bool LockReadAndRefresh();
    // The table's write lock (the cursor's read lock given back first), then the
    // cursor refreshed when the table changed; true when it was.
    bool BeginWrite();
    void EndWrite();

    // ---- Storage access (data_cursor_storage.cpp) ------------------------------------
    void SetRootPage(int32_t page);
    void SetTextIndexDataRoot(int32_t page);
    // A pinned empty page of the current index.
    TPage* AllocIndexPage();
    void FreeIndexPage(TPage* page);
    // False for an empty index (changed false) or when the table changed (true).
    bool ReadRootPage(TPage*& page, bool& changed);
    bool ReadTextIndexDataRoot(TPage*& page);
    // False when the table changed before the page could be read.
    bool ReadIndexPage(int32_t n, TPage*& page);
    void ReleasePage(TPage* page);
    std::unique_ptr<TPage> NewPageBuffer();
    void FreePageBuffer(std::unique_ptr<TPage>& page) { page.reset(); }
    std::unique_ptr<TRecord> NewRecordBuffer();
    void FreeRecordBuffer(std::unique_ptr<TRecord>& record);
    // Pinned record n; false when the table changed on a cache miss.
    bool ReadRecord(int32_t n, TRecord*& record, bool readAhead = false, int32_t direction = 1);
    void ReleaseRecord(TRecord* record);
    int32_t GetFreeRecord();
    bool AllocRecordSlot(TRecord*& record);
    void FreeRecordSlot(TRecord* record);
    void SetLastRecordId(int32_t id);
    int32_t NextBlobId();
    static int32_t GetRecordID(const uint8_t* image);
    static void SetRecordID(uint8_t* image, int32_t id);
    static int32_t GetRecordPosition(const uint8_t* image);
    int32_t GetBlobId(int32_t n, const uint8_t* image, bool physical) const;
    void SetBlobId(int32_t n, uint8_t* image, bool physical, int32_t id) const;
    bool ReadBlobBlock(int32_t n, TBlock*& block, int32_t count = 1, bool readAhead = false);
    bool NewBlockBuffer(TBlock*& block);
    void ReleaseBlobBlock(TBlock* block);
    int32_t GetTableRecordCount() const;
    int32_t GetPhysicalRecordCount() const;
    void IncTableRecordCount();
    void DecTableRecordCount();
    void SetNoPrimaryKey(bool none);

    // ---- The B-tree path --------------------------------------------------------------
    int32_t GetPathSlot() const { return Position.Path[Position.Level].Slot; }
    void SetPathSlot(int32_t slot) { Position.Path[Position.Level].Slot = slot; }
    int32_t GetPathPage() const { return Position.Path[Position.Level].ParentPage; }
    void SetPathPage(int32_t page) { Position.Path[Position.Level].ParentPage = page; }
    void ClearPathSlots();
    void ClearPathPages();
    // 8965 when the level passes 64.
    void PushPathLevel();
    void PopPathLevel() { Position.PopPathLevel(); }
    TIndexPosition& IndexPosition() { return Position; }

    // ---- Keys of the current index (data_cursor_storage.cpp) -------------------------
    void BuildKey(const uint8_t* record, uint8_t* key, const uint8_t* idSource) const;
    void BuildDeletedIndexKey(const uint8_t* record, uint8_t* key, const uint8_t* idSource) const;
    int CompareKeys(const uint8_t* a, const uint8_t* b, int32_t n) const;
    void FillKeyLow(uint8_t* key, int32_t p) const;
    void FillKeyHigh(uint8_t* key, int32_t p) const;
    void LowestKey(uint8_t* key) const;
    void HighestKey(uint8_t* key) const;
    void IncrementKey(uint8_t* key, int32_t c) const;
    void DecrementKey(uint8_t* key, int32_t c) const;
    uint8_t KeyByteType(int32_t p) const;
    bool IsLowestCharacter(uint8_t ch) const;
    bool IsHighestCharacter(uint8_t ch) const;
    uint8_t NextCharacter(uint8_t ch) const;
    uint8_t PriorCharacter(uint8_t ch) const;
    int32_t CharacterOrderIndex(uint8_t ch) const;
    bool SearchKey(const uint8_t* key);
    bool UniqueKeyExists(const uint8_t* key);
    [[noreturn]] void RaiseKeyViolation();
    void InsertKey(const uint8_t* key, int32_t recordNumber);
    void DeleteKey(const uint8_t* key);
    void ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, int32_t recordNumber);
    int32_t CountKeysInRange(const uint8_t* low, const uint8_t* high, bool& restart);
    void MarkKeyRangeInBitmap(const uint8_t* low, const uint8_t* high, bool& restart, TRecordsBitmap& bitmap);

    // ---- Indexes (data_cursor_indexes.cpp) ------------------------------------------
    // Rebuilds slot 31 (and the record count) from the data file.
    void RebuildDeletedIndex();
    void DropIndex(int32_t n, bool remove);
    void FreeIndexSubtree(int32_t page);

    // ---- Bitmaps (data_cursor_bitmaps.cpp) --------------------------------------------
    // `Filtered` = an active filter, or record order; the bitmaps sized 0 when clear.
    void UpdateFilterState();
    // Range ordinals, then (when filtered) every bitmap and the visible one.
    void UpdateRangeAndFilters();
    void EvaluateAllFilters();
    void CombineFilterBitmaps();
    // After an insert or update of record n / a delete of record n.
    void UpdateFiltersForRecord(int32_t n, const uint8_t* image);
    void RemoveRecordFromFilters(int32_t n);
    void IncludeRecordInFilters(int32_t n, const uint8_t* image);
    void ExcludeRecordFromFilters(int32_t n);
    void BuildRangeBitmap(bool& restart);
    void BuildLiveRecordsBitmap(bool& restart);
    void FreeFilters();

    // ---- Filters (filters/data_cursor_filters.cpp, filters/filter_optimizer.cpp) ----
    // A callback filter's question: does the record (image, physical number) pass?
    using TFilterCallback = std::function<bool(void* owner, TDataCursor& cursor, const uint8_t* image, int32_t n)>;
    static constexpr size_t MaxFilters = 64;
    // A new inactive filter from a text, a prepared tree (owned when `owns`) or
    // a callback, placed before the first `AfterOthers` filter unless it is one.
    TFilter* AddFilter(void* owner, const char* text, TExpToken* tree, bool owns, TFilterCallback callback,
                       bool afterOthers, bool estimateCosts, bool useCostRules, bool caseInsensitive,
                       bool noPartialCompare);
    // Null: every filter. 10050 for a filter the cursor does not hold.
    void DropFilter(TFilter* filter);
    void ActivateFilter(TFilter* filter);
    void DeactivateFilter(TFilter* filter);
    // Activates or deactivates one filter (all with null; 10050 for one not in
    // the list) and brings the bitmaps up to date.
    void SwitchFilter(TFilter* filter, bool active);
    // An active filter takes a new prepared tree (nothing for a null tree).
    void ReplaceFilterExpression(TExpToken* tree, TFilter* filter);
    const std::vector<TFilter*>& GetFilters() const { return Filters; }
    // The parsed text (whole: trailing text raises 10051), bound and checked.
    TExpToken* ParseFilter(const std::string& text);
    void VerifyFilter(TExpToken* tree);
    static bool ResolveFilterColumn(void* cursor, TExpToken& column);
    static void PutColumnsLeft(TExpToken* node);
    static void ReadFilterColumn(TExpressionCursor* cursor, uint8_t* image, TExpToken& node);
    void EvaluateFilter(TFilter* filter);
    // A filter's candidates: live records, in the range, and for a filter
    // asked after the others (not answered whole by indexes) the records the
    // active filters before it keep.
    void StartFilterBitmap(TFilter& filter);
    void EvaluateActiveFilters(bool& restart);
    // The clone gets a copy of every filter, active where this one's is.
    void CopyFiltersTo(TDataCursor& clone) const;
    // The optimiser: a node's level (0, 1, 2) with its estimates; AND chains
    // reordered cheapest first. The current index is restored afterwards.
    uint8_t OptimizeFilter(TExpToken* node, bool estimate, bool costRules);
    void OrderAndTerms(TExpToken* node);
    // Makes current the first index whose first key field is the field and fits
    // the case option; false (index unchanged) when there is none.
    bool SelectIndexForField(uint16_t field, bool caseInsensitive, bool anyCase);
    // A condition through an index: its form, and the key runs it selects.
    struct TConditionForm;
    struct TKeyRangePlan;
    // The form of a condition an index may answer; false for any other node.
    static bool ReadConditionForm(const TExpToken& node, TConditionForm& form);
    // Makes current the index of the form's column and plans the keys the form
    // selects in it; false when no index answers it exactly.
    bool BuildKeyRange(const TConditionForm& form, TKeyRangePlan& plan);
    // The keys one operator with one constant (null: none; a NULL or missing
    // constant makes = the NULL test and <> the not-NULL test) selects on the
    // form's column: for <> the keys of the value, which the index visits.
    // -1 when no index answers it.
    int32_t EstimateKeyCount(uint8_t op, const TConditionForm& column, int32_t partial, const TExpToken* constant);
    // A condition's estimate: IN the smallest count of its elements, BETWEEN
    // the smaller of >= lower and <= upper, others their operator's count.
    int32_t EstimateConditionKeys(const TConditionForm& form);
    int32_t CountPlan(const TKeyRangePlan& plan, bool& restart);
    // Marks the plan's runs into the bitmap (cleared first) and inverts it
    // when the plan says so.
    void MarkPlan(const TKeyRangePlan& plan, bool& restart, TRecordsBitmap& bitmap);
    // The records whose field holds every searched word, from the full-text
    // index; the candidates unchanged when no word is searched.
    void MarkTextSearch(TRecordsBitmap& bitmap, uint16_t field, const char* text, int32_t length, bool& restart);
    friend class TFilter;
    friend class TFilterIndexGuard;

    // ---- Navigation (data_cursor_navigation.cpp) ------------------------------------
    void SetIndexName(const std::string& name);
    void SwitchToIndex(uint8_t index);
    void SetIndexNumber(uint8_t index);
    void LoadIndexDescription();
    void FreeIndexFieldDescriptors();
    const std::string& GetIndexName() const { return IndexName; }
    void SetToBegin();
    void SetToEnd();
    bool SetToRecNo(int32_t n);
    // 0 or 8710; returned, not raised.
    int16_t SetToCursor(TDataCursor& other);
    bool SetToBookmark(const uint8_t* bookmark, bool keepFlags, bool noLock);
    bool Find(bool keyIsBuilt, const uint8_t* keyOrRecord, int32_t fieldCount, bool nearest, int32_t partialLength,
              uint8_t* output);
    void SetRange(bool keyIsBuilt, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                  int32_t endFieldCount);
    void ResetRange();
    int32_t GetRecNo();
    int32_t GetRecordCount() override;
    void GetBookmark(uint8_t* destination);
    int CompareBookmarks(const uint8_t* a, const uint8_t* b) const;
    int32_t GetCurrentKeySize() const;
    const uint8_t* GetCurrentKey() const;
    int32_t GetPhysicalRecNo() const;
    bool GotoKey(const uint8_t* key, bool nearest, bool keepFlags);
    void GotoFirstKey();
    void GotoLastKey();
    void MoveBy(int32_t n);
    void GotoOrdinal(int32_t n);
    void GotoPhysicalPosition(int32_t n);
    void SnapToVisibleRecord();
    void ClearPosition();
    bool ClampToRange(TKeySpot& spot, bool& restart);
    void UpdateRangeOrdinals();
    void ActivateRange();
    void ClearRange();
    void SetRangeStartKey(const uint8_t* key);
    void SetRangeEndKey(const uint8_t* key);
    void Reposition();
    // An edit made without Reposition leaves the range ordinals and bitmaps as
    // they were; the counts are brought up to date when next read, once per
    // batch of such edits, without moving the position.
    void MarkViewCountsOutdated() { ViewCountsOutdated = true; }
    void CatchUpViewCounts();
    // `direction` 1 forwards, 2 backwards: a read-ahead hint.
    void ReadCurrentRecord(int32_t direction = 1);
    bool NextLeafPage(TKeySpot& spot, bool& restart);
    bool PriorLeafPage(TKeySpot& spot, bool& restart);
    // The steps: true for the result the step's rule gives; `moved` when it
    // moved, `restart` when a page could not be read.
    bool NextKey(TKeySpot& spot, bool& moved, bool& restart);
    bool PriorKey(TKeySpot& spot, bool& moved, bool& restart);
    bool NextKeyInRange(TKeySpot& spot, bool& moved, bool& restart);
    bool PriorKeyInRange(TKeySpot& spot, bool& moved, bool& restart);
    bool NextFilteredKey(TKeySpot& spot, bool& moved, bool& restart);
    bool PriorFilteredKey(TKeySpot& spot, bool& moved, bool& restart);
    bool NextFilteredKeyInRange(TKeySpot& spot, bool& moved, bool& restart);
    bool PriorFilteredKeyInRange(TKeySpot& spot, bool& moved, bool& restart);

    // ---- Records (data_cursor_records.cpp) --------------------------------------------
    int16_t GetCurRecord(uint8_t* buffer, bool lock);
    int16_t CloneCurRecord(uint8_t* buffer);
    int16_t GetNextRecord(uint8_t* buffer);
    int16_t GetPriorRecord(uint8_t* buffer);
    int16_t ReadRecordBlock(int32_t& count, uint8_t* buffer);
    void AppendRecord(uint8_t* buffer, bool reposition);
    void ModifyRecord(uint8_t* buffer, bool unlock, bool reposition);
    void DeleteRecord(const uint8_t* buffer, bool reposition);
    void CancelRecord();
    // Record number 0 is the current record.
    void LockRecord(int32_t record);
    void UnlockRecord(int32_t record, bool localOnly);
    void FlushBuffers(bool always, bool trim, bool blobsChanged, bool indexChanged, bool dataChanged);
    int32_t CountSequentialRecords(int32_t limit, int32_t direction);
    const uint8_t* GetCurrentRecordData() const;
    // Nothing for 0; else raises the code with the text as message / field name.
    void RaiseErrorWithText(int16_t code, const std::string& text) const;
    void RaiseErrorWithField(int16_t code, const std::string& field) const;
    int32_t GetLockedRecord() const { return LockedRecord; }
    bool HasEditConflict() const { return EditConflict; }

    // ---- BLOBs (data_cursor_blobs.cpp, blob_buffer.h) ----------------------------------
    // A BLOB field of a record buffer holds a presence byte, a reference and the
    // value's BLOB id. The reference is the first block of the value's chain (0:
    // none) while the value is closed, and the negative `BlobHandle` of its
    // `TBlobBuffer` in `BlobList` while it is open. `n` is a position in the
    // cursor's field list, or with `physical` a field number of the table.
    //
    // The six operations return a result code instead of raising: 10753 (not a
    // BLOB field), 10030 (no handle of this cursor's open values), 9998 (another
    // negative reference, or a negative offset), 9494 (a 129th open value), 10029
    // (a negative size, or offset plus count beyond 2^31 - 1), 8711 (a read past
    // the end, the bytes up to the end delivered). Only 8711 changes the record
    // or a buffer. Errors of the BLOB file while loading raise.
    static constexpr int32_t MaxOpenBlobs = 128;
    int16_t OpenBlob(int32_t n, uint8_t* record, uint8_t mode, bool physical, bool autoFree, int32_t& size,
                     bool attachRemote = false);
    int16_t FreeBlob(int32_t n, uint8_t* record, bool physical, bool autoFree);
    int16_t GetBlob(int32_t n, uint8_t* record, int32_t offset, uint8_t* destination, int32_t count,
                    int32_t& countRead, bool physical);
    int16_t PutBlob(int32_t n, uint8_t* record, int32_t offset, const uint8_t* source, int32_t count, bool physical);
    int16_t TruncateBlob(int32_t n, uint8_t* record, int32_t newSize, bool physical);
    int16_t GetBlobSize(int32_t n, uint8_t* record, int32_t& size, bool physical);
    // The open value a reference names: a handle of this cursor's handle table
    // whose entry is live; null for anything else.
    TBlobBuffer* FindOpenBlob(int32_t reference) const;
    bool IsOpenBlob(int32_t reference) const { return FindOpenBlob(reference) != nullptr; }
    const std::vector<std::unique_ptr<TBlobBuffer>>& GetBlobList() const { return BlobList; }
    // Record-level steps of append, modify and delete (raise on failure), in the
    // order they run: new BLOB ids for the modified values (stored in the record),
    // the values written or freed (true when the BLOB file changed; 8963 when
    // modified values of two records are pending), the first blocks written into
    // the record, and the buffers of the operation freed.
    void AssignBlobIds(uint8_t* image, bool physical);
    bool SaveBlobs();
    void StoreBlobReferences(uint8_t* image, bool physical);
    // For a record being deleted: every BLOB field of the table opened (freed at
    // the end of the operation) and emptied, so that `SaveBlobs` frees its chain.
    void EmptyRecordBlobs(uint8_t* image);
    // Closes every open value the record's BLOB fields hold.
    void FreeRecordBlobs(uint8_t* image);
    // From the end of `BlobList`: every buffer (`all`), or those opened with
    // `AutoFree`, freed.
    void FreeAllBlobs(bool all = true, bool noRequest = false);
    // The BLOB file for `TBlobBuffer`: a chain freed from its first block (then
    // 0) or from a block (which the walk releases), false when the table changed.
    bool FreeBlobBlocks(int32_t& first, int32_t blobId, bool restamp, int32_t recordNumber);
    bool FreeBlobBlockChain(TBlock* block, bool restamp, int32_t recordNumber, int32_t blobId, int32_t count);
    int32_t GetBlobFileBlockCount();
    int32_t GetBlobFileDataSize();
    int32_t BlobBlocksFor(int64_t n) const { return FieldList.BlobBlocksFor(n); }

    // ---- BLOB values outside the operations (data_cursor_memo.cpp) -------------------
    // The value of a table's BLOB field in a record image, without opening it: an
    // open value's bytes (10030 for a handle this cursor does not hold), else the
    // stored chain read from the BLOB file. False for NULL or an empty value.
    bool ReadBlobValue(const TFieldDescriptor& field, const uint8_t* image, std::vector<uint8_t>& value);
    // A post's BLOB steps as one change (around the record-level steps above).
    // `BeginBlobPost` before `AssignBlobIds`: the image (of record `record`;
    // `stored` its stored image, null for a new record) gets values of its own
    // (a stored chain or an open value of another record is copied into a new
    // chain), and the record's open values the image no longer holds are left
    // out. `SaveBlobs` writes every value into a new chain. `CommitBlobPost`
    // once the record is written: the chains of `stored` the image no longer
    // names are freed (true when one was). `RollbackBlobPost` after a failure:
    // the new chains are freed and the open values are as they were.
    void BeginBlobPost(const uint8_t* stored, uint8_t* image, int32_t record);
    bool CommitBlobPost(const uint8_t* stored, const uint8_t* image);
    void RollbackBlobPost();

    // ---- Full text (maintenance/data_cursor_text_index.cpp) -------------------------
    // Each maintenance step makes slot 32 current and does nothing when it has
    // no fields.
    void AddTextIndexWords(const uint8_t* image);
    // For a stored record (an index rebuild): memo values read from the BLOB file.
    void AddTextIndexWordsFromRecord(const uint8_t* image);
    // True when a key was deleted or inserted.
    bool UpdateTextIndexWords(const uint8_t* newImage, const uint8_t* oldImage);
    void RemoveTextIndexWords(const uint8_t* image);
    bool IsTextIndexField(int32_t fieldNumber);
    // Once per cursor: the parameter pages (defaults without any).
    void LoadTextIndexParams();
    // Reads the parameter pages (8965 for damaged ones); the current index stays.
    void ReadTextIndexParams();
    // No list: an empty one. Marks the parameters changed.
    void SetTextIndexParams(const std::vector<std::string>* stopWords, const varnok4::TCharSet& spaceChars,
                            const varnok4::TCharSet& includeChars);
    // Writes the parameter pages when changed (the cursor's close calls it).
    void SaveTextIndexParams();
    // After a creation: the parameters the creator gave, merged with the
    // defaults, written to the new table's pages (nothing when none were given).
    void WriteNewTableTextIndexParams(const TCreateTableParams& params);
    // The keys of the words of a text that are no stop words, inserted or deleted.
    void InsertWordKeys(uint16_t fieldNumber, const char* text, int32_t length, uint32_t recordId,
                        int32_t recordNumber);
    void DeleteWordKeys(uint16_t fieldNumber, const char* text, uint32_t recordId, int32_t length);
    // With equal record IDs the words of both texts keep their keys; true when
    // a key was deleted or inserted.
    bool ReplaceWordKeys(uint16_t fieldNumber, const char* newText, int32_t newLength, const char* oldText,
                         int32_t oldLength, uint32_t newRecordId, uint32_t oldRecordId, int32_t recordNumber);
    // ---- Restructure (maintenance/data_cursor_restructure.cpp) ---------------------
    // On a closed, exclusive, writable cursor: a header update, an index rebuild
    // with the index file backed up to ".IBK", or a full rebuild through a work
    // table; the cursor is closed afterwards.
    void AlterTable(TAlterTableParams& params);
    // False only when number, type, subtype, stored size and decimals, required
    // flag, case and the three value texts (without case) agree.
    bool FieldNeedsRebuild(const TFieldDescriptor& oldField, const TFieldDescriptor& newField) const;
    // 9985 for a field number no new field has.
    bool IndexNeedsRebuild(const TIndexDescriptor& oldIndex, const TIndexDescriptor& newIndex,
                           const std::vector<TFieldDescriptor>& newFields);
    // Deletes a record that broke a unique index during an index rebuild: its
    // keys in the indexes not being rebuilt, its slot, its count.
    void RemoveRecordKeys(const uint8_t* image, const std::array<bool, IndexSlotCount>& rebuilt);
    void BackupIndexFile();
    void DropIndexBackup(bool restore, bool deleteBackup);
    void SetHeaderInfo(const std::string& password, const std::string& description, int32_t lastRecordId,
                       uint16_t major, uint16_t minor);
    // Drops the table's cached buffers unwritten and reads the headers again.
    void DiscardBuffers();

    // The loaded parameters (`LoadTextIndexParams` first).
    const TLanguageStringList& GetStopWords() const { return StopWords; }
    const varnok4::TCharSet& GetSpaceChars() const { return SpaceChars; }
    const varnok4::TCharSet& GetIncludeChars() const { return IncludeChars; }
    // Word primitives of the full-text index, shared by its upkeep and by the
    // filters' TEXTSEARCH through slot 32 (data_cursor_text_words.cpp).
    // The words of the first `length` bytes of the text under the table's
    // parameters (loaded first) and locale, sorted, duplicates counted; with
    // `keepWildcards` a word may end in "*".
    void SplitWords(const char* text, int32_t length, bool keepWildcards, TLanguageStringList& words);
    // A key of slot 32 (`WordKeySize` bytes): byte 0 = 1, the field number as a
    // 2-byte key, the word upper-cased under the table's locale in 61
    // zero-padded bytes (a longer word is cut), the RecordID as a 4-byte key.
    // Answers the length of the word part as stored (at most 61).
    int32_t BuildWordKey(uint16_t fieldNumber, std::string_view word, uint32_t recordId, uint8_t* key) const;
    static constexpr int32_t WordKeySize = 68;
    static constexpr int32_t WordKeyWordSize = 61;
    bool TextContainsWords(uint16_t fieldNumber, const char* words, int32_t wordsLength, const char* text,
                           int32_t textLength) override;
    int32_t CountTextOccurrences(uint16_t fieldNumber, const char* words, int32_t wordsLength, const char* text,
                                 int32_t textLength) override;

private:
    // The column reader of calculated fields (guarded by `CalcBusy`).
    static void ReadCalcColumn(TExpressionCursor* cursor, uint8_t* image, TExpToken& node);
    // The open steps after the table is had: headers, password, field list,
    // buffers, index and bitmaps.
    void OpenLocal();
    // The session's password list holds the table's, or the hook added it (10498).
    void RequirePassword();
    // A clone's open options: this cursor's, sharing its exclusive open.
    void CopyOptionsToClone(TDataCursor& clone) const;
    // Rebuilds the range and the bitmaps and goes back to the current record
    // (the table changed, or a refresh was asked for).
    void RefreshPosition();
    // Remote half (data_cursor_remote.cpp).
    void CreateRemote(bool attachOnly);
    void DestroyRemote();
    void OpenRemote(bool attach);
    void CloseRemote();
    std::unique_ptr<TDataCursor> CloneRemote();
    void RefreshRemote();
    void SendSuppressAutoInc();
    // Remote filters (remote/data_cursor_remote_filters.cpp): the server keeps
    // the real filter; this cursor keeps its handle and optimisation level.
    void AddRemoteFilter(TFilter& filter);
    // Drop, activate or deactivate (handle 0: every filter) at this position.
    void SendFilterRequest(uint16_t code, int32_t filterHandle);
    // Remote BLOBs (remote/data_cursor_remote_blobs.cpp). Servers before 31100
    // keep every value: each operation is one request and no buffer is kept here.
    bool RemoteBlobsOnServer() const;
    int16_t OpenBlobOnServer(int32_t n, uint8_t* record, uint8_t mode, bool physical, bool autoFree);
    int16_t FreeBlobOnServer(int32_t n, uint8_t* record, bool physical, bool autoFree);
    int16_t GetBlobOnServer(int32_t n, uint8_t* record, int32_t offset, uint8_t* destination, int32_t count,
                            int32_t& countRead, bool physical);
    int16_t PutBlobOnServer(int32_t n, uint8_t* record, int32_t offset, const uint8_t* source, int32_t count,
                            bool physical);
    int16_t TruncateBlobOnServer(int32_t n, uint8_t* record, int32_t newSize, bool physical);
    int16_t GetBlobSizeOnServer(int32_t n, uint8_t* record, int32_t& size, bool physical);
    void FreeAllBlobsOnServer(bool all);
    // Remote definition operations on a closed table (remote/data_cursor_remote_tables.cpp).
    void SendTableRequest(uint16_t code, const std::string* newName);
    void DeleteTableRemote();
    void RenameTableRemote(const std::string& newName);
    TDataHeaderImage GetDataHeaderRemote();
    // A definition as the create and restructure requests carry it, from
    // `ServerHandle` to `AllowNoPrimaryIndex`.
    void WriteTableDefinition(const TCreateTableParams& params, bool discardOnClose);
    void CreateTableRemote(TCreateTableParams& params);
    void AlterTableRemote(const TAlterTableParams& params);
    // The full-text parameters as a request carries them: the stop words (-1
    // without a list), then the two character sets as texts.
    void WriteTextIndexParams(const std::vector<std::string>* stopWords, const varnok4::TCharSet& spaceChars,
                              const varnok4::TCharSet& includeChars);
    // The parameters the server of an open table sends (servers from 30400).
    void LoadRemoteTextIndexParams();
    friend class TBlobBuffer;
    // From 31100 the client keeps the values: the server opens and frees its
    // side (the reply's result code, 0 or the error to return), the value
    // travels in the open's reply and with the record that is posted.
    int16_t RequestBlobOpen(int32_t n, uint8_t* record, uint8_t mode, bool physical, bool autoFree);
    int16_t RequestBlobFree(int32_t n, uint8_t* record, bool physical, bool autoFree);
    void ReadRemoteBlobValue(TBlobBuffer& buffer);
    // 15002 unless the reply's next fields are a whole value (its length, then
    // that many bytes), read nothing.
    void CheckRemoteBlobValue();
    void WriteRemoteBlobValue(const TBlobBuffer& buffer, bool withBytes);
    // The start of a BLOB request: `ServerHandle`, then the field number and the record.
    void BeginBlobRequest(uint16_t code, int32_t n, const uint8_t* record);
    // The result code and the record the server returns in its place.
    int16_t ReadBlobResult(uint8_t* record);
    // The session of a remote cursor's database (10758 once it went away).
    TDataSession& RemoteSession() const;
    // `ServerHandle`, the key of the current position, `Bof` and `Eof`: the
    // fields of a request that hands the server this cursor's position.
    void WritePositionRequest(uint16_t code);
    // A request with `ServerHandle` alone whose failure is of no concern.
    void SendQuietly(uint16_t code) noexcept;
    // Serves a callback of `kind` (its fields follow in the reply): the answer's
    // fields, none when the kind asks for no answer.
    std::vector<uint8_t> ServeCallback(uint16_t kind);
    // Reads the cursor state through a source of fields.
    void ReadCursorStateFrom(const std::function<int32_t(void*, int32_t)>& readField, bool fromBlock);
    // Remote navigation and records: the request heads (`ServerHandle` with the
    // position, or alone), the send with its error check, and the operations.
    void BeginPositionRequest(uint16_t code);
    void BeginHandleRequest(uint16_t code);
    void SendPositionRequest();
    void SetIndexNameRemote(const std::string& name);
    void SwitchToIndexRemote(uint8_t index);
    // REQUEST_SETINDEXNAME: the server's index of that name becomes current.
    void SendIndexName(const std::string& name);
    void MoveToEndRemote(uint16_t code);
    bool SetToRecNoRemote(int32_t n);
    int16_t SetToCursorRemote(TDataCursor& other);
    bool SetToBookmarkRemote(const uint8_t* bookmark, bool keepFlags, bool noLock);
    bool FindRemote(bool keyIsBuilt, const uint8_t* keyOrRecord, int32_t fieldCount, bool nearest,
                    int32_t partialLength, uint8_t* output);
    void SetRangeRemote(bool keyIsBuilt, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                        int32_t endFieldCount);
    void ResetRangeRemote();
    // A record of the reply: exactly the record size, into `buffer` or skipped.
    void ReadReplyRecord(uint8_t* buffer);
    int16_t GetCurRecordRemote(uint8_t* buffer, bool lock);
    int16_t CloneCurRecordRemote(uint8_t* buffer);
    int16_t ReadStepRemote(uint16_t code, uint8_t* buffer);
    int16_t ReadRecordBlockRemote(int32_t& count, uint8_t* buffer);
    void AppendRecordRemote(uint8_t* buffer, bool reposition);
    void ModifyRecordRemote(uint8_t* buffer, bool unlock, bool reposition);
    void DeleteRecordRemote(const uint8_t* buffer, bool reposition);
    void CancelRecordRemote();
    void UnlockRecordRemote(int32_t record, bool localOnly);
    // The client's note of the record this cursor holds locked on the server.
    void NoteRemoteLock(int32_t record);
    void DropRemoteLock(int32_t record);

    // ---- Identity and options -------------------------------------------------------
    TDataDirectory* Directory;  // not owned; null once the directory went away
    TDataTable* Table = nullptr;  // not owned; set while open
    int32_t ServerHandle = 0;   // remote only
    std::string TableName;
    bool IsOpen = false;
    bool Exclusive = false;
    bool SharedExclusive = false;
    bool ReadOnly = false;
    bool ReadOnlyMedia = false;
    bool InMemory = false;
    bool QueryResult = false;
    bool SourceCursor = false;
    bool DiscardOnClose = false;
    bool RestructureTarget = false;
    bool SuppressAutoInc = false;

    // ---- Change detection -------------------------------------------------------------
    uint32_t DataChangeCount = 0;
    uint32_t IndexChangeCount = 0;
    uint32_t BlobChangeCount = 0;
    bool ReadFrameLocked = false;  // this cursor's BeginRead took the table's read lock

    // ---- Field list and collation -----------------------------------------------------
    TFieldValues FieldList;
    std::vector<TExpToken*> CalcExpressions;  // owned; a field's `Expression` - 1
    bool CalcBusy = false;
    uint16_t LanguageId = 0;
    uint16_t SortId = 0;

    // ---- Current index, position and range ---------------------------------------------
    TIndexPosition Position;  // the index, its collation and the B-tree path
    uint8_t ActiveIndex = 0;  // 0 primary, 1..30 secondary, 31 deleted, 32 full text, 255 record order
    std::string IndexName;
    // The description of a slot's index as this cursor last loaded it, kept
    // while the slot's definition in the index header and the table's field
    // descriptors stay as they were (editing selects every index in turn).
    struct TLoadedIndex {
        std::array<uint8_t, IndexDescriptorSize> Descriptor{};  // the header's image of the slot
        uint64_t FieldsStamp = 0;                            // the data file's, when loaded
        bool Keyed = false;                                  // false: record order, the name alone
        std::vector<TFieldDescriptor> KeyFields;             // copies the description points at
        TIndexDescription Description;
    };
    std::array<std::unique_ptr<TLoadedIndex>, IndexSlotCount> LoadedIndexes;
    // The current key: its leaf, slot and entry. A jump to another leaf keeps
    // the entry alone; the whole leaf is copied once a step stays in it (a walk
    // reads on from the copy), and again only after the cached leaf changed.
    uint32_t CurrentLeaf = 0;                 // page number; 0 without a position
    int32_t CurrentLeafKeys = 0;              // the leaf's key count
    TKeyBuffer CurrentKey{};                  // the entry's key
    int32_t CurrentReference = 0;             // and its record
    std::unique_ptr<TPage> CurrentPage;       // copy of the leaf, when `LeafCopied`
    bool LeafCopied = false;
    int32_t CurrentSlot = 0;
    int32_t Ordinal = 0;
    int32_t PhysicalRecNo = 0;
    bool Bof = false;
    bool Eof = false;
    bool RangeActive = false;
    TKeyBuffer RangeStartKey{};
    TKeyBuffer RangeEndKey{};
    int32_t RangeFirst = 0;
    int32_t RangeLast = 0;
    bool ComputingRange = false;  // UpdateRangeOrdinals runs once at a time
    bool ViewCountsOutdated = false;  // see MarkViewCountsOutdated

    // ---- Filters and bitmaps -----------------------------------------------------------
    std::vector<TFilter*> Filters;  // owned, in evaluation order
    bool Filtered = false;
    int32_t VisibleCount = 0;
    TRecordsBitmap* VisibleBitmap = nullptr;  // from the pool, owned
    TRecordsBitmap* RangeBitmap = nullptr;
    TRecordsBitmap* LiveBitmap = nullptr;
    bool BuildingBitmaps = false;  // guard of the bitmap builds

    // ---- Records -------------------------------------------------------------------------
    std::unique_ptr<TRecord> CurrentRecord;
    int32_t LockedRecord = 0;
    bool EditConflict = false;

    // ---- BLOBs ---------------------------------------------------------------------------------
    // The open values in the order they were opened. Each is also an entry of
    // the handle table, by slot: a handle is the negated id (generation x 128 +
    // slot + 1), the generation drawn from a counter of the process, so that a
    // handle of a freed value or of another cursor names no live entry.
    std::vector<std::unique_ptr<TBlobBuffer>> BlobList;
    struct TBlobHandleEntry {
        uint32_t Generation = 0;
        TBlobBuffer* Buffer = nullptr;  // null: the slot is free
    };
    std::array<TBlobHandleEntry, MaxOpenBlobs> BlobHandles{};
    // The descriptor of field n (a table field number with `physical`) when it
    // is a BLOB field, else null.
    const TFieldDescriptor* BlobField(int32_t n, bool physical) const;
    // The open value of a BLOB field, or a code: 10753, 10030.
    int16_t OpenBlobOf(int32_t n, const uint8_t* record, bool physical, TBlobBuffer*& buffer) const;
    // Writes a reference into the record's field (presence byte from its sign
    // and `empty`).
    void PutBlobReference(const TFieldDescriptor& field, uint8_t* record, int32_t reference, bool empty) const;
    // The record's field of a buffer in the field list (`physical`: the table's),
    // null when the list has none.
    const TFieldDescriptor* BufferField(const TBlobBuffer& buffer, bool physical) const;
    void ReleaseBlobBuffer(TBlobBuffer* buffer);
    // `OpenBlob` inside a read frame the caller holds.
    int16_t OpenBlobInFrame(int32_t n, uint8_t* record, uint8_t mode, bool physical, bool autoFree, int32_t& size,
                            bool attachRemote = false);
    // A new record's copy of every BLOB value of the current record (the caller's
    // record gets values of its own, so that the two never share a chain).
    void CopyRecordBlobs(const uint8_t* current, uint8_t* record);
    // The state of the open values before a post, and the chains it wrote.
    struct TBlobPostState {
        int32_t Handle;
        int32_t FirstBlock;
        int32_t BlobId;
        int32_t RecordNumber;
        bool Modified;
    };
    struct TBlobPostChain {
        int32_t FirstBlock;
        int32_t BlobId;
    };
    std::vector<TBlobPostState> BlobPostSaved;
    std::vector<TBlobPostChain> BlobPostWritten;

    // ---- Full-text parameters -------------------------------------------------------------
    TLanguageStringList StopWords;  // the table's language and sort id, sorted, no duplicates
    varnok4::TCharSet SpaceChars;
    varnok4::TCharSet IncludeChars;
    bool TextParamsLoaded = false;
    bool TextParamsChanged = false;

    // ---- Full-text word tests: scratch reused from call to call -----------------------------
    TLanguageStringList TextSearchScratch;
    std::vector<int32_t> TextSearchPending;  // indexes of the search words not yet met

    // ---- Remote state (remote sessions only) -------------------------------------------
    std::vector<uint8_t> BlockBuffer;
    int32_t BlockLength = 0;
    int32_t BlockPos = 0;
    std::array<uint8_t, 10> LastRequestHeader{};
    TKeyBuffer RemoteKey{};
    int32_t RemoteRecordCount = 0;
    uint32_t RecordsPerBlock = 1;

    // ---- Hooks ----------------------------------------------------------------------------
    TPasswordHook PasswordHook;
    TProgressHook RestructureProgressHook;
    TDataLostHook DataLostHook;

    // ---- Navigation helpers (data_cursor_navigation.cpp) ----------------------------------
    // Descents from the root counting ordinals: to the leaf entry of the first key
    // not below `key` (`upper`: the last not above it; a null key: the first or
    // the last entry), and to an ordinal (`beyond` when the leaves end before it).
    // False for an empty index, or with `restart` when the table changed under a
    // page read.
    bool DescendToKey(const uint8_t* key, bool upper, TKeySpot& spot, bool& restart);
    bool DescendToOrdinal(int32_t ordinal, TKeySpot& spot, bool& beyond, bool& restart);
    // One leaf along the chain, forwards or backwards.
    bool StepLeaf(TKeySpot& spot, bool forward, bool& restart);
    // `ClampToRange` from the range's start key, or mirrored from its end key.
    bool ClampToRangeEdge(TKeySpot& spot, bool fromEnd, bool& restart);
    // The filtered steps, with or without the range.
    bool FilteredStep(TKeySpot& spot, bool forward, bool inRange, bool& moved, bool& restart);
    // The first visible key in range at or after (before) the spot's entry.
    bool Settle(TKeySpot& spot, bool forward, bool& restart);
    // The step variant of the cursor's range and filter state.
    bool StepForward(TKeySpot& spot, bool& moved, bool& restart);
    bool StepBackward(TKeySpot& spot, bool& moved, bool& restart);
    bool SpotVisible(const TKeySpot& spot) const;
    bool AboveRangeEnd(const uint8_t* key) const;
    bool BelowRangeStart(const uint8_t* key) const;
    // The cached page of the stored position; false without one (or on restart).
    bool LoadCurrentSpot(TKeySpot& spot, bool& restart);
    void StorePosition(const TKeySpot& spot);
    void ReleaseSpot(TKeySpot& spot);
    bool HasPosition() const { return !(Bof && Eof); }
    void GotoEdgeKey(bool last);
    void MoveInKeyOrder(int32_t n);
    bool SeekKey(const uint8_t* key, bool nearest);
    void KeepFlagsAfterSeek(bool bofBefore, bool eofBefore);
    void GotoOrdinalInKeyOrder(int32_t n);
    // The ordinal of the range's first key (of its last, `end`); 0 when none.
    int32_t RangeEdgeOrdinal(bool end, bool& restart);
    // Selects index i and re-positions on the record the cursor stood on.
    void SelectIndexAndReposition(uint8_t index);
    // Key bytes covered by the first `fields` key fields and `partial` characters.
    int32_t KeyPrefixLength(int32_t fields, int32_t partial) const;
    // The key of a range end or a search: given, built from a record, or zeros.
    void MakeKey(bool keyIsBuilt, const uint8_t* keyOrRecord, uint8_t* key) const;

    // ---- Restructure helpers (maintenance/data_cursor_restructure.cpp) -------------------
    void UpdateHeaders(const TAlterTableParams& params);
    bool TextIndexNeedsRebuild(const TAlterTableParams& params);
    void RebuildTable(TAlterTableParams& params, TDataDirectory& workDatabase, const TRestructureText& text,
                      const TProgressHook& progressHook, const TDataLostHook& dataLostHook,
                      const TPasswordHook& passwordHook);
    void CarryRecord(const uint8_t* old, const std::vector<TFieldDescriptor>& newFields, TDataCursor& work,
                     uint8_t* buffer, std::vector<uint8_t>& value, TDataLostQuestions& questions);
    static void AppendCarried(TDataCursor& work, uint8_t* buffer, TDataLostQuestions& questions);
    // A BLOB value of the old record, as a new value of field `to` of the work
    // cursor's record (written when that record is appended).
    void CarryBlob(const uint8_t* old, const TFieldDescriptor& from, TDataCursor& work, int32_t to, uint8_t* buffer);
    // The complete work table takes the table's place; the old files stay under
    // their backup names unless `dropOld`.
    void ReplaceTableFiles(TDataDirectory& workDatabase, const std::string& workName, bool dropOld);
    void RebuildIndexes(TAlterTableParams& params, const TRestructureText& text, bool textParamsDiffer,
                        const TProgressHook& progressHook, const TDataLostHook& dataLostHook);

    // ---- Full-text helpers (maintenance/data_cursor_text_index.cpp) ----------------------
    // Slot 32 current and its fields (the table's descriptors); false when it
    // has none (or the cursor is not local).
    bool SelectTextIndex(std::vector<const TFieldDescriptor*>& fields);
    bool IsStopWord(const std::string& word);
    // The word keys of a record's indexed fields, inserted: an inserted record
    // or, `fromRecord`, a stored one during a rebuild.
    void AddRecordWords(const uint8_t* image, bool fromRecord);
    // The keys of the words that are no stop words, inserted or deleted; the count.
    int32_t ApplyWordKeys(uint16_t fieldNumber, const TLanguageStringList& words, uint32_t recordId,
                          int32_t recordNumber, bool insert);
    // The memo steps of the upkeep: the modified BLOB buffers of the field (or,
    // from a stored record, its value read from the BLOB file).
    void AddMemoWords(const TFieldDescriptor& field, const uint8_t* image, bool fromRecord);
    bool UpdateMemoWords(const TFieldDescriptor& field, const uint8_t* newImage, const uint8_t* oldImage);
    void RemoveMemoWords(const TFieldDescriptor& field, const uint8_t* image);
};

}  // namespace varnok3
