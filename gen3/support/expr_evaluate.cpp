// Evaluation of a bound expression tree: the walk, the operators and the
// extended operators (LIKE, IN, BETWEEN, IN with a sub-select).
#include "gen3/support/expr_evaluate.h"

#include <atomic>
#include <string>

#include "gen3/support/collation.h"
#include "gen3/support/engine_errors.h"
#include "gen3/support/expr_evaluate_walk.h"
#include "gen3/support/expr_operators.h"
#include "gen3/support/expr_operators_values.h"
#include "gen3/support/value_types.h"

namespace varnok3 {

// ---- The SQL engine's link ----------------------------------------------------------

TExpressionCursor* TExpressionQueryLink::SourceTableCursor(TSourceTable* /*table*/) { return nullptr; }

// Until an engine installs its link, EvaluateInSubQuery gets nil here and counts it as no match,
// so IN answers false and NOT IN answers true.
TExpressionCursor* TExpressionQueryLink::ExecuteSubQuery(TDataQuery* /*query*/, TExpToken& /*condition*/) {
    return nullptr;
}

namespace {

// The fallback lives as long as the process, so the reference GetExpressionQueryLink returns needs
// no owner while no link is installed.
TExpressionQueryLink BuiltInQueryLink;
// The atomic covers the pointer only. The link it points to stays the property of whoever
// installed it.
std::atomic<TExpressionQueryLink*> InstalledQueryLink{nullptr};

}  // namespace

// Neither the new link nor the one it replaces is deleted here, so the installer must keep a link
// alive until no evaluation can still be using it.
void SetExpressionQueryLink(TExpressionQueryLink* link) { InstalledQueryLink.store(link); }

TExpressionQueryLink& GetExpressionQueryLink() {
    // One load serves both the test and the dereference; with two loads, another thread could
    // store nil in between.
    TExpressionQueryLink* link = InstalledQueryLink.load();
    return link != nullptr ? *link : BuiltInQueryLink;
}

namespace evaluation {

using namespace exprvalue;

TExpressionCursor* TEvaluationWalk::ColumnCursor(const TExpToken& node, const TExpToken& value,
                                                  size_t column) const {
    // The value's own source table goes first; the caller's cursor is only the second choice.
    if (value.SourceTable != nullptr) return GetExpressionQueryLink().SourceTableCursor(value.SourceTable);
    // The class is tested on the argument as written, because Evaluate has already turned the
    // value of a column into a constant.
    const TExpToken* argument = node.GetArgument(column);
    if (Reader != nullptr && argument != nullptr && argument->TokenClass == tcColumnName) return Cursor;
    return nullptr;
}

namespace {

// AND and OR: the right operand first; the left one only when the right one
// does not decide. The NULL flags play no part.
void EvaluateLogical(const TEvaluationWalk& walk, const TExpToken& node, TExpToken& result) {
    TPooledExpToken right = walk.Evaluate(node.Right);
    // A false right operand settles AND and a true one settles OR. For "x AND FALSE" the answer is
    // FALSE and x is not evaluated, so its column is not read either.
    const bool decides = node.Code == ocAnd ? !ReadTruth(*right) : ReadTruth(*right);
    if (decides) {
        // The whole right operand is taken over, its type included, which is why the next line
        // tests the type of the result and not that of the node.
        result.Assign(*right);
        if (result.DataType == dtBoolean) Write<int16_t>(result, varnok4::NormalizeBoolean(Read<int16_t>(result)));
        return;
    }
    TPooledExpToken left = walk.Evaluate(node.Left);
    EvaluateBinaryOperator(node.Code, *left, *right, result, walk.LanguageId, walk.SortId);
}

void EvaluateLike(const TEvaluationWalk& walk, const TExpToken& node, TExpToken& result) {
    TPooledExpToken value = walk.Evaluate(node.GetArgument(0));
    TPooledExpToken pattern = walk.Evaluate(node.GetArgument(1));
    bool matches = false;
    // With a NULL on either side matches stays false, so LIKE answers false and NOT LIKE answers
    // true.
    if (value->IsNull == 0 && pattern->IsNull == 0)
        matches = MatchLike(walk.LanguageId, walk.SortId, TerminatedText(*value), TerminatedText(*pattern));
    WriteBoolean(result, node.Code == ocNotLike ? !matches : matches);
}

void EvaluateInList(const TEvaluationWalk& walk, const TExpToken& node, TExpToken& result) {
    // The tested value is evaluated once and compared with each item in turn.
    TPooledExpToken value = walk.Evaluate(node.GetArgument(0));
    // This is the answer for a list without items, where the loop body does not run: IN gives
    // false and NOT IN gives true.
    WriteBoolean(result, false);
    for (size_t i = 1; i < node.Arguments.size(); ++i) {
        TPooledExpToken item = walk.Evaluate(node.Arguments[i]);
        // The result node doubles as scratch space for each comparison, so nothing else may be
        // kept in it during the loop.
        EvaluateBinaryOperator(ocEqual, *value, *item, result, walk.LanguageId, walk.SortId);
        // The first match ends the walk: for 5 IN (3, 5, 7) the items 3 and 5 are compared and 7
        // is not evaluated.
        if (ReadTruth(result)) break;
    }
    const bool found = ReadTruth(result);
    WriteBoolean(result, node.Code == ocNotIn ? !found : found);
}

void EvaluateBetween(const TEvaluationWalk& walk, const TExpToken& node, TExpToken& result) {
    TPooledExpToken value = walk.Evaluate(node.GetArgument(0));
    {
        // The inner block gives the lower bound's node back to the pool before the upper bound
        // takes one.
        TPooledExpToken low = walk.Evaluate(node.GetArgument(1));
        EvaluateBinaryOperator(ocGreaterEqual, *value, *low, result, walk.LanguageId, walk.SortId);
    }
    // The upper bound is evaluated only when the lower one holds. For 4 BETWEEN 5 AND 9, 4 >= 5 is
    // already false, so 9 is not looked at and NOT BETWEEN answers true. Both bounds belong to the
    // range.
    if (ReadTruth(result)) {
        TPooledExpToken high = walk.Evaluate(node.GetArgument(2));
        EvaluateBinaryOperator(ocLessEqual, *value, *high, result, walk.LanguageId, walk.SortId);
    }
    const bool inside = ReadTruth(result);
    WriteBoolean(result, node.Code == ocNotBetween ? !inside : inside);
}

// The SQL engine filters the sub-query's result cursor with "value = column"
// and the outer value is IN when a record remains.
void EvaluateInSubQuery(const TEvaluationWalk& walk, const TExpToken& node, TExpToken& result) {
    TPooledExpToken value = walk.Evaluate(node.GetArgument(0));
    const TExpToken* subSelect = node.GetArgument(1);
    // Evaluate leaves the value of a sub-select in class column, so the condition built below
    // reads as "value = column" and not as a comparison of two constants.
    TPooledExpToken column = walk.Evaluate(subSelect);
    // The result node serves as the condition while the SQL engine runs it.
    result.TokenClass = tcBinaryOperator;
    result.Code = ocEqual;
    // These links are borrowed: value and column still own the nodes and give them back to the
    // pool when this function ends.
    result.Left = value.get();
    result.Right = column.get();
    bool found = false;
    if (subSelect != nullptr) {
        TExpressionCursor* cursor = GetExpressionQueryLink().ExecuteSubQuery(subSelect->Query, result);
        // No cursor counts the same as a cursor without records.
        found = cursor != nullptr && cursor->GetRecordCount() != 0;
    }
    result.Code = node.Code;
    // The links must go before the function returns, or the result would point at nodes that are
    // back in the pool.
    result.Left = result.Right = nullptr;
    WriteBoolean(result, node.Code == ocNotInSubquery ? !found : found);
}

void EvaluateExtended(const TEvaluationWalk& walk, const TExpToken& node, TExpToken& result) {
    switch (node.Code) {
    case ocLike:
    case ocNotLike: EvaluateLike(walk, node, result); break;
    case ocIn:
    case ocNotIn: EvaluateInList(walk, node, result); break;
    case ocBetween:
    case ocNotBetween: EvaluateBetween(walk, node, result); break;
    case ocInSubquery:
    case ocNotInSubquery: EvaluateInSubQuery(walk, node, result); break;
    default: break;
    }
}

void ReadColumn(const TEvaluationWalk& walk, const TExpToken& node, TExpToken& result) {
    if (walk.Reader != nullptr) {
        // The result is already a copy of the column node, so the reader finds the field number
        // and type there and puts the value into the same node.
        walk.Reader(walk.Cursor, walk.RecordBuffer, result);
        return;
    }
    // A quoted string SQL took as a column keeps its text.
    if (node.TakenAsColumn != 0) return;
    // Reached only without a reader, for a column that is not a quoted string.
    RaiseEngineError(VARNOK_SQLPARSE,
                     {.MessageText = "Internal error: Column '" + node.ColumnName + "'" + " specified illegally"});
}

}  // namespace

TPooledExpToken TEvaluationWalk::Evaluate(const TExpToken* node) const {
    TPooledExpToken result(AcquireExpToken());
    // A missing operand or argument becomes a NULL constant, so callers can evaluate GetArgument's
    // answer without testing it first.
    if (node == nullptr) {
        result->TokenClass = tcConstantValue;
        result->IsNull = 1;
        return result;
    }
    // The copy brings along the type the binder chose, which conversions such as CAST later read
    // from the result. Operands are taken from the node itself, so the copied argument list is
    // dropped.
    result->Assign(*node);
    result->Arguments.clear();
    switch (node->TokenClass) {
    case tcUnaryOperator: {
        TPooledExpToken operand = Evaluate(node->Left);
        EvaluateUnaryOperator(node->Code, *operand, *result);
        break;
    }
    case tcBinaryOperator:
        if (node->Code == ocAnd || node->Code == ocOr) {
            EvaluateLogical(*this, *node, *result);
        } else {
            TPooledExpToken left = Evaluate(node->Left);
            TPooledExpToken right = Evaluate(node->Right);
            // The result type is set from the values just computed, and must be in place before
            // the operator writes its result.
            SetBinaryResultType(*result, *left, *right);
            EvaluateBinaryOperator(node->Code, *left, *right, *result, LanguageId, SortId);
        }
        break;
    case tcCompareOperator: {
        TPooledExpToken left = Evaluate(node->Left);
        TPooledExpToken right = Evaluate(node->Right);
        // Only text comparisons use the partial length and case flag stored in the node; other
        // types take the ordinary operator.
        if (IsTextType(left->DataType)) {
            EvaluatePreparedCompare(node->Code, *left, *right, *result, uint16_t(node->PartialLength),
                                    node->CaseInsensitive != 0, LanguageId, SortId);
        } else {
            EvaluateBinaryOperator(node->Code, *left, *right, *result, LanguageId, SortId);
        }
        break;
    }
    case tcColumnName: ReadColumn(*this, *node, *result); break;
    case tcFunctionName: EvaluateFunction(*node, *result); break;
    case tcExtendedOperator: EvaluateExtended(*this, *node, *result); break;
    default: break;  // constants and sub-selects are their copies
    }
    result->TokenClass = node->TokenClass == tcSubQuery ? tcColumnName : tcConstantValue;
    // This comes last because the branches above may assign a whole operand to the result, and a
    // value must not keep links into the tree.
    result->Left = result->Right = result->Third = nullptr;
    result->Arguments.clear();
    return result;
}

}  // namespace evaluation

TExpToken* EvaluateExpression(const TExpToken& node, uint8_t* recordBuffer, TExpressionCursor* cursor,
                              ColumnReader reader, uint16_t languageId, uint16_t sortId) {
    const evaluation::TEvaluationWalk walk{recordBuffer, cursor, reader, languageId, sortId};
    // The pooled holder gives up the node without returning it to the pool; from here the caller
    // owns it.
    return walk.Evaluate(&node).release();
}

}  // namespace varnok3
