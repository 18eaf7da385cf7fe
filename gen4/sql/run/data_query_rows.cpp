// SELECT row generation: the candidate-row loop, plain and DISTINCT rows, TOP,
// the identity row, filling result records.
//
// Every generator but the identity row walks the driver's joined rows through
// `ForEachCandidateRow`, which builds each row that passes the residuals into
// a fresh result record and hands it to the generator's own step. Source
// values come from the source tables' own record buffers, which the stepping
// fills. A plain or DISTINCT result without a user primary key and with one
// FROM table keeps the source RecordIDs, so that its rows keep their
// identities; the flag lives only while the generator runs.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/engine/core/field_values.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/record_batch_append.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/formats/data_file_format.h"
#include "gen4/engine/tables/session.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/run/deferred_result_keys.h"
#include "gen4/sql/distinct_rows.h"
#include "gen4/sql/key_range_rows.h"
#include "gen4/support/bcd.h"
#include "gen4/support/collation.h"
#include "gen4/support/keys.h"
#include "gen4/support/os.h"
#include "gen4/support/values.h"

namespace varnok4 {

namespace {

// A guess, which decides only how the result's keys are written (as they
// come, or in bulk after the last row): a driver of one row at most whose
// every edge looked up one unique key in the last execution.
bool JoinGivesAboutOneRow(const TDataQuery& query) {
    const TSourceTable* driver = query.FirstSourceTable();
    if (driver == nullptr || driver->RowCount() > 1) return false;
    for (const auto& table : query.SourceTables)
        for (const auto& edge : table->Joins)
            if (edge->KeptSeek == nullptr || !edge->KeptSeek->AtMostOneRow()) return false;
    return true;
}

}  // namespace

namespace {

// Bytes of a value buffer: the largest stored field and the largest form an
// aggregate converts a value into.
constexpr size_t ValueBufferSize = 1024;
// Bytes past a source value that its aggregate form may take (a packed
// decimal, a 64-bit widening).
constexpr size_t WidenedValueRoom = 40;
// Longest non-BLOB expression value a result column takes.
constexpr int32_t MaxExpressionValueSize = 512;

// While a plain or DISTINCT generator runs: the result cursor keeps the
// RecordIDs written into its records, and the driver reads in the order of
// the index that gives the ORDER BY. Both are undone on every way out.
class TGenerationScope {
public:
    TGenerationScope(TDataQuery& query, bool keepRecordIds) : Query(query) {
        TSourceTable* driver = Query.FirstSourceTable();
        if (Query.OrderByIndexMatch && driver != nullptr && driver->Cursor != nullptr) {
            const int32_t saved = driver->Cursor->GetIndexNumber();
            driver->Cursor->SwitchToIndex(Query.OrderByIndexNumber);
            Driver = driver->Cursor;
            SavedIndex = saved;
        }
        Query.ResultCursor->KeepRecordIds = keepRecordIds;
    }
    ~TGenerationScope() {
        Query.ResultCursor->KeepRecordIds = false;
        if (Driver == nullptr) return;
        try {
            Driver->SwitchToIndex(SavedIndex);
        } catch (...) {
            // The generation's own outcome counts.
        }
    }
    TGenerationScope(const TGenerationScope&) = delete;
    TGenerationScope& operator=(const TGenerationScope&) = delete;

private:
    TDataQuery& Query;
    TDataCursor* Driver = nullptr;
    int32_t SavedIndex = 0;
};

int32_t ColumnNumber(const TResultField& field, size_t index) {
    return field.ResultPosition > 0 ? field.ResultPosition : int32_t(index) + 1;
}

}  // namespace

// A value read or evaluated for result column `n` goes in with its aggregate's
// form: AVG and STDDEV also start their count (and STDDEV its plain sum), a
// missing value of COUNT counts 0. A float zero is stored as +0.0, so that
// DISTINCT's byte comparison agrees with the grouping's value comparison.
void TDataQuery::WriteResultValue(const TResultField& field, int32_t n, uint8_t* record, bool isNull,
                                  uint8_t* value) {
    TDataCursor& result = *ResultCursor;
    auto put = [&](int32_t column, void* bytes) {
        const TFieldDescriptor* descriptor = result.GetPhysicalFieldDescriptor(column);
        if (bytes != nullptr && descriptor != nullptr && descriptor->Type() == dtFloat)
            PositiveFloatZero(static_cast<uint8_t*>(bytes));
        result.PutPhysicalField(column, record, bytes);
    };
    const uint8_t kind = field.AggregateKind;
    if (isNull) {
        if (kind == akCount) {
            int64_t zero = 0;
            put(n, &zero);
        } else {
            put(n, nullptr);
        }
        return;
    }
    const uint8_t sourceType = field.SourceValueType != 0 ? field.SourceValueType : field.DataType;
    int32_t one = 1;
    switch (kind) {
        case akNone: put(n, value); return;
        case akAvg:
            ConvertAggregateInput(akAvg, sourceType, value);
            put(n, value);
            put(field.CountColumn, &one);
            return;
        case akStdDev:
            ConvertAggregateInput(FloatSumConversion, sourceType, value);
            put(field.SumColumn, value);
            ConvertAggregateInput(akStdDev, dtFloat, value);
            put(n, value);
            put(field.CountColumn, &one);
            return;
        default:
            ConvertAggregateInput(kind, sourceType, value);
            put(n, value);
            return;
    }
}

namespace {

// The driver's forward steps read past the cache while the rows are made.
class TDriverWindows {
public:
    TDriverWindows(TDataCursor& cursor, int32_t visits) : Cursor(cursor) { Cursor.ReadForwardPastCache(visits); }
    ~TDriverWindows() { Cursor.ReadForwardPastCache(0); }
    TDriverWindows(const TDriverWindows&) = delete;
    TDriverWindows& operator=(const TDriverWindows&) = delete;

private:
    TDataCursor& Cursor;
};

}  // namespace

bool TDataQuery::ForEachCandidateRow(TCallRef<void(uint8_t* row, uint8_t* work)> step,
                                     const std::function<bool()>& admit) {
    TDataCursor& result = *ResultCursor;
    // The buffers of the last execution, taken over while the rows are
    // generated (a nested generation finds none and makes its own).
    std::vector<uint8_t> row = std::move(SpareCandidateRow);
    std::vector<uint8_t> work = std::move(SpareCandidateWork);
    row.assign(size_t(result.GetRecordSize()), 0);
    work.assign(row.size(), 0);
    TSourceTable& first = *FirstSourceTable();
    TDataCursor& driver = *first.Cursor;
    // Known once the first row is read: rows of a key range are counted from
    // their list then, not from the index.
    int64_t total = -1;
    const uint16_t progressStep = GetProgressStep();
    int32_t candidates = 0;
    int64_t position = 1;
    uint16_t reported = 0;
    int32_t lastRecord = -1;
    bool abort = false;
    try {
        if (FirstRow()) {
            // Only a read that nothing writes during (see SkipFilterRetest)
            // may take records the cache does not see; a key range reads its
            // rows its own way.
            std::optional<TDriverWindows> windows;
            if (driver.SkipFilterRetest && first.RangeRows == nullptr) windows.emplace(driver, first.RowCount());
            do {
                // Joined rows of one driver record count once.
                const int32_t record = driver.GetPhysicalRecNo();
                if (record != lastRecord) {
                    lastRecord = record;
                    if (total < 0) total = first.RowCount();
                    const uint16_t percent =
                        uint16_t(total > 0 ? std::min<int64_t>(position * 100 / total, 100) : 100);
                    if (percent >= progressStep + reported) {
                        DoQueryProgress(percent, abort);
                        reported = percent;
                    }
                    ++position;
                }
                bool passes = (JoinResidual == nullptr || TestJoinResidual()) &&
                              (RowResidual == nullptr || TestRowResidual());
                if (passes && admit) {
                    // The limit is met before the row is looked at, as it
                    // would be once the row was built.
                    if (RowLimitReached(candidates)) {
                        ReleaseSourceBlobs();
                        break;
                    }
                    passes = admit();
                }
                if (passes) {
                    result.InitRecordBuffer(row.data());
                    FillSourceColumns(row.data());
                    if (HasRowExpressions) EvaluateRowExpressions(row.data());
                    if (RowLimitReached(candidates)) {
                        ReleaseSourceBlobs();
                        break;
                    }
                    step(row.data(), work.data());
                    ++candidates;
                }
                ReleaseSourceBlobs();
            } while (!abort && NextRow());
        }
    } catch (...) {
        try {
            ReleaseSourceBlobs();
        } catch (...) {
            // The failure that ended the loop counts.
        }
        throw;
    }
    SpareCandidateRow = std::move(row);
    SpareCandidateWork = std::move(work);
    if (!abort && reported != 100) DoQueryProgress(100, abort);
    return !abort;
}

namespace {

// Bytes of rows a generator keeps in memory: the distinct rows met, the rows
// of a TOP. Past it the result table's own indexes do the work.
constexpr size_t MaxRowMemory = size_t(64) << 20;

// The RecordID counter of a table after a record with `id` was written.
int32_t CounterAfterAppend(int32_t counter, int32_t id) {
    return id == NextAutoIncValue(counter) || id > counter ? id : counter;
}

// Appends the rows `rows` hands to its argument with the RecordIDs they
// carry, each with its primary index key when it was built already (else
// nil), then leaves the RecordID counter at `counter`.
template <class Rows>
void AppendKeepingIds(TDataCursor& result, int32_t counter, Rows&& rows) {
    const bool keep = result.KeepRecordIds;
    result.KeepRecordIds = true;
    try {
        rows([&](uint8_t* row, const uint8_t* key) { result.AppendRecordWithPrimaryKey(row, key); });
    } catch (...) {
        result.KeepRecordIds = keep;
        throw;
    }
    result.KeepRecordIds = keep;
    result.SetLastRecordId(counter);
}

// ORDER BY ... TOP n where no index gives the order: the first n rows in the
// order of the result's primary index (the ORDER BY columns, then RecordID),
// kept in memory in a heap whose top is the last of them, and appended once
// the rows are done. A row is taken when fewer than n are kept or when its
// ORDER BY columns sort no later than the last row's; the last row then falls
// out. Rows taken get their RecordIDs as appends would give them, so that
// which rows stay and what they hold are those of appending every row taken
// to the result and deleting its last row whenever it holds more than n.
class TTopRows {
    struct TEntry {
        std::vector<uint8_t> Key;
        std::vector<uint8_t> Row;
    };
    // Heap order: the entry whose key sorts last on top.
    struct TLess {
        const TTopRows* Rows;
        bool operator()(size_t a, size_t b) const {
            return Rows->Result.CompareKeys(Rows->Entries[a].Key.data(), Rows->Entries[b].Key.data(),
                                            Rows->KeySize) < 0;
        }
    };
    TLess Less() const { return TLess{this}; }

public:
    TTopRows(TDataCursor& result, int32_t count, int32_t orderFields)
        : Result(result), Count(count), KeySize(result.GetCurrentKeySize()),
          PrefixLength(result.KeyPrefixLength(orderFields, 0)), Counter(result.GetLastRecordId()),
          Candidate(size_t(KeySize)) {}

    // Offers `row` (its RecordID set when the result keeps the source's).
    // False when it is not taken; otherwise `dropped` is nil or the row that
    // fell out, valid until the next offer.
    bool Offer(uint8_t* row, bool keepIds, const uint8_t*& dropped) {
        dropped = nullptr;
        if (Count <= 0) return false;
        if (int32_t(Heap.size()) >= Count) {
            Result.BuildKey(row, Candidate.data());
            if (Result.CompareKeys(Entries[Heap.front()].Key.data(), Candidate.data(), PrefixLength) < 0)
                return false;
        }
        if (!keepIds) TDataCursor::SetRecordID(row, NextAutoIncValue(Counter));
        Counter = CounterAfterAppend(Counter, TDataCursor::GetRecordID(row));
        size_t slot = Entries.size();
        if (!Free.empty()) {
            slot = Free.back();
            Free.pop_back();
        } else {
            Entries.emplace_back();
        }
        TEntry& entry = Entries[slot];
        entry.Key.resize(size_t(KeySize));
        Result.BuildKey(row, entry.Key.data());
        entry.Row.assign(row, row + Result.GetRecordSize());
        ++Changes;
        Heap.push_back(slot);
        std::push_heap(Heap.begin(), Heap.end(), Less());
        if (int32_t(Heap.size()) <= Count) return true;
        std::pop_heap(Heap.begin(), Heap.end(), Less());
        const size_t last = Heap.back();
        Heap.pop_back();
        Dropped.swap(Entries[last].Row);
        Free.push_back(last);
        dropped = Dropped.data();
        return true;
    }

    // The row that falls out next once n rows are kept; nil before.
    const uint8_t* LastKeptRow() const {
        return Count > 0 && int32_t(Heap.size()) >= Count ? Entries[Heap.front()].Row.data() : nullptr;
    }
    // Moves with every row taken.
    uint64_t ChangeCount() const { return Changes; }

    template <class Visit>
    void ForEachRow(Visit&& visit) const {
        for (size_t slot : Heap) visit(Entries[slot].Row.data());
    }

    // Appends the rows in their order with the RecordIDs they were given, and
    // leaves the counter as the appends and deletes would have.
    void AppendAll() {
        std::sort(Heap.begin(), Heap.end(), Less());
        AppendKeepingIds(Result, Counter, [&](const auto& append) {
            for (size_t slot : Heap) append(Entries[slot].Row.data(), nullptr);
        });
        Heap.clear();
    }

private:
    TDataCursor& Result;
    int32_t Count;
    int32_t KeySize;
    int32_t PrefixLength;
    int32_t Counter;
    std::vector<uint8_t> Candidate;
    std::vector<TEntry> Entries;
    std::vector<size_t> Heap;
    std::vector<size_t> Free;
    std::vector<uint8_t> Dropped;
    uint64_t Changes = 0;
};

// The most bytes of rows an ORDER BY sorts in memory at a time, whatever the
// cache budget. A larger sort area is fresh memory for each statement (a page
// fault every 4 KiB, a fifth of the statement's time for 10^6 rows) and its rows,
// gathered in key order, miss the processor's caches; runs of this size,
// written to the run file and merged, cost less than one area for them all.
constexpr size_t MostSortBytes = size_t(16) << 20;

// Bytes of rows an ORDER BY sorts in memory at a time: what the table's
// index pages may take in the cache, as for the sort of index keys, up to
// `MostSortBytes`.
size_t SortBudget() {
    const TDataEngine* engine = GetDataEngine();
    const int64_t budget = engine != nullptr ? engine->MaxTableIndexBufferSize() : 0;
    return size_t(std::clamp<int64_t>(budget, 1, int64_t(MostSortBytes)));
}

// Bytes a sorted run is written in, and at most read back in at a time; the
// least a merge reads of a run at a time.
constexpr size_t RunChunkBytes = size_t(256) << 10;
constexpr size_t LeastRunReadBytes = size_t(32) << 10;

// ORDER BY of every row where no index gives the order: the rows wait in
// memory beside their primary keys and are appended in key order, so that
// the result's records lie in the order they are read in and its index keys
// come sorted. Past the budget the rows kept so far are sorted into a run in
// a temporary file, and the buffer takes the next rows; at the end the runs
// and the rows still in memory are merged as they are appended, so the
// result is one sequential run however many runs the sort took. Rows get
// the RecordIDs appends in the order met would give them.
class TSortedRows {
public:
    TSortedRows(TDataCursor& result, size_t budget)
        : Result(result), KeySize(size_t(result.GetCurrentKeySize())), Entry(KeySize + size_t(result.GetRecordSize())),
          ByBytes(result.KeysCompareAsBytes()), Budget(std::max(budget, Entry)), Counter(result.GetLastRecordId()),
          FromEmpty(result.GetPhysicalRecordCount() == 0), Bytes(Entry) {}
    ~TSortedRows() { CloseRunFile(); }
    TSortedRows(const TSortedRows&) = delete;
    TSortedRows& operator=(const TSortedRows&) = delete;

    // Takes `row` (its RecordID set when the result keeps the source's).
    void Add(uint8_t* row, bool keepIds) {
        if (!keepIds) TDataCursor::SetRecordID(row, NextAutoIncValue(Counter));
        Counter = CounterAfterAppend(Counter, TDataCursor::GetRecordID(row));
        ++Taken;
        if (Bytes.Bytes() + Entry > Budget) SpillRun();
        uint8_t* at = Bytes.Add(Budget);
        Result.BuildKey(row, at);
        std::memcpy(at + KeySize, row, Entry - KeySize);
    }

    // Appends every row taken, in key order, and leaves the RecordID counter
    // as appends in the order met would have.
    void AppendAll() {
        SortMemory();
        // The rows go in key order: the result's primary keys rise, and its
        // leaves are written as they come. The other index keys deferred by
        // the appends take their memory in one piece.
        Result.DeferredPrimaryKeysRise();
        Result.ReserveDeferredKeys(Taken);
        AppendKeepingIds(Result, Counter, [&](const auto& appendOne) {
            // Rows that need nothing of an append but their place go to the
            // data file a batch at a time.
            std::optional<TRecordBatchAppend> batch;
            if (TRecordBatchAppend::Possible(Result)) batch.emplace(Result, KeySize);
            const auto append = [&](uint8_t* row, const uint8_t* key) {
                if (batch)
                    batch->Add(row, key);
                else
                    appendOne(row, key);
            };
            if (Runs.empty()) {
                // The rows lie where they were met: each one in key order is
                // a miss in the caches, which the appends before it hide when
                // it is asked for a few rows ahead.
                const size_t count = Order.size();
                for (size_t i = 0; i < count; ++i) {
                    if (i + PrefetchRows < count) Prefetch(Order[i + PrefetchRows].At);
                    append(Order[i].At + KeySize, Order[i].At);
                }
            } else {
                Merge(append);
            }
            if (batch) batch->Finish();
        });
        InKeyOrder = FromEmpty && Result.GetPhysicalRecordCount() == Taken;
        Bytes.Clear();
        Order.clear();
        Runs.clear();
        Taken = 0;
        CloseRunFile();
    }

    // The result was empty, and `AppendAll` gave it every record it holds,
    // in key order.
    bool AppendedInKeyOrder() const { return InKeyOrder; }

private:
    struct TOrder {
        uint64_t Prefix;  // the key's first 8 bytes, big-endian, when keys compare as bytes
        uint8_t* At;      // the entry
    };
    // The entries in memory, in blocks that are never moved: growing takes a
    // new block instead of copying the entries into a larger one, so that the
    // memory a sort touches is about the bytes of its rows. The blocks are
    // kept for the next run; a small result takes a small first block.
    class TEntryBlocks {
    public:
        explicit TEntryBlocks(size_t entry) : Entry(entry) {}
        size_t Count() const { return Entries; }
        size_t Bytes() const { return Entries * Entry; }
        void Clear() {
            for (TBlock& block : Blocks) block.Used = 0;
            Current = 0;
            Entries = 0;
        }
        // Room for one entry more, the blocks' bytes within `limit` in all
        // where the entries fit it.
        uint8_t* Add(size_t limit) {
            while (Current < Blocks.size() && Blocks[Current].Used == Blocks[Current].Capacity) ++Current;
            if (Current == Blocks.size()) {
                size_t bytes = std::clamp(Allocated, LeastBlockBytes, MostBlockBytes);
                bytes = std::min(bytes, limit > Allocated ? limit - Allocated : 0);
                const size_t capacity = std::max<size_t>(bytes / Entry, 1);
                Blocks.push_back({std::make_unique_for_overwrite<uint8_t[]>(capacity * Entry), capacity, 0});
                Allocated += capacity * Entry;
            }
            TBlock& block = Blocks[Current];
            uint8_t* at = block.Data.get() + block.Used * Entry;
            ++block.Used;
            ++Entries;
            return at;
        }
        template <class Visit>
        void ForEach(Visit&& visit) const {
            for (const TBlock& block : Blocks)
                for (size_t i = 0; i < block.Used; ++i) visit(block.Data.get() + i * Entry);
        }

    private:
        static constexpr size_t LeastBlockBytes = size_t(64) << 10;
        static constexpr size_t MostBlockBytes = size_t(4) << 20;
        struct TBlock {
            std::unique_ptr<uint8_t[]> Data;
            size_t Capacity;  // entries
            size_t Used;      // entries
        };
        const size_t Entry;
        std::vector<TBlock> Blocks;
        size_t Current = 0;    // the first block that may have room
        size_t Entries = 0;
        size_t Allocated = 0;  // bytes of all blocks
    };

    // A sorted run in the run file, read back a chunk at a time.
    struct TRun {
        int64_t Offset = 0;          // of its next unread entry in the file
        int64_t Left = 0;            // entries not yet read into `Chunk`
        std::vector<uint8_t> Chunk;  // entries read, from `Position` on not yet handed out
        size_t Position = 0;
    };

    // Rows asked for ahead of their append.
    static constexpr size_t PrefetchRows = 4;
    // Asks for the lines of the entry at `at` (its key and row).
    void Prefetch(const uint8_t* at) const {
        __builtin_prefetch(at);
        __builtin_prefetch(at + Entry - 1);
    }

    uint64_t Prefix(const uint8_t* key) const {
        uint64_t prefix = 0;
        for (size_t i = 0; i < 8; ++i) prefix = (prefix << 8) | (i < KeySize ? key[i] : 0);
        return prefix;
    }
    // Keys end in the RecordID, so no two are equal.
    bool Before(const uint8_t* a, const uint8_t* b) const {
        return ByBytes ? std::memcmp(a, b, KeySize) < 0 : Result.CompareKeys(a, b, int32_t(KeySize)) < 0;
    }

    // `Order`: the entries in memory in key order.
    void SortMemory() {
        Order.clear();
        Order.reserve(Bytes.Count());
        Bytes.ForEach([&](uint8_t* at) { Order.push_back({ByBytes ? Prefix(at) : 0, at}); });
        std::sort(Order.begin(), Order.end(), [&](const TOrder& a, const TOrder& b) {
            if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
            return Before(a.At, b.At);
        });
    }

    [[noreturn]] void RaiseOsError() { Result.RaiseError(uint16_t(MapOsError())); }

    void CloseRunFile() {
        if (RunFile != INVALID_FILE_HANDLE) CloseFileHandle(RunFile);
        RunFile = INVALID_FILE_HANDLE;
        if (!RunFileName.empty()) DeleteDiskFile(RunFileName);
        RunFileName.clear();
        FileEnd = 0;
    }

    void OpenRunFile() {
        const std::string folder = Result.GetSession().GetPrivateDir();
        for (int32_t attempt = 0;; ++attempt) {
            RunFileName = folder + "sortrun" + std::to_string(attempt) + ".tmp";
            RunFile = CreateExclusiveFile(RunFileName, true, false);
            if (RunFile != INVALID_FILE_HANDLE) return;
            if (LastOsError() != EEXIST || attempt > 1000) {
                RunFileName.clear();
                RaiseOsError();
            }
        }
    }

    // Sorts the rows in memory into a run at the end of the run file; the
    // buffer is then empty and keeps its memory for the next rows.
    void SpillRun() {
        if (RunFile == INVALID_FILE_HANDLE) OpenRunFile();
        SortMemory();
        TRun run;
        run.Offset = FileEnd;
        run.Left = int64_t(Order.size());
        Chunk.clear();
        Chunk.reserve(RunChunkBytes + Entry);
        auto flush = [&] {
            if (Chunk.empty()) return;
            if (WriteFileAt(RunFile, Chunk.data(), int32_t(Chunk.size()), FileEnd) != int32_t(Chunk.size()))
                RaiseOsError();
            FileEnd += int64_t(Chunk.size());
            Chunk.clear();
        };
        for (const TOrder& entry : Order) {
            Chunk.insert(Chunk.end(), entry.At, entry.At + Entry);
            if (Chunk.size() >= RunChunkBytes) flush();
        }
        flush();
        Runs.push_back(std::move(run));
        Bytes.Clear();
        Order.clear();
    }

    // The next entry of `run`, read from the file when its chunk is used up;
    // nil after its last.
    uint8_t* RunHead(TRun& run, size_t chunkEntries) {
        if (run.Position < run.Chunk.size()) return run.Chunk.data() + run.Position;
        if (run.Left == 0) return nullptr;
        const int64_t count = std::min<int64_t>(run.Left, int64_t(chunkEntries));
        run.Chunk.resize(size_t(count) * Entry);
        if (ReadFileAt(RunFile, run.Chunk.data(), int32_t(run.Chunk.size()), run.Offset) != int32_t(run.Chunk.size()))
            RaiseOsError();
        run.Offset += int64_t(run.Chunk.size());
        run.Left -= count;
        run.Position = 0;
        return run.Chunk.data();
    }

    // Hands `append` the rows of every run and of memory in key order: a heap
    // of the sources' next entries, the first on top.
    template <class Append>
    void Merge(const Append& append) {
        // Each run reads its share of the budget at a time, within bounds
        // that keep the reads few and the buffers small.
        const size_t share = std::clamp(Budget / (Runs.size() + 1), LeastRunReadBytes, RunChunkBytes);
        const size_t chunkEntries = std::max<size_t>(share / Entry, 1);
        // A head carries its key's first bytes, which decide most matches
        // without reading the entries.
        struct THead {
            uint64_t Prefix;  // as `TOrder`'s
            uint8_t* Entry;
            size_t Source;    // a run, or the memory after the last run
        };
        const auto headOf = [&](uint8_t* entry, size_t source) {
            return THead{ByBytes ? Prefix(entry) : 0, entry, source};
        };
        std::vector<THead> heap;
        heap.reserve(Runs.size() + 1);
        for (size_t r = 0; r < Runs.size(); ++r)
            if (uint8_t* head = RunHead(Runs[r], chunkEntries)) heap.push_back(headOf(head, r));
        size_t memory = 0;  // the next entry of `Order`
        const size_t memorySource = Runs.size();
        auto memoryHead = [&]() -> uint8_t* {
            return memory < Order.size() ? Order[memory].At : nullptr;
        };
        if (uint8_t* head = memoryHead()) heap.push_back(headOf(head, memorySource));
        const auto later = [&](const THead& a, const THead& b) {
            if (a.Prefix != b.Prefix) return a.Prefix > b.Prefix;
            return Before(b.Entry, a.Entry);
        };
        std::make_heap(heap.begin(), heap.end(), later);
        while (!heap.empty()) {
            THead& top = heap.front();
            append(top.Entry + KeySize, top.Entry);
            uint8_t* next;
            if (top.Source == memorySource) {
                ++memory;
                if (memory + PrefetchRows < Order.size()) Prefetch(Order[memory + PrefetchRows].At);
                next = memoryHead();
            } else {
                TRun& run = Runs[top.Source];
                run.Position += Entry;
                next = RunHead(run, chunkEntries);
            }
            if (next == nullptr) {
                std::pop_heap(heap.begin(), heap.end(), later);
                heap.pop_back();
                continue;
            }
            // The new head sinks to its place below the top.
            top = headOf(next, top.Source);
            size_t at = 0;
            for (;;) {
                size_t child = 2 * at + 1;
                if (child >= heap.size()) break;
                if (child + 1 < heap.size() && later(heap[child], heap[child + 1])) ++child;
                if (!later(heap[at], heap[child])) break;
                std::swap(heap[at], heap[child]);
                at = child;
            }
        }
    }

    TDataCursor& Result;
    size_t KeySize;
    size_t Entry;  // the key, then the row
    bool ByBytes;
    size_t Budget;
    int32_t Counter;
    bool FromEmpty;               // the result held no record
    bool InKeyOrder = false;      // `AppendedInKeyOrder`
    int64_t Taken = 0;            // rows taken in all
    TEntryBlocks Bytes;           // entries in memory, kept for the next run
    std::vector<TOrder> Order;
    std::vector<uint8_t> Chunk;   // a run's bytes on their way to the file
    std::vector<TRun> Runs;
    std::string RunFileName;
    TFileHandle RunFile = INVALID_FILE_HANDLE;
    int64_t FileEnd = 0;
};

// A first look at a candidate of a TOP kept in memory, before its result row
// is built: its ORDER BY values, read in place from the source row, against
// those of the row that falls out next, column by column. A candidate whose
// values sort after that row's would be refused by the heap for its key
// anyway. Each column compares as its key field does: NULL first, numbers by
// value, text as stored in the result (trailing blanks dropped, upper-cased
// for a case-insensitive order) by the result's collation, and a descending
// column the other way. The columns are compared while they are such values
// and equal; anything else, NaN and zeros of two signs included, is left to
// the heap, and so are rows equal in every column looked at (the heap breaks
// the tie by RecordID).
class TTopGate {
public:
    // Nil unless the first key field of the result's primary index is such
    // a column, copied from a source field of the same type; the later
    // ORDER BY fields take part while they are such columns too.
    static std::optional<TTopGate> For(TDataQuery& query, TDataCursor& result) {
        const TIndexDescriptor& index = result.GetIndexDescriptor(PrimaryIndexSlot);
        const int32_t orderFields = std::min<int32_t>(int32_t(query.OrderByFields.size()), index.FieldCount());
        std::vector<TColumn> columns;
        // Only fields the key holds whole: the heap compares no more.
        int32_t keyBytes = 0;
        for (int32_t f = 0; f < orderFields; ++f) {
            std::optional<TColumn> column = ColumnOf(query, result, index, f);
            if (!column) break;
            keyBytes += 1 + column->CompareSize;
            if (keyBytes > result.GetCurrentKeySize()) break;
            columns.push_back(*column);
        }
        if (columns.empty()) return std::nullopt;
        return TTopGate(result, index.CaseInsensitive(), std::move(columns));
    }

    // False when the candidate cannot be among the n rows.
    bool Admits(const TTopRows& top) {
        const uint8_t* last = top.LastKeptRow();
        if (last == nullptr) return true;
        if (top.ChangeCount() != Seen) {
            Seen = top.ChangeCount();
            for (TColumn& column : Columns) ReadLast(column, last);
        }
        for (const TColumn& column : Columns) {
            // The source field's NULL byte and value, read in place.
            const uint8_t* field = column.Source->RecordBuffer() + column.SourceNull;
            int order = 0;
            if (column.Type == dtString) {
                order = CompareText(column, field);
            } else {
                const TValue candidate = Decode(column.Type, field[0] == 0, field + 1);
                if (!Compare(candidate, column.Last, order)) return true;
            }
            if (order != 0) return column.Descending ? order > 0 : order < 0;
        }
        return true;
    }

private:
    struct TValue {
        bool IsNull = true;
        bool IsFloat = false;
        int64_t Integer = 0;
        double Float = 0;
    };
    struct TColumn {
        TSourceTable* Source;
        size_t SourceNull;    // offset of the source field's NULL byte
        int32_t Number;       // of the result field
        uint8_t Type;
        bool Descending;
        int32_t CompareSize;  // of the key field
        int32_t Capacity;     // characters a text holds
        bool TrimBlanks;      // a text that is not of fixed width
        TValue Last;          // of the row that falls out next
        std::string LastText;  // its text as its key holds it
    };

    TTopGate(TDataCursor& result, bool caseInsensitive, std::vector<TColumn> columns)
        : Result(result), Locale(result.GetLocaleId()), CaseInsensitive(caseInsensitive),
          Columns(std::move(columns)) {
        size_t longest = 0;
        for (const TColumn& column : Columns) longest = std::max(longest, size_t(column.Capacity));
        Text.resize(longest + 1);
        if (CaseInsensitive && Locale == 0) {
            for (int c = 0; c < 256; ++c) {
                char one[2] = {char(c), 0};
                LocaleUpperCase(0, one);
                Upper[size_t(c)] = uint8_t(one[0]);
            }
        }
    }

    static std::optional<TColumn> ColumnOf(TDataQuery& query, TDataCursor& result, const TIndexDescriptor& index,
                                           int32_t f) {
        const int32_t column = index.FieldNumber(f);
        if (column <= 0) return std::nullopt;
        for (size_t i = 0; i < query.ResultFields.size(); ++i) {
            const TResultField& field = *query.ResultFields[i];
            const int32_t n = field.ResultPosition > 0 ? field.ResultPosition : int32_t(i) + 1;
            if (n != column) continue;
            if (field.Calculated || field.AggregateKind != akNone || field.SourceTable == nullptr ||
                field.SourceTable->Cursor == nullptr || field.SourceFieldNumber <= 0)
                return std::nullopt;
            const TFieldDescriptor* source =
                field.SourceTable->Cursor->GetPhysicalFieldDescriptor(field.SourceFieldNumber);
            const TFieldDescriptor* target = result.GetPhysicalFieldDescriptor(column);
            if (source == nullptr || target == nullptr || source->Type() != target->Type() ||
                source->PhysicalSize() != target->PhysicalSize() || !Comparable(*source) ||
                source->Subtype() != target->Subtype() || target->CharCase() != 0 || target->Computed())
                return std::nullopt;
            const int32_t size = source->PhysicalSize();
            return TColumn{field.SourceTable,
                           source->NullOffset(),
                           column,
                           source->Type(),
                           index.FieldDescending(f),
                           GetFieldCompareSize(*source),
                           std::max(size - 1, 0),
                           source->Subtype() != dstFixedChar,
                           {},
                           {}};
        }
        return std::nullopt;
    }

    static bool Comparable(const TFieldDescriptor& field) {
        switch (field.Type()) {
            case dtSmallInt: case dtWord: case dtInteger: case dtLargeInt: case dtDate: case dtTime: case dtFloat:
            case dtTimestamp: case dtBoolean: case dtBCD: return true;
            case dtString: return field.PhysicalSize() > 0;
            default: return false;
        }
    }

    void ReadLast(TColumn& column, const uint8_t* record) {
        alignas(8) uint8_t bytes[BcdValueSize + 8] = {};
        bool isNull = true;
        if (column.Type != dtString) {
            Result.GetPhysicalField(column.Number, record, bytes, isNull);
            column.Last = Decode(column.Type, isNull, bytes);
            return;
        }
        Result.GetPhysicalField(column.Number, record, Text.data(), isNull);
        column.Last.IsNull = isNull;
        const size_t length = strnlen(reinterpret_cast<const char*>(Text.data()), size_t(column.Capacity));
        column.LastText.assign(reinterpret_cast<const char*>(Text.data()), length);
        if (CaseInsensitive) LocaleUpperCase(Locale, column.LastText);
    }

    static TValue Decode(uint8_t type, bool isNull, const uint8_t* bytes) {
        TValue value;
        value.IsNull = isNull;
        if (value.IsNull) return value;
        auto take = [&](auto typed) {
            std::memcpy(&typed, bytes, sizeof typed);
            return typed;
        };
        switch (type) {
            case dtSmallInt: value.Integer = take(int16_t()); break;
            case dtWord: value.Integer = take(uint16_t()); break;
            case dtBoolean: value.Integer = NormalizeBoolean(take(int16_t())); break;
            case dtInteger: case dtDate: case dtTime: value.Integer = take(int32_t()); break;
            case dtLargeInt: value.Integer = take(int64_t()); break;
            case dtBCD: value.Integer = BCDToCurrency(take(TBcd())); break;
            default:
                value.IsFloat = true;
                value.Float = take(double());
                break;
        }
        return value;
    }

    // `order` -1, 0 or 1; false when the values leave the order to the keys:
    // a NaN, or floats equal as numbers whose bits differ (zeros of two signs).
    static bool Compare(const TValue& a, const TValue& b, int& order) {
        if (a.IsNull || b.IsNull) {
            order = int(!a.IsNull) - int(!b.IsNull);
            return true;
        }
        if (!a.IsFloat) {
            order = (a.Integer > b.Integer) - (a.Integer < b.Integer);
            return true;
        }
        if (std::isnan(a.Float) || std::isnan(b.Float)) return false;
        order = (a.Float > b.Float) - (a.Float < b.Float);
        return order != 0 || std::memcmp(&a.Float, &b.Float, sizeof(double)) == 0;
    }

    // The source text in `field` (its NULL byte first) against the last row's,
    // ascending: the text as the result stores it, an empty one as NULL.
    int CompareText(const TColumn& column, const uint8_t* field) {
        const char* text = reinterpret_cast<const char*>(field + 1);
        size_t length = field[0] == 0 ? 0 : strnlen(text, size_t(column.Capacity));
        if (column.TrimBlanks)
            while (length > 0 && text[length - 1] == ' ') --length;
        if (length == 0 || column.Last.IsNull) return int(length != 0) - int(!column.Last.IsNull);
        const std::string& last = column.LastText;
        if (Locale == 0) {
            const size_t common = std::min(length, last.size());
            int c = 0;
            if (!CaseInsensitive) {
                c = std::memcmp(text, last.data(), common);
            } else {
                for (size_t i = 0; i < common && c == 0; ++i)
                    c = int(Upper[uint8_t(text[i])]) - int(uint8_t(last[i]));
            }
            if (c != 0) return c < 0 ? -1 : 1;
            return (length > last.size()) - (length < last.size());
        }
        // A collated compare takes zero-terminated texts.
        std::memcpy(Text.data(), text, length);
        Text[length] = 0;
        char* copy = reinterpret_cast<char*>(Text.data());
        if (CaseInsensitive) LocaleUpperCase(Locale, copy);
        const int c = CollateCompare(Locale, copy, last.c_str(), size_t(column.CompareSize), TextCase::Sensitive);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }

    TDataCursor& Result;
    uint32_t Locale;
    bool CaseInsensitive;
    std::vector<TColumn> Columns;
    std::vector<uint8_t> Text;          // a text while it is read or collated
    std::array<uint8_t, 256> Upper{};   // locale 0's upper case, when case is ignored
    uint64_t Seen = ~uint64_t(0);
};

// The values met so far of the one column of a DISTINCT, read straight from
// the source row: a value met before makes a row met before, found out
// without building the row. Equal value bytes give equal result rows (the
// row's only column is the value as it is, a float zero as +0.0), so a value
// found here is always a duplicate; a row whose value is new still goes
// through the row set, which alone decides what a duplicate is.
class TSeenValues {
public:
    static std::unique_ptr<TSeenValues> For(TDataQuery& query) {
        if (query.ResultFields.size() != 1) return nullptr;
        const TResultField& field = *query.ResultFields.front();
        if (field.Calculated || field.AggregateKind != akNone || field.SourceTable == nullptr ||
            field.SourceTable->Cursor == nullptr || field.SourceFieldNumber <= 0)
            return nullptr;
        const TFieldDescriptor* source =
            field.SourceTable->Cursor->GetPhysicalFieldDescriptor(field.SourceFieldNumber);
        if (source == nullptr || source->Type() == dtBlob || source->PhysicalSize() <= 0 ||
            size_t(source->PhysicalSize()) + WidenedValueRoom > ValueBufferSize)
            return nullptr;
        return std::unique_ptr<TSeenValues>(new TSeenValues(*field.SourceTable, field.SourceFieldNumber, *source));
    }
    TSeenValues(const TSeenValues&) = delete;
    TSeenValues& operator=(const TSeenValues&) = delete;

    // False when the current source row's value was met before; the value is
    // remembered otherwise.
    bool IsNew() {
        if (Values.Bytes() > MaxRowMemory || Small.size() * sizeof(uint64_t) > MaxRowMemory) return true;
        alignas(8) uint8_t value[ValueBufferSize];
        std::memset(value, 0, Size + WidenedValueRoom);
        bool isNull = false;
        Table.Cursor->GetPhysicalField(FieldNumber, Table.RecordBuffer(), value, isNull);
        Key[0] = isNull ? 0 : 1;
        if (isNull) {
            std::memset(&Key[1], 0, Size);
        } else {
            if (IsFloat) TDataQuery::PositiveFloatZero(value);
            std::memcpy(&Key[1], value, Size);
        }
        if (Key.size() > sizeof(uint64_t)) return !Values.Seen(Key.data());
        uint64_t word = 0;
        std::memcpy(&word, Key.data(), Key.size());
        return AddSmall(word);
    }

private:
    TSeenValues(TSourceTable& table, int32_t fieldNumber, const TFieldDescriptor& field)
        : Table(table), FieldNumber(fieldNumber), Size(size_t(field.PhysicalSize())),
          IsFloat(field.Type() == dtFloat), Key(1 + Size, 0), Values(1 + Size, 0) {}

    // A key of up to 8 bytes as one word in an open-addressing set; false
    // when it was there. No key is all ones: its first byte is 0 or 1.
    bool AddSmall(uint64_t word) {
        static constexpr uint64_t Empty = ~uint64_t(0);
        if ((SmallCount + 1) * 2 > Small.size()) {
            std::vector<uint64_t> old(std::max<size_t>(Small.size() * 2, 64), Empty);
            old.swap(Small);
            SmallCount = 0;
            for (uint64_t kept : old)
                if (kept != Empty) AddSmall(kept);
        }
        const size_t mask = Small.size() - 1;
        for (size_t slot = size_t(HashRowBytes(reinterpret_cast<const uint8_t*>(&word), sizeof word)) & mask;;
             slot = (slot + 1) & mask) {
            if (Small[slot] == word) return false;
            if (Small[slot] == Empty) {
                Small[slot] = word;
                ++SmallCount;
                return true;
            }
        }
    }

    TSourceTable& Table;
    int32_t FieldNumber;
    size_t Size;
    bool IsFloat;
    std::vector<uint8_t> Key;  // the NULL byte, then the value's bytes
    TDistinctRows Values;      // keys of more than 8 bytes
    std::vector<uint64_t> Small;
    size_t SmallCount = 0;
};

// Puts the result cursor on its primary index while a TOP keeps rows in
// memory (their keys are primary keys) and back afterwards.
class TPrimaryIndexScope {
public:
    TPrimaryIndexScope(TDataCursor& result, bool active) : Result(result), Saved(result.GetIndexNumber()) {
        Active = active && Saved != PrimaryIndexSlot;
        if (Active) Result.SwitchToIndex(PrimaryIndexSlot);
    }
    ~TPrimaryIndexScope() {
        if (!Active) return;
        try {
            Result.SwitchToIndex(Saved);
        } catch (...) {
            // The generation's own outcome counts.
        }
    }
    TPrimaryIndexScope(const TPrimaryIndexScope&) = delete;
    TPrimaryIndexScope& operator=(const TPrimaryIndexScope&) = delete;

private:
    TDataCursor& Result;
    int32_t Saved;
    bool Active = false;
};

}  // namespace

bool TDataQuery::TopRowsInMemory() const {
    // Without ORDER BY the row limit ends the rows at n; in index order they
    // come sorted; set parts cut the merged rows; an INTO table keeps the
    // counters the appends and deletes leave; BLOB values live in the result
    // cursor's BLOB buffers until their row is appended.
    if (TopCount < 0 || !SetQueries.empty() || !HasOrderBy || OrderByIndexMatch || !IntoTableName.empty() ||
        HasBlobColumns)
        return false;
    TDataCursor& result = *ResultCursor;
    const int64_t bytes = int64_t(TopCount) * (result.GetRecordSize() + int64_t(sizeof(TKeyBuffer)));
    return bytes <= int64_t(MaxRowMemory);
}

bool TDataQuery::RowsSortedInMemory() const {
    // In index order the rows come sorted; set parts merge their rows into
    // the result; an INTO table keeps its records in the order met; BLOB
    // values live in the result cursor's BLOB buffers until their row is
    // appended.
    return TopCount < 0 && HasOrderBy && !OrderByIndexMatch && SetQueries.empty() && IntoTableName.empty() &&
           !HasBlobColumns;
}

bool TDataQuery::GenerateRows() {
    TDataCursor& result = *ResultCursor;
    TGenerationScope scope(*this, result.HasNoPrimaryKey() && SourceTables.size() == 1);
    const bool keepIds = result.KeepRecordIds;
    const bool appendDirectly = TopCount < 0 || !SetQueries.empty() || OrderByIndexMatch;
    const bool topInMemory = !appendDirectly && TopRowsInMemory();
    const bool sortInMemory = appendDirectly && RowsSortedInMemory();
    TPrimaryIndexScope primary(result, topInMemory || sortInMemory);
    std::optional<TTopRows> top;
    if (topInMemory) top.emplace(result, TopCount, int32_t(OrderByFields.size()));
    std::optional<TSortedRows> sorted;
    if (sortInMemory) sorted.emplace(result, SortBudget());
    uint8_t* source = FirstSourceTable()->RecordBuffer();
    // A result filled in one go from empty takes its rows first and has its
    // indexes written from their sorted keys after the last row, also when
    // the rows end early.
    // A lookup of one unique key gives one row at most, which its append
    // indexes for less than deferring costs.
    const TKeyRangeRows* range = FirstSourceTable()->WhereRange;
    const bool oneRow = HasJoin ? JoinGivesAboutOneRow(*this) : range != nullptr && range->AtMostOneRow();
    TDeferredResultKeys deferred(result, appendDirectly && !oneRow);
    // Rows the gate refuses would not count towards the row limit, and
    // their expressions would not be evaluated (nor raise).
    std::optional<TTopGate> gate =
        top && MaxRowCount < 0 && !HasRowExpressions ? TTopGate::For(*this, result) : std::nullopt;
    std::function<bool()> admit;
    if (gate) admit = [&] { return gate->Admits(*top); };
    const bool completed = ForEachCandidateRow([&](uint8_t* row, uint8_t* work) {
        if (keepIds) TDataCursor::SetRecordID(row, TDataCursor::GetRecordID(source));
        const uint8_t* dropped = nullptr;
        if (sorted)
            sorted->Add(row, keepIds);
        else if (appendDirectly)
            result.AppendRecord(row, false, true, true, true);
        else if (top)
            top->Offer(row, keepIds, dropped);
        else
            AppendWithinTop(row, work);
        // The row's BLOB values wait in BLOB buffers of the result, which its
        // append saves without closing them and a row left out never saves.
        ReleaseResultBlobs();
    }, admit);
    // After an abort too: the rows taken so far stay in the result.
    if (sorted) sorted->AppendAll();
    deferred.Finish(false);
    if (sorted && sorted->AppendedInKeyOrder()) result.MarkRecordsInKeyOrder();
    if (top) top->AppendAll();
    return completed;
}

bool TDataQuery::DistinctByIndex() const {
    // Every row of the one table, one column of it, nothing that cuts the
    // rows in the order they are read.
    if (HasJoin || SourceTables.size() != 1 || WhereCondition != nullptr || RowResidual || JoinResidual) return false;
    if (TopCount >= 0 || MaxRowCount >= 0 || !SetQueries.empty() || SubQueryRole != sqStatement ||
        SetOperation != soNone || ResultFields.size() != 1)
        return false;
    const TSourceTable& table = *SourceTables.front();
    const TResultField& field = *ResultFields.front();
    return table.RowCondition == nullptr && !field.Calculated && field.AggregateKind == akNone &&
           field.SourceTable == &table && field.SourceFieldNumber > 0;
}

bool TDataQuery::GenerateDistinctRows() {
    TDataCursor& result = *ResultCursor;
    bool completed = false;
    if (DistinctByIndex()) {
        TSourceTable& table = *FirstSourceTable();
        table.RangeRows = TDistinctKeyRows::Create(*table.Cursor, ResultFields.front()->SourceFieldNumber);
    }
    {
        TGenerationScope scope(*this, result.HasNoPrimaryKey() && SourceTables.size() == 1);
        const bool keepIds = result.KeepRecordIds;
        const bool appendDirectly = TopCount < 0 || !SetQueries.empty() || OrderByIndexMatch;
        const bool topInMemory = !appendDirectly && TopRowsInMemory();
        TPrimaryIndexScope primary(result, topInMemory);
        std::optional<TTopRows> top;
        if (topInMemory) top.emplace(result, TopCount, int32_t(OrderByFields.size()));
        // Rows met are found in memory, by hash; past the memory limit, or
        // while a TOP deletes rows from the result, in the result's "Distinct"
        // index by RecordHash, which holds exactly the rows kept. Under a TOP
        // kept in memory the set holds the rows the TOP keeps.
        TDistinctRows distinct(size_t(result.GetRecordSize()), size_t(TDataFileLayout::RecordHeaderSize));
        bool inMemory = appendDirectly || top || !HasOrderBy;
        // (A TOP deletes rows from the result: a value met might have gone.)
        std::unique_ptr<TSeenValues> seen = appendDirectly ? TSeenValues::For(*this) : nullptr;
        std::function<bool()> admit;
        if (seen) admit = [&] { return seen->IsNew(); };
        // Rows appended while the set in memory finds the duplicates leave
        // their index keys to a bulk build, written before the first search
        // of the "Distinct" index.
        TDeferredResultKeys deferred(result, appendDirectly && inMemory);
        uint8_t* source = FirstSourceTable()->RecordBuffer();
        completed = ForEachCandidateRow([&](uint8_t* row, uint8_t* work) {
            if (keepIds) TDataCursor::SetRecordID(row, TDataCursor::GetRecordID(source));
            if (top) {
                const uint8_t* dropped = nullptr;
                if (distinct.Contains(row) || !top->Offer(row, keepIds, dropped)) return;
                distinct.Seen(row);
                if (dropped != nullptr) distinct.Forget(dropped);
                // Rows that fell out are forgotten for good once they outnumber the kept ones.
                if (distinct.ForgottenCount() > size_t(std::max(TopCount, 64))) {
                    distinct.Clear();
                    top->ForEachRow([&](const uint8_t* kept) { distinct.Seen(kept); });
                }
                return;
            }
            if (inMemory) {
                if (distinct.Seen(row)) return;
                if (distinct.Bytes() > MaxRowMemory) {
                    distinct.Clear();
                    inMemory = false;
                    deferred.Finish(true);
                }
            } else {
                TDataCursor::SetRecordHash(row, result.ComputeRecordHash(row));
                if (result.FindRecordByKey(row, work)) return;
            }
            if (appendDirectly)
                result.AppendRecord(row, false, true, true, true);
            else
                AppendWithinTop(row, work);
        }, admit);
        deferred.Finish(false);
        if (top) top->AppendAll();
    }
    // The row limit cuts the distinct rows, never the rows they come from
    // (with set parts, the merged rows).
    if (MaxRowCount >= 0 && SetQueries.empty()) TrimResultRows(MaxRowCount);
    return completed;
}

bool TDataQuery::GenerateIdentityRow() {
    TDataCursor& result = *ResultCursor;
    std::vector<uint8_t> row(size_t(result.GetRecordSize()), 0);
    result.InitRecordBuffer(row.data());
    const int32_t identity = GetSession().LastAutoIncValue();
    result.PutPhysicalField(1, row.data(), &identity);
    result.AppendRecord(row.data(), false, true, true, true);
    return true;
}

void TDataQuery::PlanColumnCopies() {
    TDataCursor& result = *ResultCursor;
    ColumnCopies.clear();
    ValueColumns.clear();
    auto direct = [&](const TFieldDescriptor* from, const TFieldDescriptor* to) {
        if (from == nullptr || to == nullptr || to->Computed() || result.HasComputedFields) return false;
        if (from->Number() <= 0 || to->Number() <= 0) return false;  // RecordID and RecordHash have no NULL byte
        const uint8_t type = from->Type();
        return type == to->Type() && from->PhysicalSize() == to->PhysicalSize() && type != dtBlob &&
               type != dtString && type != dtBoolean;
    };
    for (size_t i = 0; i < ResultFields.size(); ++i) {
        const TResultField& field = *ResultFields[i];
        if (field.Calculated) continue;
        TSourceTable* table = field.SourceTable;
        if (!field.CountStar && field.AggregateKind == akNone && table != nullptr && table->Cursor != nullptr &&
            field.SourceFieldNumber > 0) {
            const TFieldDescriptor* from = table->Cursor->GetPhysicalFieldDescriptor(field.SourceFieldNumber);
            const TFieldDescriptor* to = result.GetPhysicalFieldDescriptor(ColumnNumber(field, i));
            if (direct(from, to)) {
                ColumnCopies.push_back({table, from->NullOffset(), to->NullOffset(), from->PhysicalSize(),
                                        from->Type() == dtFloat});
                continue;
            }
        }
        ValueColumns.push_back(i);
    }
    ColumnCopiesResult = &result;
}

void TDataQuery::FillSourceColumns(uint8_t* record) {
    TDataCursor& result = *ResultCursor;
    if (ColumnCopiesResult != &result) PlanColumnCopies();
    for (const TColumnCopy& copy : ColumnCopies) {
        const uint8_t* from = copy.Table->RecordBuffer() + copy.From;
        uint8_t* to = record + copy.To;
        if (from[0] == 0) {
            to[0] = 0;
            std::memset(to + 1, 0, copy.Size);
            continue;
        }
        to[0] = 1;
        std::memcpy(to + 1, from + 1, copy.Size);
        if (copy.Float) PositiveFloatZero(to + 1);
    }
    alignas(8) uint8_t value[ValueBufferSize];
    for (const size_t i : ValueColumns) {
        const TResultField& field = *ResultFields[i];
        const int32_t n = ColumnNumber(field, i);
        if (field.CountStar) {
            std::memset(value, 0, sizeof value);
            WriteResultValue(field, n, record, false, value);
            continue;
        }
        TSourceTable* table = field.SourceTable;
        if (table == nullptr || table->Cursor == nullptr || field.SourceFieldNumber <= 0) continue;
        TDataCursor& cursor = *table->Cursor;
        uint8_t* source = table->RecordBuffer();
        const TFieldDescriptor* descriptor = cursor.GetPhysicalFieldDescriptor(field.SourceFieldNumber);
        bool isNull = false;
        if (descriptor != nullptr && descriptor->Type() == dtBlob) {
            cursor.GetPhysicalField(field.SourceFieldNumber, source, nullptr, isNull);
            if (!isNull) cursor.CopyBlobTo(field.SourceFieldNumber, source, result, n, record);
            continue;
        }
        // The value's bytes and room for the widest form an aggregate makes
        // of it (a result column copies the source field's size otherwise).
        const size_t used = descriptor != nullptr ? size_t(descriptor->PhysicalSize()) + WidenedValueRoom : sizeof value;
        std::memset(value, 0, std::min(used, sizeof value));
        cursor.GetPhysicalField(field.SourceFieldNumber, source, value, isNull);
        WriteResultValue(field, n, record, isNull, value);
    }
}

void TDataQuery::EvaluateRowExpressions(uint8_t* record) {
    alignas(8) uint8_t value[ValueBufferSize];
    for (size_t i = 0; i < ResultFields.size(); ++i) {
        const TResultField& field = *ResultFields[i];
        if (!field.Calculated || field.GroupLevel || field.Expression == nullptr) continue;
        // An aggregate of an expression adds up its argument's values.
        TExpToken* tree = field.AggregateKind != akNone ? field.Expression->GetArgument(0) : field.Expression.get();
        if (tree == nullptr) continue;
        EvaluateOnSourceRows(tree);
        WriteExpressionValue(field, ColumnNumber(field, i), record, *tree, value);
    }
}

void TDataQuery::WriteExpressionValue(const TResultField& field, int32_t n, uint8_t* record, const TExpToken& tree,
                                      uint8_t* value) {
    TDataCursor& result = *ResultCursor;
    const TFieldDescriptor* descriptor = result.GetPhysicalFieldDescriptor(n);
    if (descriptor != nullptr && descriptor->Type() == dtBlob) {
        if (tree.IsNull) return;
        const bool text = tree.DataType == dtString || (tree.DataType == dtBlob && tree.SubType == dstMemo);
        const int32_t length = std::max(std::min(tree.DataSize, tree.BufferSize) - (text ? 1 : 0), 0);
        int32_t size = 0;
        result.OpenBlob(n, record, bomReadWrite, true, false, size);
        if (length > 0) result.PutBlob(n, record, true, length, tree.Bytes(), 0);
        return;
    }
    std::memset(value, 0, ValueBufferSize);
    if (!tree.IsNull && tree.Value != nullptr) {
        const int32_t length = std::min({tree.DataSize, tree.BufferSize, MaxExpressionValueSize});
        if (length > 0) std::memcpy(value, tree.Value, size_t(length));
    }
    WriteResultValue(field, n, record, tree.IsNull != 0, value);
}

bool TDataQuery::RowLimitReached(int32_t count) const {
    // Grouped and DISTINCT rows are cut once they are finished.
    // With set parts the limit cuts the merged rows: cut earlier, it would
    // change what EXCEPT and INTERSECT answer.
    const bool merged = HasGroupBy || Distinct || !SetQueries.empty();
    if (MaxRowCount >= 0 && count >= MaxRowCount && !merged) return true;
    if (TopCount < 0 || !SetQueries.empty() || HasHaving || HasGroupBy) return false;
    if (HasOrderBy && !OrderByIndexMatch) return false;
    // In index order the first n distinct rows are the answer. (The result
    // has no filter or range: its rows are the table's.)
    if (Distinct) return ResultCursor->GetTableRecordCount() >= TopCount;
    return count == TopCount;
}

void TDataQuery::AppendWithinTop(uint8_t* record, uint8_t* work) {
    if (TopCount <= 0) return;
    TDataCursor& result = *ResultCursor;
    const int32_t savedIndex = result.GetIndexNumber();
    result.SwitchToIndex(PrimaryIndexSlot);
    try {
        // Appends that do not reposition leave the view's numbers behind.
        bool append = result.GetTableRecordCount() < TopCount;
        bool dropLast = false;
        if (!append) {
            const int32_t keyFields = int32_t(OrderByFields.size());
            result.UpdateRangeOrdinals();
            result.SeekNearest(record, keyFields);
            // Beyond every kept row the nearest key is the last row's: the row
            // belongs among them only when the row landed on does not sort
            // before it. Most candidates of a long input end here.
            TKeyBuffer candidateKey{}, landedKey{};
            result.BuildKey(record, candidateKey.data());
            result.BuildKey(result.CurrentRecord.data(), landedKey.data());
            const int32_t length = result.KeyPrefixLength(keyFields, 0);
            append = dropLast = result.CompareKeys(landedKey.data(), candidateKey.data(), length) >= 0 &&
                                result.GetRecNo() <= TopCount;
        }
        if (append) result.AppendRecord(record, false, true, true, true);
        if (dropLast) {
            result.SetToEnd();
            if (result.GetPriorRecord(work) == 0) result.DeleteRecord(work, false);
        }
    } catch (...) {
        try {
            result.SwitchToIndex(savedIndex);
        } catch (...) {
            // The append's own failure counts.
        }
        throw;
    }
    result.SwitchToIndex(savedIndex);
}

void TDataQuery::TrimResultRows(int32_t count) {
    TDataCursor& result = *ResultCursor;
    if (result.GetTableRecordCount() <= count) return;
    const int32_t savedIndex = result.GetIndexNumber();
    result.SwitchToIndex(PrimaryIndexSlot);
    result.UpdateRangeOrdinals();
    std::vector<uint8_t> record(size_t(result.GetRecordSize()), 0);
    result.SetToEnd();
    while (result.GetTableRecordCount() > count && result.GetPriorRecord(record.data()) == 0) {
        result.DeleteRecord(record.data(), false);
        result.SetToEnd();
    }
    result.SwitchToIndex(savedIndex);
}

void TDataQuery::ReleaseResultBlobs() {
    TDataCursor& result = *ResultCursor;
    if (!result.BlobBuffers.empty()) result.FreeAllBlobs(true);
}

void TDataQuery::ReleaseSourceBlobs() {
    for (const auto& table : SourceTables) {
        TDataCursor* cursor = table->Cursor;
        if (cursor == nullptr || cursor->BlobBuffers.empty() || table->RecordBuffer() == nullptr) continue;
        cursor->PutBlobHandles(table->RecordBuffer(), true);
        cursor->FreeAllBlobs(true);
    }
}

}  // namespace varnok4
