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

#include "gen4/engine/cursor/filter_optimizer.h"
#include "gen4/support/expr_tree.h"

namespace varnok4 {

class TDataCursor;

class TKeyRangeRows {
public:
    // The rows of `condition`, a prepared filter tree of the cursor's table,
    // when one key range answers it and holds at most `maxRows` keys (-1 any
    // number); nil (and the condition left with the caller) otherwise. Reads
    // index pages in a read frame of the cursor.
    static std::unique_ptr<TKeyRangeRows> Create(TDataCursor& cursor, TExpressionPtr& condition,
                                                 int32_t maxRows);
    TKeyRangeRows(const TKeyRangeRows&) = delete;
    TKeyRangeRows& operator=(const TKeyRangeRows&) = delete;

    // The condition, still to be owned by a filter should the table need one.
    TExpToken* Condition() const { return Tree.get(); }
    TExpressionPtr ReleaseCondition() { return std::move(Tree); }
    // Keys of the range: the rows, from the subtree counts alone.
    int32_t Count();
    // Before the first row, or after the last one.
    void SetToBegin();
    void SetToEnd();
    // The next (prior) row into `buffer` and onto the cursor: 0, or
    // VARNOK_EOF (VARNOK_BOF) with `buffer` zeroed, like the cursor's steps.
    uint16_t GetNextRecord(uint8_t* buffer);
    uint16_t GetPriorRecord(uint8_t* buffer);

private:
    TKeyRangeRows(TDataCursor& cursor, TExpressionPtr condition, const TKeyRange& range, int32_t slot);
    // The records of the range in physical order, listed at first use.
    void ListRecords();
    // Reads record `n` into `buffer`; false when it no longer passes.
    bool ReadListed(int32_t n, uint8_t* buffer);

    TDataCursor& Cursor;
    TExpressionPtr Tree;
    TKeyRange Range;
    int32_t Slot = 0;
    int32_t Counted = -1;  // the keys of the range once counted
    bool Listed = false;
    std::vector<int32_t> Records;
    // The record of the list the rows stand on: -1 before the first,
    // the list's size after the last.
    int64_t Current = -1;
};

}  // namespace varnok4
