// Join execution: the filters the edges put on their targets' cursors, and
// the type checks of the edge conditions.
//
// An edge's filter is a copy of its condition made for the target's cursor:
// what the target reads stays a column, so that the cursor can answer it
// through its indexes, and everything read from the tables above is folded to
// a constant. A folded constant keeps in `BindSource` the sub-tree of the
// condition it was computed from; for every later driver row the cursor
// computes it again from there (`TDataCursor::BindFilterParameters`), so the
// filter is built once per execution and only re-bound afterwards. The
// condition therefore outlives the filter: the edge drops the filter before it
// frees the condition.
//
// A constant compared with a typed operand takes that operand's type only
// where the conversion keeps every answer of the comparison, exactly as the
// cursor converts it again at each re-bind; otherwise it keeps its own type.
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/join.h"
#include "gen4/sql/key_range_rows.h"
#include "gen4/sql/source_table.h"
#include "gen4/support/expr_fold.h"

namespace varnok4 {

namespace {

bool IsComparison(const TExpToken& node) {
    return node.TokenClass == tcBinaryOperator && node.Code >= ocEqual && node.Code <= ocLessEqual;
}

bool IsArithmetic(uint8_t code) {
    return (code >= ocAdd && code <= ocDivide) || code == ocMod;
}

// The table the first column of a tree is bound to; nil without a column.
const TSourceTable* FirstColumnTable(TExpToken* tree) {
    const TExpToken* column = FirstColumnToken(tree);
    return column != nullptr ? static_cast<const TSourceTable*>(column->Reference) : nullptr;
}

// True when some column of the tree is bound to another table than `table`.
bool ReadsOtherTable(const TExpToken* tree, const TSourceTable* table) {
    if (tree == nullptr) return false;
    if (tree->TokenClass == tcColumnName && tree->Reference != table) return true;
    if (ReadsOtherTable(tree->Left, table) || ReadsOtherTable(tree->Right, table)) return true;
    for (const TExpToken* argument : tree->Arguments)
        if (ReadsOtherTable(argument, table)) return true;
    return false;
}

// True when some column of the tree is bound to `table`.
bool ReadsTable(const TExpToken* tree, const TSourceTable* table) {
    if (tree == nullptr) return false;
    if (tree->TokenClass == tcColumnName && tree->Reference == table) return true;
    if (ReadsTable(tree->Left, table) || ReadsTable(tree->Right, table)) return true;
    for (const TExpToken* argument : tree->Arguments)
        if (ReadsTable(argument, table)) return true;
    return false;
}

// Folds trees of the condition into constants computed from the current rows.
struct TFolder {
    TDataQuery& Query;
    uint32_t LocaleId;
    ColumnReader ReadColumn;

    // `value` computed once in its own type; a constant that reads a column
    // keeps the link that lets a re-bind compute it again.
    TExpressionPtr Fold(TExpToken* value) const {
        TExpressionPtr constant = FoldConstantSubtree(value, value, nullptr, &Query, ReadColumn, LocaleId);
        if (ExpressionHasColumn(value)) constant->BindSource = value;
        return constant;
    }

    // `value` for the comparison `typed` `code` `value`: in the type of
    // `typed` when that keeps the comparison's answers, else in its own.
    TExpressionPtr FoldFor(uint8_t code, const TExpToken& typed, TExpToken* value) const {
        TExpressionPtr constant = Fold(value);
        TFoldedComparison folded = FoldComparisonValue(code, typed, *constant);
        if (folded.Outcome != TFoldOutcome::foCompare) return constant;
        folded.Constant->BindSource = constant->BindSource;
        return std::move(folded.Constant);
    }
};

}  // namespace

// ---- The filter ----------------------------------------------------------------

TExpressionPtr TJoin::BuildFilterTree(TExpToken* condition, TDataQuery& query, uint32_t localeId,
                                      ColumnReader readColumn) {
    if (condition == nullptr) return nullptr;
    const TFolder folder{query, localeId, readColumn};
    TExpToken& node = *condition;
    const bool hasColumn = ExpressionHasColumn(condition);

    // NOT, unary minus and plus over a column; AND, OR and arithmetic.
    if (node.TokenClass == tcUnaryOperator && hasColumn) {
        TExpressionPtr copy = CopyExpressionNode(node);
        copy->Left = BuildFilterTree(node.Left, query, localeId, readColumn).release();
        return copy;
    }
    if (node.TokenClass == tcBinaryOperator &&
        (node.Code == ocAnd || node.Code == ocOr || IsArithmetic(node.Code))) {
        TExpressionPtr copy = CopyExpressionNode(node);
        copy->Left = BuildFilterTree(node.Left, query, localeId, readColumn).release();
        copy->Right = BuildFilterTree(node.Right, query, localeId, readColumn).release();
        return copy;
    }

    if (IsComparison(node) && hasColumn) {
        const bool leftColumn = ExpressionHasColumn(node.Left);
        const bool rightColumn = ExpressionHasColumn(node.Right);
        if (leftColumn && rightColumn) {
            const TSourceTable* left = FirstColumnTable(node.Left);
            const TSourceTable* right = FirstColumnTable(node.Right);
            if (left != right && (left == Target || right == Target)) {
                // The target's side becomes the left operand; the other side,
                // a value of the current rows, the constant it is compared with.
                TExpressionPtr copy = CopyExpressionNode(node);
                TExpToken* targetSide = node.Left;
                TExpToken* valueSide = node.Right;
                if (right == Target) {
                    std::swap(targetSide, valueSide);
                    MirrorCompareOperator(copy.get());
                }
                if (TExpressionVerifier::IsCaseFunctionOfColumn(node.Left) &&
                    TExpressionVerifier::IsCaseFunctionOfColumn(node.Right) && node.Left->Code == node.Right->Code)
                    copy->CaseInsensitive = 1;
                copy->Left = BuildFilterTree(targetSide, query, localeId, readColumn).release();
                copy->Right = folder.FoldFor(copy->Code, *targetSide, valueSide).release();
                return copy;
            }
            if (left == right && left != Target) {
                TExpressionPtr copy = CopyExpressionNode(node);
                copy->Left = folder.Fold(node.Left).release();
                copy->Right = folder.FoldFor(node.Code, *node.Left, node.Right).release();
                return copy;
            }
        } else {
            // The column on the left, where the cursor looks for it.
            if (rightColumn) ReverseComparison(condition);
            if (FirstColumnTable(node.Left) != Target) {
                TExpressionPtr copy = CopyExpressionNode(node);
                copy->Left = folder.Fold(node.Left).release();
                copy->Right = folder.FoldFor(node.Code, *node.Left, node.Right).release();
                return copy;
            }
        }
    }

    if (node.TokenClass == tcExtendedOperator && node.Code != ocInSubquery && node.Code != ocNotInSubquery) {
        TExpToken* tested = node.GetArgument(0);
        if (ExpressionHasColumn(tested) && FirstColumnTable(tested) != Target) {
            const bool between = node.Code == ocBetween || node.Code == ocNotBetween;
            const bool like = node.Code == ocLike || node.Code == ocNotLike;
            TExpressionPtr copy = CopyExpressionNode(node);
            copy->SetArgument(0, folder.Fold(tested).release());
            for (int32_t i = 1; i < node.ArgumentCount(); ++i) {
                TExpToken* argument = node.Arguments[size_t(i)];
                if (argument == nullptr) continue;
                // A LIKE pattern and its escape are texts of their own.
                if (like) {
                    copy->SetArgument(i, folder.Fold(argument).release());
                    continue;
                }
                const uint8_t code = !between ? uint8_t(ocEqual) : i == 1 ? uint8_t(ocGreaterEqual)
                                                                       : uint8_t(ocLessEqual);
                copy->SetArgument(i, folder.FoldFor(code, *tested, argument).release());
            }
            return copy;
        }
    }

    // What reads only the target (or nothing) is prepared as any filter is.
    if (!ReadsOtherTable(condition, Target))
        return PrepareFilterTree(condition, &query, readColumn, localeId, false, true);
    // A part that reads the tables above inside a function or a mixed
    // expression: its arguments are filtered one by one, and a part that does
    // not read the target at all is a value of the current rows.
    if (!ReadsTable(condition, Target)) return folder.Fold(condition);
    TExpressionPtr copy = CopyExpressionNode(node);
    copy->Left = BuildFilterTree(node.Left, query, localeId, readColumn).release();
    copy->Right = BuildFilterTree(node.Right, query, localeId, readColumn).release();
    for (TExpToken* argument : node.Arguments)
        copy->Arguments.push_back(BuildFilterTree(argument, query, localeId, readColumn).release());
    return copy;
}

void TJoin::ApplyFilter() {
    if (Condition == nullptr) return;
    TDataQuery& query = Driver->Query;
    TDataCursor& cursor = *Target->Cursor;
    TExpressionPtr tree;
    if (SeekRows != nullptr) {
        if (RebindSeek(tree)) return;
    } else if (Filter != nullptr) {
        cursor.BindFilterParameters(Filter, &query, TDataQuery::ReadSourceColumn, query.LocaleId);
        return;
    }
    // The first driver row, or a lookup that no longer answers (its plan
    // lines are written).
    const bool first = tree == nullptr;
    if (first) {
        if (ResumeSeek()) return;
        tree = BuildFilterTree(Condition.get(), query, query.LocaleId, TDataQuery::ReadSourceColumn);
        if (StartSeek(tree)) return;
    }
    // Join filters are evaluated after the target's own filters, on the rows
    // those leave.
    Filter = cursor.AddFilter(nullptr, "", tree.get(), true, nullptr, true, query.JoinOptimizeCosts, false, true);
    (void)tree.release();  // the filter owns it now
    if (first) ExplainCondition(*Filter);
    cursor.ActivateFilter(Filter);
}

bool TJoin::StartSeek(TExpressionPtr& tree) {
    TDataQuery& query = Driver->Query;
    TDataCursor& cursor = *Target->Cursor;
    // The lookup stands in for the cursor's view: the target's own filters
    // and a live result's view keep the filter. An outer edge's target that
    // the lookup leaves without a row stands at the end of its rows, its
    // buffer zeroed, and reads as NULL as it does at the end of a filter.
    if ((Kind != jkInner && Kind != jkLeftOuter) || query.LiveResult || cursor.IsRemote() ||
        !cursor.GetFilters().empty() || Target->RangeRows != nullptr)
        return false;
    TExpressionPtr condition = std::move(tree);
    std::unique_ptr<TKeyRangeRows> rows = TKeyRangeRows::Create(cursor, condition, -1);
    if (rows == nullptr) {
        tree = std::move(condition);
        return false;
    }
    // Rows of more than one key would come in physical order, the filter's in
    // the order of the cursor's index.
    rows->SetToBegin();
    if (!rows->AtMostOneRow() && rows->Count() > 1) {
        tree = rows->ReleaseCondition();
        return false;
    }
    // The condition graded as its filter would be, for the plan and for the
    // binding of its constants.
    cursor.BeginRead();
    try {
        SeekBinding = std::make_unique<TFilter>(cursor, rows->Condition(), false, true, query.JoinOptimizeCosts,
                                                nullptr, nullptr);
    } catch (...) {
        cursor.EndRead();
        tree = rows->ReleaseCondition();
        throw;
    }
    cursor.EndRead();
    ExplainCondition(*SeekBinding);
    rows->KeepFoundRows(true);
    SeekRows = rows.get();
    Target->RangeRows = std::move(rows);
    return true;
}

bool TJoin::RebindSeek(TExpressionPtr& tree) {
    TDataQuery& query = Driver->Query;
    if (Target->RangeRows.get() != SeekRows) {
        // The rows were dropped with the execution's state: start again.
        SeekRows = nullptr;
        SeekBinding.reset();
        return false;
    }
    // The key is looked up again even when the constants kept their values:
    // the table may have changed meanwhile, and the lookup is one descent.
    SeekBinding->BindParameters(&query, TDataQuery::ReadSourceColumn, query.LocaleId);
    if (SeekRows->Rebind()) {
        // One key of a unique index is looked up when the target steps onto it.
        if (SeekRows->AtMostOneRow()) return true;
        SeekRows->SetToBegin();
        if (SeekRows->Count() <= 1) return true;
    }
    tree = SeekRows->ReleaseCondition();
    SeekBinding.reset();
    SeekRows = nullptr;
    Target->RangeRows.reset();
    return false;
}

bool TJoin::ResumeSeek() {
    std::unique_ptr<TKeyRangeRows> kept = std::move(KeptSeek);
    std::unique_ptr<TFilter> binding = std::move(KeptSeekBinding);
    if (kept == nullptr) return false;
    TDataQuery& query = Driver->Query;
    TDataCursor& cursor = *Target->Cursor;
    // What StartSeek asks of the target, which may have changed since; the
    // plan lines come from the full path alone.
    if ((Kind != jkInner && Kind != jkLeftOuter) || query.LiveResult || query.WantPlan() || cursor.IsRemote() ||
        !cursor.GetFilters().empty() || Target->RangeRows != nullptr || &kept->GetCursor() != &cursor ||
        binding == nullptr)
        return false;
    // Rows found in the last execution may have changed since.
    kept->ForgetFoundRows();
    SeekRows = kept.get();
    SeekBinding = std::move(binding);
    Target->RangeRows = std::move(kept);
    TExpressionPtr released;
    if (RebindSeek(released)) return true;
    // The condition's new values need another lookup or a filter: made as
    // for a first execution.
    return false;
}

void TJoin::KeepOrDropFilter() {
    if (SeekRows != nullptr && Target != nullptr && Target->RangeRows.get() == SeekRows && SeekBinding != nullptr) {
        KeptSeek.reset(static_cast<TKeyRangeRows*>(Target->RangeRows.release()));
        KeptSeekBinding = std::move(SeekBinding);
        SeekRows = nullptr;
        return;
    }
    DropFilter();
}

void TJoin::ExplainCondition(const TFilter& graded) {
    TDataQuery& query = Driver->Query;
    if (!query.WantPlan()) return;
    auto line = [&](const std::string& text) {
        query.AddPlanLine(text);
        query.AddPlanLine("");
    };
    if (ExpressionHasTextSearch(Condition.get()))
        line("NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) for any I/O "
             "costs");
    if (ExpressionHasNot(Condition.get()))
        line("NOTE: Using a NOT operator will force an optimized condition to be partially-optimized due to the "
             "need for an additional record scan to remove deleted records");
    line("The expression:");
    line(ExpressionToText(Condition.get()));
    std::string sentence = std::string(graded.Reordered ? "has been rewritten and is " : "is ") +
                           OptimizationLevelName(graded.OptimizationLevel);
    if (query.JoinOptimizeCosts)
        sentence += " and is estimated to cost " + std::to_string(graded.Tree->EstimatedCost) +
                    " bytes per candidate row";
    line(sentence);
}

void TJoin::ExplainRowCondition() {
    if (Target->RowCondition == nullptr || Explained) return;
    Explained = true;
    TDataQuery& query = Driver->Query;
    if (!query.WantPlan()) return;
    for (const std::string& text :
         {std::string("The expression:"), ExpressionToText(Target->RowCondition.get()), std::string("is UN-OPTIMIZED")}) {
        query.AddPlanLine(text);
        query.AddPlanLine("");
    }
}

bool TJoin::PositionTarget(bool fromLast) {
    ApplyFilter();
    ExplainRowCondition();
    // An unmatched LEFT OUTER target stands at its end (or beginning), where
    // the cursor zero-filled its record buffer: its columns read as NULL.
    const bool found = fromLast ? Target->LastJoinedRow() : Target->FirstJoinedRow();
    return found || Kind == jkLeftOuter;
}

void TJoin::DropFilter() {
    KeptSeek.reset();
    KeptSeekBinding.reset();
    if (SeekRows != nullptr) {
        SeekBinding.reset();
        if (Target != nullptr && Target->RangeRows.get() == SeekRows) Target->RangeRows.reset();
        SeekRows = nullptr;
    }
    if (Filter == nullptr) return;
    TFilter* filter = Filter;
    Filter = nullptr;
    if (Target != nullptr && Target->Cursor != nullptr) Target->Cursor->DropFilter(filter);
}

// ---- Type checks -----------------------------------------------------------------

void TSourceTable::VerifyJoinConditions() {
    for (auto& edge : Joins) Query.VerifyJoinCondition(edge->Condition.get());
}

void TDataQuery::VerifyAllJoinConditions() {
    for (auto& table : SourceTables) table->VerifyJoinConditions();
}

}  // namespace varnok4
