// One filter of a cursor: creation with its grade, record-wise upkeep of its
// bitmap, and the binding of outer-query constants.
#include "gen4/engine/cursor/filters/filter.h"

#include <algorithm>
#include <cstring>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter_optimizer.h"
#include "gen4/support/collation.h"
#include "gen4/support/expr_evaluator.h"
#include "gen4/support/expr_fold.h"
#include "gen4/support/expr_value_access.h"
#include "gen4/support/expr_verifier.h"

namespace varnok4 {

const char* OptimizationLevelName(uint8_t level) {
    switch (level) {
        case olOptimized: return "OPTIMIZED";
        case olPartiallyOptimized: return "PARTIALLY-OPTIMIZED";
        default: return "UN-OPTIMIZED";
    }
}

// --- Filters ------------------------------------------------------------------------------------

namespace {

// A tree whose answer on a table depends on nothing but the table and the
// tree's constants: operators, columns of the table, constants, and of the
// functions only the case functions and TEXTSEARCH, which filters answer
// through indexes. Anything else (an IN over a sub-select, a function that may
// answer otherwise the next time it is called) makes it unrepeatable.
bool IsRepeatableTree(const TExpToken* node) {
    if (node == nullptr) return true;
    switch (node->TokenClass) {
        // A filter reads every column from the record under test.
        case tcConstantValue:
        case tcColumnName: return true;
        case tcUnaryOperator:
        case tcBinaryOperator:
        case tcCompareOperator: break;
        case tcExtendedOperator:
            if (node->Code == ocInSubquery || node->Code == ocNotInSubquery) return false;
            break;
        case tcFunctionName:
            if (node->Code == ocUpper || node->Code == ocLower || TExpressionVerifier::IsTextSearchFunction(node))
                break;
            return false;
        default: return false;
    }
    if (!IsRepeatableTree(node->Left) || !IsRepeatableTree(node->Right)) return false;
    return std::all_of(node->Arguments.begin(), node->Arguments.end(), IsRepeatableTree);
}

}  // namespace

TFilter::TFilter(TDataCursor& cursor, TExpToken* tree, bool ownsTree, bool evaluateAfterOthers, bool costed,
                 void* callbackData, TFilterCallback callback)
    : Cursor(cursor), CallbackData(callbackData), Callback(callback), EvaluateAfterOthers(evaluateAfterOthers) {
    const bool local = !cursor.IsRemote();
    if (tree == nullptr) {
        IsCallback = true;
    } else if (local) {
        OptimizationLevel = cursor.OptimizeFilter(tree, costed);
        Reordered = ReorderAndConditions(cursor, tree, costed);
        if (Reordered) OptimizationLevel = cursor.OptimizeFilter(tree, costed);
    }
    if (local) Bitmap = std::make_unique<TRecordsBitmap>();
    Repeatable = tree != nullptr && IsRepeatableTree(tree);
    // Taken last: a failure above leaves the caller owning the tree.
    Tree = tree;
    OwnsTree = tree != nullptr && ownsTree;
}

TFilter::~TFilter() {
    if (OwnsTree) FreeExpression(Tree);
}

void TDataCursor::TFilterDeleter::operator()(TFilter* filter) const { delete filter; }

void TFilter::Evaluate(bool andMode) {
    if (IsCallback) {
        OptimizationLevel = olUnoptimized;
        Cursor.EvaluateRecordByRecord(*Bitmap, nullptr, this, andMode);
        return;
    }
    EvaluateFilterTree(*Bitmap, Tree, andMode ? uint8_t(ocAnd) : uint8_t(ocNone));
}

bool TFilter::IncludeRecord(int32_t number, const uint8_t* record) {
    const int32_t count = Cursor.GetPhysicalRecordCount();
    if (Bitmap->GetSize() < count) Bitmap->SetSize(count);
    Bitmap->SetBit(number);
    const bool passes = Cursor.TestRecord(record, number, IsCallback ? nullptr : Tree, IsCallback ? this : nullptr);
    if (!passes) Bitmap->ClearBit(number);
    return passes;
}

bool TFilter::UpdateRecord(int32_t number, const uint8_t* record) { return IncludeRecord(number, record); }

void TFilter::ExcludeRecord(int32_t number) {
    if (Bitmap) Bitmap->ClearBit(number);
}

namespace {

bool IsComparisonNode(const TExpToken* node) {
    return node != nullptr && (node->TokenClass == tcBinaryOperator || node->TokenClass == tcCompareOperator) &&
           node->Code >= ocEqual && node->Code <= ocLessEqual;
}

uint8_t MirroredCode(uint8_t code) {
    switch (code) {
        case ocGreater: return ocLess;
        case ocLess: return ocGreater;
        case ocGreaterEqual: return ocLessEqual;
        case ocLessEqual: return ocGreaterEqual;
        default: return code;
    }
}

// The value fields of two constants are equal.
bool SameValue(const TExpToken& a, const TExpToken& b) {
    if (a.IsNull != b.IsNull || a.ValueOverflow != b.ValueOverflow || a.DataType != b.DataType ||
        a.SubType != b.SubType || a.DataSize != b.DataSize || a.Scale != b.Scale || a.BufferSize != b.BufferSize)
        return false;
    return a.BufferSize <= 0 || std::memcmp(a.Value, b.Value, size_t(a.BufferSize)) == 0;
}

struct TBinding {
    void* Query;
    ColumnReader ReadColumn;
    uint32_t LocaleId;
    bool Changed = false;  // a constant took another value

    // The constant takes `value` in place; an equal value leaves it as it is.
    void Take(TExpToken* node, const TExpToken& value) {
        if (SameValue(*node, value)) return;
        node->AssignValue(value);
        Changed = true;
    }

    // The comparison a bound constant takes part in: the typed side and the
    // operator with the typed side on the left; false when it stands elsewhere.
    static bool ComparedWith(const TExpToken* constant, const TExpToken* parent, const TExpToken*& typed,
                             uint8_t& code) {
        if (parent == nullptr) return false;
        if (IsComparisonNode(parent)) {
            typed = parent->Left == constant ? parent->Right : parent->Left;
            code = parent->Left == constant ? MirroredCode(parent->Code) : parent->Code;
            return typed != nullptr && typed->DataType != dtNull;
        }
        if (parent->TokenClass != tcExtendedOperator) return false;
        const bool between = parent->Code == ocBetween || parent->Code == ocNotBetween;
        if (!between && parent->Code != ocIn && parent->Code != ocNotIn) return false;
        typed = parent->GetArgument(0);
        if (typed == nullptr || typed == constant || typed->DataType == dtNull) return false;
        code = ocEqual;
        if (between) code = parent->GetArgument(1) == constant ? ocGreaterEqual : ocLessEqual;
        return true;
    }

    void Bind(TExpToken* node, TExpToken* parent) {
        if (node == nullptr) return;
        Bind(node->Left, node);
        Bind(node->Right, node);
        for (TExpToken* argument : node->Arguments) Bind(argument, node);
        if (node->TokenClass != tcConstantValue || node->BindSource == nullptr) return;
        const TExpToken* typed = nullptr;
        uint8_t code = ocNone;
        if (ComparedWith(node, parent, typed, code)) {
            // The value decides the comparison as it is: a conversion that would
            // clamp or round it is never made (the comparison then runs between
            // the two types as written).
            TExpToken& value = *node->BindSource;
            EvaluateExpression(&value, nullptr, Query, ReadColumn, LocaleId);
            // Most values fold to themselves: taken in place, with no copy
            // made and freed for every row a join edge binds.
            if (FoldKeepsValue(code, *typed, value)) return Take(node, value);
            TFoldedComparison folded = FoldComparisonValue(code, *typed, value);
            Take(node, folded.Outcome == TFoldOutcome::foCompare ? *folded.Constant : value);
            return;
        }
        TExpressionPtr value = FoldConstantSubtree(node, node->BindSource, nullptr, Query, ReadColumn, LocaleId);
        Take(node, *value);
    }
};

}  // namespace

bool TFilter::BindParameters(void* query, ColumnReader readColumn, uint32_t localeId) {
    if (Tree == nullptr) return false;
    TBinding binding{query, readColumn, localeId};
    binding.Bind(Tree, nullptr);
    return binding.Changed;
}

}  // namespace varnok4
