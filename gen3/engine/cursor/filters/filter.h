// One filter of a generation-3 table cursor: a prepared expression tree or a
// callback, turned once into a bitmap of the physical records that pass.
//
// The cursor holds at most 64 filters (data_cursor.h); those with `AfterOthers`
// stay behind the others and, unless the indexes answer them whole, test only
// the records the active filters before them keep. A filter's bitmap is exact
// within the records it started from (range and live records, and for
// `AfterOthers` the earlier filters); bits outside them mean nothing, because
// the cursor's visible bitmap is always their AND.
//
// Evaluation keeps one rule everywhere: a step receives its candidates in the
// bitmap and leaves, among the candidates, exactly the records its node holds
// for. Index ranges may set bits outside the candidates; AND, OR and NOT cut
// them off before they combine. Record-by-record tests only the candidates.
#pragma once

#include <cstdint>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/support/expr_token.h"
#include "gen3/support/records_bitmap.h"

namespace varnok3 {

class TFilter {
public:
    // An expression filter (tree given) or a callback filter (tree null); on a
    // local cursor the tree is analysed and its AND chains reordered.
    TFilter(TDataCursor& cursor, TExpToken* tree, bool owns, TDataCursor::TFilterCallback callback, void* owner,
            bool afterOthers, bool estimateCosts, bool useCostRules);
    // Frees the tree when owned; the bitmap goes back to the pool.
    ~TFilter();
    TFilter(const TFilter&) = delete;
    TFilter& operator=(const TFilter&) = delete;

    void Activate() { Active = true; }
    void Deactivate() { Active = false; }
    // Fills `Bitmap` from its candidates; `restart` when the table changed.
    void Evaluate(bool& restart);
    // Record n changed or arrived: its bit after re-testing it.
    void IncludeRecord(int32_t n, const uint8_t* image);
    void ExcludeRecord(int32_t n);
    // Frees the old tree, keeps the new one and its level (no cost estimates).
    void SetExpression(TExpToken* tree);
    // True when the indexes should answer a node of this level and cost for
    // this many candidates.
    bool UseIndexFor(uint8_t level, int32_t cost, int32_t candidates) const;
    // The node's records among the bitmap's candidates.
    void EvaluateFilterTree(TRecordsBitmap& bitmap, TExpToken* node, bool& restart);
    // Tests every candidate record by record (node null: the callback).
    void EvaluatePlain(TRecordsBitmap& bitmap, const TExpToken* node, bool& restart);
    // Keeps among the candidates the records whose field holds every searched
    // word, from the full-text index.
    void EvaluateTextSearch(TRecordsBitmap& bitmap, uint16_t field, int32_t length, const char* text, bool& restart) {
        Cursor.MarkTextSearch(bitmap, field, text, length, restart);
    }
    // True when the record passes the node (or the callback).
    bool TestRecord(const TExpToken* node, const uint8_t* image, int32_t n);

    TDataCursor& Cursor;
    bool OwnsExpression = false;
    TExpToken* Expression = nullptr;
    TDataCursor::TFilterCallback Callback;
    void* CallbackOwner = nullptr;
    TRecordsBitmap* Bitmap = nullptr;  // from the pool, local cursors only
    bool Active = false;
    bool IsCallback = false;
    uint8_t OptimizeLevel = 0;
    bool AfterOthers = false;
    bool EstimateCosts = false;
    bool UseCostRules = false;
    int32_t ServerHandle = 0;

    // One operator of the column's condition with one constant (null: none)
    // through the column's index: the records it selects (`<>` and the
    // not-NULL test inverted already). With the cost rules, on a table in
    // byte order whose index counts its keys, a range over more than half of
    // the records is marked through its complement. False (the bitmap
    // unchanged) when the index cannot answer it.
    bool EvaluateComparison(TRecordsBitmap& bitmap, uint8_t op, bool& restart, int32_t partial,
                            const TExpToken* constant, const TDataCursor::TConditionForm& column);
    // BETWEEN (NOT BETWEEN inverted) through the column's index; false as above.
    bool EvaluateBetween(TRecordsBitmap& bitmap, uint8_t op, bool& restart, const TExpToken* upper,
                         const TExpToken* lower, const TDataCursor::TConditionForm& column);
    // Marks the keys outside the plan's one range (and its excluded runs) and
    // inverts, so that at most half of the keys are visited.
    void EvaluateComplement(TRecordsBitmap& bitmap, const TDataCursor::TKeyRangePlan& plan, bool& restart);

private:
    // Through the indexes: false when the node could not be answered there.
    bool EvaluateThroughIndex(TRecordsBitmap& bitmap, TExpToken* node, bool& restart);
    // Marks a planned range, through its complement when that visits fewer
    // keys (`knownCount`: its keys when counted already, else -1).
    void MarkRange(TRecordsBitmap& bitmap, const TDataCursor::TKeyRangePlan& plan, int32_t knownCount,
                   bool& restart);
};

}  // namespace varnok3
