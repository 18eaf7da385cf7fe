// One filter of a cursor: creation with its grade, record-wise upkeep of its
// bitmap, and the binding of outer-query constants.
#include "gen4/engine/cursor/filter.h"

#include <algorithm>
#include <cstring>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filter_optimizer.h"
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

// --- Direct comparisons ----------------------------------------------------------------------

TDirectComparison::TDirectComparison(TDataCursor& cursor, TExpToken* tree) {
    if (tree == nullptr || tree->Code < ocEqual || tree->Code > ocLessEqual) return;
    const bool compareNode = tree->TokenClass == tcCompareOperator;
    if (tree->TokenClass != tcBinaryOperator && !compareNode) return;
    // A compare node answers = and <> only.
    if (compareNode && tree->Code != ocEqual && tree->Code != ocNotEqual) return;
    TExpToken* column = tree->Left;
    const TExpToken* constant = tree->Right;
    if (column == nullptr || constant == nullptr || column->TokenClass != tcColumnName ||
        constant->TokenClass != tcConstantValue)
        return;
    // The field as the column reader finds it: stored at the place of its
    // number, inside the record image of the cursor's size.
    const int32_t number = column->ColumnNumber;
    const TFieldDescriptor* found = nullptr;
    if (cursor.QueryFieldMap) {
        found = cursor.ExpressionField(number);
    } else {
        std::vector<TFieldDescriptor>& fields = cursor.FieldDescriptors;
        if (number >= 1 && number <= int32_t(fields.size())) found = &fields[size_t(number - 1)];
    }
    if (found == nullptr) return;
    const TFieldDescriptor& field = *found;
    if (field.Number() != number || field.Computed()) return;
    if (int64_t(field.NullOffset()) + 1 + field.PhysicalSize() > cursor.GetRecordSize()) return;
    const uint8_t type = field.Type();
    const uint8_t constantType = constant->DataType;
    TKind kind = TKind::Number;
    uint8_t numberType = dtInteger;  // how the stored value reads; a date or time as an int32
    if (type == dtString && constantType == dtString) {
        kind = TKind::Text;
        Text = std::string(exprvalue::ReadText(*constant));
        if (compareNode) {
            PartialLength = size_t(std::max<int32_t>(tree->PartialLength, 0));
            CaseInsensitive = tree->CaseInsensitive != 0;
        }
    } else if (compareNode) {
        return;  // the evaluator compares nothing but texts there
    } else if (exprvalue::IsExactIntegerType(type) && exprvalue::IsExactIntegerType(constantType)) {
        numberType = type;
        Number = exprvalue::ReadExactInteger(*constant);
    } else if ((type == dtDate || type == dtTime) && constantType == type) {
        Number = exprvalue::Read<int32_t>(*constant);
    } else {
        return;
    }
    const int32_t width = kind == TKind::Text                                  ? 1
                          : numberType == dtSmallInt || numberType == dtWord ? 2
                          : numberType == dtLargeInt                         ? 8
                                                                             : 4;
    if (field.PhysicalSize() < width) return;
    // What the column reader would leave behind on its first read.
    if (column->Reference == nullptr) column->Reference = &cursor;
    Kind = kind;
    NumberType = numberType;
    Root = tree;
    Code = tree->Code;
    ConstantNull = constant->IsNull != 0;
    NullOffset = field.NullOffset();
    FieldSize = field.PhysicalSize();
    LocaleId = cursor.GetLocaleId();
}

bool TDirectComparison::NullVerdict(bool columnNull) const {
    const bool both = columnNull && ConstantNull;
    switch (Code) {
        case ocEqual:
        case ocGreaterEqual:
        case ocLessEqual: return both;
        case ocNotEqual: return !both;
        default: return false;
    }
}

bool TDirectComparison::TextPasses(const uint8_t* record) const {
    const bool columnNull = record[NullOffset] == 0;
    const bool equality = Code == ocEqual || Code == ocNotEqual;
    if ((columnNull || ConstantNull) && equality) return NullVerdict(columnNull);
    // A NULL text compares as the empty text; a stored text ends at its first
    // zero, or fills the field.
    const char* stored = reinterpret_cast<const char*>(record + NullOffset + 1);
    const size_t length = columnNull ? 0 : strnlen(stored, size_t(FieldSize));
    std::string copy;
    const char* text = "";
    if (length == size_t(FieldSize)) {
        copy.assign(stored, length);
        text = copy.c_str();
    } else if (length > 0) {
        text = stored;
    }
    const int c = CollateCompare(LocaleId, text, Text.c_str(), PartialLength, TextCaseOf(CaseInsensitive));
    return exprvalue::ComparisonHolds(Code, c < 0 ? -1 : (c > 0 ? 1 : 0));
}

bool TDirectComparison::Passes(const uint8_t* record) {
    bool verdict;
    if (Kind == TKind::Text) {
        verdict = TextPasses(record);
    } else if (record[NullOffset] == 0 || ConstantNull) {
        verdict = NullVerdict(record[NullOffset] == 0);
    } else {
        // A date or a time is read as the int32 it is.
        const int64_t stored = exprvalue::ExactIntegerAt(NumberType, record + NullOffset + 1);
        verdict = exprvalue::ComparisonHolds(Code, stored < Number ? -1 : (stored > Number ? 1 : 0));
    }
    // The root as the evaluator leaves it: a normalised boolean, not NULL.
    Root->ValueOverflow = 0;
    Root->IsNull = 0;
    exprvalue::Write<int16_t>(*Root, verdict ? int16_t(Root->DataType == dtBoolean ? 1 : -1) : int16_t(0));
    return verdict;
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
            TFoldedComparison folded =
                FoldComparison(code, *typed, node->BindSource, nullptr, Query, ReadColumn, LocaleId);
            Take(node, folded.Outcome == TFoldOutcome::foCompare ? *folded.Constant : *node->BindSource);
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
