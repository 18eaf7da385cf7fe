// One filter of a table cursor: an expression tree or a callback, evaluated
// into a bitmap of the physical records that pass.
//
// A cursor holds up to 64 filters in evaluation order: those without
// `EvaluateAfterOthers` first. The bitmaps of the active filters, ANDed with the
// range, make the cursor's view (data_cursor.h). A filter's bitmap exists only on
// local cursors; a remote cursor's filter lives on the server under
// `RemoteHandle`.
#pragma once

#include <cstdint>
#include <memory>

#include "gen4/engine/cursor/cursor_types.h"
#include "gen4/support/expr_evaluator.h"
#include "gen4/support/expr_tree.h"
#include "gen4/support/records_bitmap.h"

namespace varnok4 {

class TDataCursor;

// How much of a filter tree the indexes answer.
enum TOptimizationLevel : uint8_t {
    olUnoptimized = 0,         // "UN-OPTIMIZED"
    olPartiallyOptimized = 1,  // "PARTIALLY-OPTIMIZED"
    olOptimized = 2,           // "OPTIMIZED"
};

// The text of a level.
const char* OptimizationLevelName(uint8_t level);

class TFilter {
public:
    // A callback filter when `tree` is nullptr; an expression filter otherwise,
    // whose level the optimiser sets on a local cursor.
    TFilter(TDataCursor& cursor, TExpToken* tree, bool ownsTree, bool evaluateAfterOthers, bool costed,
            void* callbackData, TFilterCallback callback);
    // Frees the tree when the filter owns it.
    ~TFilter();
    TFilter(const TFilter&) = delete;
    TFilter& operator=(const TFilter&) = delete;

    void Activate() { Active = true; }
    void Deactivate() { Active = false; }
    // Evaluates the filter into its bitmap; `andMode`: only records whose bits
    // are set are tested, the others stay clear.
    void Evaluate(bool andMode);
    // Sizes the bitmap, sets the record's bit and tests the record; true when it
    // passes.
    bool IncludeRecord(int32_t number, const uint8_t* record);
    // The same for a record that changed.
    bool UpdateRecord(int32_t number, const uint8_t* record);
    void ExcludeRecord(int32_t number);
    // Gives the tree's outer-query constants their current values.
    void BindParameters(void* query, ColumnReader readColumn, uint32_t localeId);
    // The records of `node` into `bitmap`, through indexes where they answer.
    // `mode` is the code of the enclosing operator: with AND (10) the bitmap
    // holds the candidates and a record-by-record part visits only those.
    void EvaluateFilterTree(TRecordsBitmap& bitmap, TExpToken* node, uint8_t mode);
    // One comparison of the walk index's first field with a constant.
    void EvaluateComparisonRange(TRecordsBitmap& bitmap, uint8_t code, int32_t partialLength,
                                 const TExpToken* constant, const TExpToken* column);
    void EvaluateBetweenRange(TRecordsBitmap& bitmap, uint8_t code, const TExpToken* high,
                              const TExpToken* low, const TExpToken* column);

    TDataCursor& Cursor;
    bool OwnsTree = false;
    TExpToken* Tree = nullptr;
    void* CallbackData = nullptr;
    TFilterCallback Callback = nullptr;
    std::unique_ptr<TRecordsBitmap> Bitmap;  // local cursors only
    bool Active = false;
    bool IsCallback = false;
    uint8_t OptimizationLevel = olUnoptimized;
    bool EvaluateAfterOthers = false;
    int32_t RemoteHandle = 0;
    bool Reordered = false;  // the optimiser moved a condition of an AND chain
};

}  // namespace varnok4
