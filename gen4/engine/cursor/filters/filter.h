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
#include <optional>
#include <string>
#include <vector>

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

// A filter tree of comparisons of stored columns with constants, joined by
// AND and OR, answered straight from a record image: each field is read where
// it lies, no copy of the record is made and no value is decoded into the
// tree. A comparison takes an integer, float, decimal, date, time, timestamp
// or boolean column against a constant the evaluator compares it with, or a
// string column against a string. The verdict is the evaluator's: NULL rules,
// collation, case, prefix length, mixed types and the order AND and OR stop
// in included; the root takes the same value. Where the evaluator would fail
// (a float that is not a number, a decimal beyond the currency range) the
// image is left undecided for the evaluator to answer. Made at the start of a
// record-by-record scan, so that it sees the constants' current values;
// `Usable` is false for every other tree, which the evaluator walks.
class TDirectComparison {
public:
    TDirectComparison(TDataCursor& cursor, TExpToken* tree);

    bool Usable() const { return !Parts.empty(); }
    // The verdict for a live record's image of the cursor's record size, or
    // nothing when the evaluator must decide.
    std::optional<bool> Verdict(const uint8_t* record);

private:
    // How a stored column is read and compared with its constant.
    enum class TRead : uint8_t {
        Text,
        Exact,           // an exact integer, against an exact integer
        Int32,           // a date or time, against its kind
        Currency,        // a decimal as currency, against a decimal
        Truth,           // a boolean or exact integer as true or false (= and <> only)
        Real,            // a float or an exact integer as an extended float
        DayAsMSecs,      // a date as the timestamp of its midnight
        CurrencyAsReal,  // a decimal's currency as an extended float
        CurrencyTimes,   // an exact integer times the currency factor
        DecimalAsDouble, // a decimal as the double nearest to it
    };
    // A comparison, or an AND or OR of the parts `Left` and `Right`.
    struct TPart {
        uint8_t Code = 0;  // ocAnd, ocOr or the comparison
        int32_t Left = -1;
        int32_t Right = -1;
        TRead Read = TRead::Exact;
        uint8_t FieldType = 0;
        bool ConstantNull = false;
        int32_t NullOffset = 0;  // the field's NULL byte; its value follows
        int32_t FieldSize = 0;   // the field's physical size
        int64_t Integer = 0;     // the constant of an exact, currency or truth comparison
        long double Real = 0;    // the constant of an extended-float comparison
        std::string Text;        // the constant of a text comparison
        size_t PartialLength = 0;
        bool CaseInsensitive = false;
    };
    // The part for `node`, its index; -1 when the node is not one.
    int32_t Compile(TDataCursor& cursor, TExpToken* node);
    bool CompileComparison(TDataCursor& cursor, TExpToken* node, TPart& part);
    // 1 passes, 0 fails, -1 undecided.
    int Decide(int32_t part, const uint8_t* record) const;
    int DecideComparison(const TPart& part, const uint8_t* record) const;
    bool TextPasses(const TPart& part, const uint8_t* record) const;

    std::vector<TPart> Parts;
    int32_t Top = -1;
    TExpToken* Root = nullptr;
    uint32_t LocaleId = 0;
};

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
    // Gives the tree's outer-query constants their current values; true when one
    // of them now holds another value than before.
    bool BindParameters(void* query, ColumnReader readColumn, uint32_t localeId);
    // The records of `node` into `bitmap`, through indexes where they answer.
    // `mode` is the code of the enclosing operator: with AND (10) the bitmap
    // holds the candidates and a record-by-record part visits only those.
    void EvaluateFilterTree(TRecordsBitmap& bitmap, TExpToken* node, uint8_t mode);
    // One comparison of the walk index's first field with a constant.
    void EvaluateComparisonRange(TRecordsBitmap& bitmap, uint8_t code, int32_t partialLength,
                                 const TExpToken* constant, const TExpToken* column);
    void EvaluateBetweenRange(TRecordsBitmap& bitmap, uint8_t code, const TExpToken* high,
                              const TExpToken* low, const TExpToken* column);
    // The records whose field `fieldNumber` holds every searched word of
    // `text` (a word ending in '*': any word it starts), from the full-text
    // index; every live record when no word is searched.
    void EvaluateTextSearch(TRecordsBitmap& bitmap, int32_t fieldNumber, int32_t length, const char* text,
                            const std::string& columnName);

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

    // The table as the bitmap was last evaluated against it. While the table
    // and the tree's constants stay as they are, evaluating the filter again
    // would give the same bitmap, so a re-bind that changed no constant keeps
    // it (`TDataCursor::BindFilterParameters`).
    TTableStamp Evaluated;
    // The tree's answer depends on the table and its constants alone: no
    // callback, sub-select or function that may answer otherwise next time.
    bool Repeatable = false;
};

}  // namespace varnok4
