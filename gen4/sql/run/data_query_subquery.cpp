// IN and NOT IN sub-selects at execution: the sub-query's result restricted to
// the current outer row by one filter, added at the first row and re-bound for
// every further one.
//
// The sub-query runs before its outer query (ExecuteQuery runs the children
// first), so its result cursor holds every row of the sub-select when the
// outer rows are generated. The filter compares the sub-select's column with a
// constant whose BindSource is the outer expression: a re-bind evaluates that
// expression on the outer tables' current records and gives the constant its
// value, and the cursor's record count is the answer. The filter is dropped
// with every other filter at the start of the sub-query's next execution, so
// new parameter values always reach it.
#include <string>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/sql/data_query.h"
#include "gen4/support/expr_evaluator.h"
#include "gen4/support/text_utils.h"

namespace varnok4 {

namespace {

bool IsSubSelectNode(const TExpToken* node) {
    return node != nullptr && (node->TokenClass == tcExtendedOperator || node->TokenClass == tcFunctionName) &&
           (node->Code == ocInSubquery || node->Code == ocNotInSubquery);
}

// The first column a caller sees (hidden aggregate helpers come last).
const TResultField* FirstVisibleColumn(const TDataQuery& query) {
    for (const auto& field : query.ResultFields)
        if (!field->HiddenAggregate) return field.get();
    return nullptr;
}

}  // namespace

bool TDataQuery::HasSubSelect(const TExpToken* tree) {
    if (tree == nullptr) return false;
    if (IsSubSelectNode(tree)) return true;
    if (HasSubSelect(tree->Left) || HasSubSelect(tree->Right)) return true;
    for (const TExpToken* argument : tree->Arguments)
        if (HasSubSelect(argument)) return true;
    return false;
}

void TDataQuery::VerifySubQueryColumns() {
    bool first = true;
    for (const auto& field : ResultFields) {
        if (field->HiddenAggregate) continue;
        if (!first)
            Verifier().ErrorAtToken(field->Expression.get(),
                                    "The number of columns in an IN sub-query cannot be more than 1");
        first = false;
    }
}

int32_t TDataQuery::ExecuteSubQuery(TExpToken* node) {
    TDataCursor& cursor = *ResultCursor;
    // The outer expression is the outer query's: its locale evaluates it.
    const uint32_t localeId = ParentQuery != nullptr ? ParentQuery->LocaleId : LocaleId;
    if (SubQueryFilter != nullptr) {
        cursor.BindFilterParameters(SubQueryFilter, this, ReadSourceColumn, localeId);
        return cursor.GetRecordCount();
    }
    TExpressionPtr condition = BuildSubQueryCondition(*this, node, *this, localeId, ReadSourceColumn);
    TFilter* filter = cursor.AddFilter(nullptr, "", condition.get(), true, nullptr, false, true, false, true);
    (void)condition.release();  // the filter owns it now
    SubQueryFilter = filter;
    // The constant was made in the column's type, so the optimiser judged the
    // filter as every later row will use it; the binding now gives it the
    // first row's value exactly (a value the column's type cannot hold, such
    // as 2.5 against an integer column, is never rounded into a match).
    filter->BindParameters(this, ReadSourceColumn, localeId);
    if (WantPlan()) {
        AddPlanLine("Sub-Query Execution");
        AddPlanLine(std::string(19, '-'));
        AddPlanLine("");
        AddPlanLine("The expression:");
        AddPlanLine("");
        AddPlanLine(ExpressionToText(node));
        AddPlanLine("");
        AddPlanLine(std::string(filter->Reordered ? "has been rewritten and is " : "is ") +
                    OptimizationLevelText(filter->OptimizationLevel) + " and is estimated to cost " +
                    std::to_string(filter->Tree->EstimatedCost) + " bytes per candidate row");
        AddPlanLine("");
    }
    cursor.ActivateFilter(filter);
    return cursor.GetRecordCount();
}

TExpressionPtr TDataQuery::BuildSubQueryCondition(TDataQuery& query, TExpToken* node, TDataQuery& owner,
                                                  uint32_t localeId, ColumnReader readColumn) {
    TExpToken* outer = node->GetArgument(0);
    TExpToken* column = node->GetArgument(1);
    TExpressionPtr condition(TExpToken::Create());
    condition->Assign(*node);
    condition->Left = nullptr;
    condition->Right = nullptr;
    condition->Arguments.clear();
    condition->TokenClass = tcBinaryOperator;
    condition->Code = ocEqual;
    condition->Text = "=";
    condition->Left = CopyExpression(column);
    TExpressionPtr constant = FoldConstantSubtree(column, outer, nullptr, &owner, readColumn, localeId);
    constant->BindSource = outer;
    condition->Right = constant.release();
    // UPPER(x) IN (SELECT UPPER(n) ...): the sub-select's values are of one
    // case already, so a case-insensitive index of the column answers too.
    const TResultField* first = FirstVisibleColumn(query);
    const TExpToken* selected = first != nullptr ? first->Expression.get() : nullptr;
    if (TExpressionVerifier::IsCaseFunctionOfColumn(outer) && TExpressionVerifier::IsCaseFunction(selected) &&
        selected->Code == outer->Code)
        condition->CaseInsensitive = 1;
    return condition;
}

}  // namespace varnok4
