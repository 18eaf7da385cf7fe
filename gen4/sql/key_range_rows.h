// The rows of a FROM table whose WHERE part one index answers as one key range.
//
// A condition that is one comparison, or an AND chain of comparisons, of the
// first field of one index with constants (=, <, <=, >, >=, BETWEEN, = on a
// prefix) holds on one run of that index's keys (`TDataCursor::
// ConditionKeyRange`). Such a part needs no filter bitmap over the table: the
// count of its rows comes from the index's subtree key counts, and its rows
// are the records of the run's keys, listed once and read in physical record
// order, the order in which a filtered scan of the table reads them. Every
// answer therefore stays the filter's, the order of the rows included.
//
// The table's cursor carries no filter meanwhile; it stays in physical order
// and is positioned on each record read, so that its physical record number
// and its record lock work as after a scan. A record that another program
// deleted or changed since the list was made is tested again as a filter
// tests it on each read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gen4/engine/cursor/filters/filter_optimizer.h"
#include "gen4/support/expr_tree.h"

namespace varnok4 {

class TDataCursor;
class TUncachedRecords;

// Rows a source table steps through in place of its cursor's view.
class TSourceRows {
public:
    virtual ~TSourceRows() = default;
    // The rows, for progress and for a COUNT(*) that reads none of them.
    virtual int32_t Count() = 0;
    // Before the first row, or after the last one.
    virtual void SetToBegin() = 0;
    virtual void SetToEnd() = 0;
    // The next (prior) row into `buffer` and onto the cursor: 0, or
    // VARNOK_EOF (VARNOK_BOF) with `buffer` zeroed, like the cursor's steps.
    virtual uint16_t GetNextRecord(uint8_t* buffer) = 0;
    virtual uint16_t GetPriorRecord(uint8_t* buffer) = 0;
};

class TKeyRangeRows : public TSourceRows {
public:
    // The rows of `condition`, a prepared filter tree of the cursor's table,
    // when one key range answers it and holds at most `maxRows` keys (-1 any
    // number); nil (and the condition left with the caller) otherwise. Reads
    // index pages in a read frame of the cursor.
    static std::unique_ptr<TKeyRangeRows> Create(TDataCursor& cursor, TExpressionPtr& condition,
                                                 int32_t maxRows);
    // Whether `Create` would answer `condition`, which stays the caller's.
    static bool Answers(TDataCursor& cursor, TExpToken* condition, int32_t maxRows);
    ~TKeyRangeRows() override;
    TKeyRangeRows(const TKeyRangeRows&) = delete;
    TKeyRangeRows& operator=(const TKeyRangeRows&) = delete;

    // The range of the condition anew, after its constants took other values
    // (a join edge bound to the driver's next row); false, leaving the rows
    // empty, when one key range no longer answers it.
    bool Rebind();
    // Rebind for the next execution of a statement, whose WHERE part took new
    // values: false as well when the range now holds more than `maxRows` keys
    // (-1 any number), as `Create` would have answered.
    bool Refresh(int32_t maxRows);
    // The range is one whole key of a unique index: at most one row.
    bool AtMostOneRow() const { return OneKey; }
    TDataCursor& GetCursor() const { return Cursor; }
    // Rows read forwards through an exclusively opened table may come from
    // windows read past the data cache (uncached_records.h) when they are
    // many; set only where nothing changes the table while the rows are read.
    void SetReadPastCache(bool on) { ReadPastCache = on; }
    // The records listed last are read past the cache.
    bool ReadsPastCache() const { return Uncached != nullptr; }
    // A range of one unique key keeps each row it finds, by its key, for the
    // later lookups of the same key while the cursor is read for a canned
    // result (`TDataCursor::SkipFilterRetest`: nothing changes the table
    // meanwhile): a join edge looks the same few keys up again and again.
    // Only for rows that live no longer than that read.
    void KeepFoundRows(bool on);
    // Forgets the rows kept so far, keeping the room they took.
    void ForgetFoundRows();
    // The condition, still to be owned by a filter should the table need one.
    TExpToken* Condition() const { return Tree.get(); }
    TExpressionPtr ReleaseCondition() { return std::move(Tree); }
    // Keys of the range: the rows, from the subtree counts alone.
    int32_t Count() override;
    void SetToBegin() override;
    void SetToEnd() override;
    uint16_t GetNextRecord(uint8_t* buffer) override;
    uint16_t GetPriorRecord(uint8_t* buffer) override;

private:
    TKeyRangeRows(TDataCursor& cursor, TExpressionPtr condition, const TKeyRange& range, int32_t slot);
    // The records of the range in physical order, listed at first use; a
    // range of one unique key is never listed: its one record is looked up
    // when the rows step onto it (`StepOneKey`).
    void ListRecords();
    uint16_t StepOneKey(uint8_t* buffer, bool forwards);
    // The record just read onto the cursor, `n`, into `buffer` when it is
    // live and still passes.
    bool PassesAfterRead(int32_t n, uint8_t* buffer);
    // Reads record `n` into `buffer`; false when it no longer passes.
    // `window`: the list's position of `n`, for a read past the cache of the
    // records that follow it; -1 reads `n` through the cache.
    bool ReadListed(int32_t n, uint8_t* buffer, int64_t window = -1);

    TDataCursor& Cursor;
    TExpressionPtr Tree;
    TKeyRange Range;
    int32_t Slot = 0;
    int32_t Counted = -1;  // the keys of the range once counted
    bool OneKey = false;   // IsOneUniqueKey of the range
    bool ReadPastCache = false;
    std::unique_ptr<TUncachedRecords> Uncached;  // for the records listed last; nil: through the cache
    bool Listed = false;
    std::vector<int32_t> Records;
    // Read forwards through the cache, the records of the list up to this
    // position were brought into it by one read of their span; false once
    // the cache had no room for them, which leaves every record to its own
    // read.
    int64_t CachedThrough = -1;
    bool CacheAhead = true;
    // The record of the list the rows stand on: -1 before the first,
    // the list's size after the last (one key: 0 on its row, 1 after it).
    int64_t Current = -1;
    int32_t Found = -1;  // one key: its record, 0 none, -1 not looked up yet
    // What KeepFoundRows keeps (keys, record images, the table finding them)
    // stops growing at this size.
    static constexpr size_t MaxKeptBytes = size_t(16) << 20;
    struct TKeptRows;
    std::unique_ptr<TKeptRows> Kept;
};

// One row for each value of the first field of an index: the rows SELECT
// DISTINCT of that one column reads, without reading the others. A value's
// keys follow each other in the index, the one with the lowest RecordID first
// (the key of an index that is not unique ends in it); the walk reads that
// row and passes the value's other keys with one descent. (A scan of the
// table takes the value's first row in physical order, which is that row as
// long as records were only ever appended.)
class TDistinctKeyRows : public TSourceRows {
public:
    // Nil unless an index of the cursor's table leads with field
    // `fieldNumber` and its keys differ exactly where the values do: a field
    // of numbers, dates or times, or a text in byte order (locale 0) under an
    // index that keeps case.
    static std::unique_ptr<TDistinctKeyRows> Create(TDataCursor& cursor, int32_t fieldNumber);
    TDistinctKeyRows(const TDistinctKeyRows&) = delete;
    TDistinctKeyRows& operator=(const TDistinctKeyRows&) = delete;

    // The table's records, for progress.
    int32_t Count() override;
    void SetToBegin() override;
    // The walk goes forwards only: from the end there is no prior row.
    void SetToEnd() override;
    uint16_t GetNextRecord(uint8_t* buffer) override;
    uint16_t GetPriorRecord(uint8_t* buffer) override;

private:
    TDistinctKeyRows(TDataCursor& cursor, int32_t slot) : Cursor(cursor), Slot(slot) {}

    TDataCursor& Cursor;
    int32_t Slot;
    // The key field of the value read last; none before the first.
    TKeyBuffer Last{};
    int32_t LastLength = 0;
    bool AtEnd = false;
};

}  // namespace varnok4
