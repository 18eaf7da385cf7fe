// WHERE optimisation: single-table parts become filters or the row residual.
//
// The WHERE condition is split at the nodes that combine tables into parts
// that each read one table. A part an index answers (wholly or in part) is put
// on its table's cursor as an engine filter before any row is generated, in
// the first pass; a part no index answers waits for the second pass, where it
// becomes the row residual tested on each candidate row, or, when tables are
// joined and its scan costs no more than the filters already applied, a
// filter too. A live result is the table's own cursor: every part is a filter
// there, since the cursor is all the caller sees. Every decision is written to
// the plan in fixed sentences.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/key_range_rows.h"
#include "gen4/support/expr_evaluator.h"
#include "gen4/support/expr_fold.h"

namespace varnok4 {

namespace {

constexpr uint8_t OptimisablePass = 1;
constexpr uint8_t RemainingPass = 0;

// The longest correlation-name set the split asks for.
constexpr size_t MaxTableSetLength = 4096;

// A key range whose rows are listed holds at most this share of the table's
// records (1 / n); a wider one is read through its filter.
constexpr int32_t ListedRowsShare = 16;

// A table is the target of an outer join when a LEFT OUTER edge reaches it,
// or reaches a table above it through inner edges: a filter on it would drop
// the rows that the outer join must produce with NULLs instead.
bool IsOuterJoinTarget(const TSourceTable& table) {
    return table.Query.IsJoinKindInChain(jkLeftOuter, &table);
}

// The first FROM table of `query` that a column of the tree reads; a
// sub-select's own column belongs to the sub-query and is passed over.
TSourceTable* OuterColumnTable(const TDataQuery& query, const TExpToken* tree) {
    if (tree == nullptr) return nullptr;
    if (tree->TokenClass == tcColumnName) {
        for (const auto& table : query.SourceTables)
            if (table.get() == tree->Reference) return table.get();
        return nullptr;
    }
    for (const TExpToken* operand : {tree->Left, tree->Right})
        if (TSourceTable* table = OuterColumnTable(query, operand)) return table;
    for (const TExpToken* argument : tree->Arguments)
        if (TSourceTable* table = OuterColumnTable(query, argument)) return table;
    return nullptr;
}

// Gives the constants of `prepared`, which preparation made from `source`,
// the values preparation would give them now, after parameters took new
// values. Only AND chains of comparisons of a column with a column-free value
// are refreshed, and only while the value still folds to a comparison with a
// constant of the kept type: where preparation would now make a fixed TRUE,
// FALSE or NOT NULL test (a value beyond the column's type, an equality
// between two of its values), or a constant of another type, the answer is
// false and only preparing afresh gives the right tree. Texts are left to
// preparation, whose form for them depends on the value.
bool RefreshConstants(const TExpToken* source, TExpToken* prepared, void* owner, ColumnReader readColumn,
                      uint32_t localeId) {
    if (source == nullptr || prepared == nullptr || prepared->TokenClass != source->TokenClass ||
        prepared->Code != source->Code || source->TokenClass != tcBinaryOperator)
        return false;
    if (source->Code == ocAnd)
        return RefreshConstants(source->Left, prepared->Left, owner, readColumn, localeId) &&
               RefreshConstants(source->Right, prepared->Right, owner, readColumn, localeId);
    if (source->Code < ocEqual || source->Code > ocLessEqual) return false;
    const TExpToken* column = source->Left;
    TExpToken* constant = prepared->Right;
    if (column == nullptr || column->TokenClass != tcColumnName || prepared->Left == nullptr ||
        prepared->Left->TokenClass != tcColumnName || source->Right == nullptr ||
        ExpressionHasColumn(source->Right) || constant == nullptr || constant->TokenClass != tcConstantValue ||
        constant->DataType == dtString)
        return false;
    TExpToken& value = *source->Right;
    EvaluateExpression(&value, nullptr, owner, readColumn, localeId);
    // Most values fold to themselves: taken in place, with no copy made and
    // freed for every execution.
    if (FoldKeepsValue(source->Code, *column, value)) {
        if (value.DataType != constant->DataType || value.SubType != constant->SubType) return false;
        constant->AssignValue(value);
        return true;
    }
    TFoldedComparison folded = FoldComparisonValue(source->Code, *column, value);
    if (folded.Outcome != TFoldOutcome::foCompare || folded.Constant->DataType != constant->DataType ||
        folded.Constant->SubType != constant->SubType)
        return false;
    constant->AssignValue(*folded.Constant);
    return true;
}

}  // namespace

int32_t TDataQuery::ListedRowsLimit(TDataCursor& cursor) const {
    // A count needs no rows; rows are listed for a small share of the table,
    // and one key of a unique index for a table of any size (on a table of
    // fewer than ListedRowsShare rows the share alone would refuse it).
    return IndexAggregate ? -1 : std::max(1, cursor.GetPhysicalRecordCount() / ListedRowsShare);
}

bool TDataQuery::RebindKeptRange(const TExpToken* condition, TSourceTable& table) {
    std::unique_ptr<TKeyRangeRows> kept = std::move(table.KeptRange);
    // The plan grades the part as a filter, which only the full path does.
    if (kept == nullptr || table.WhereRangeSource != condition || &kept->GetCursor() != table.Cursor || WantPlan())
        return false;
    if (!RefreshConstants(condition, kept->Condition(), this, ReadSourceColumn, LocaleId)) return false;
    if (!kept->Refresh(ListedRowsLimit(*table.Cursor))) return false;
    table.WhereRange = kept.get();
    table.RangeRows = std::move(kept);
    return true;
}

bool TDataQuery::RebindKeptLiveFilter(const TExpToken* condition, TSourceTable& table) {
    const TFilter* kept = table.PendingLiveFilter;
    table.PendingLiveFilter = nullptr;
    if (kept == nullptr) return false;
    TDataCursor& cursor = *table.Cursor;
    const auto& filters = cursor.GetFilters();
    // Left alone only as the cursor's one filter (ResetExecutionState).
    if (filters.size() != 1 || filters.front().get() != kept) return false;
    TFilter& filter = *filters.front();
    // The plan grades the part, which only the full path does; a tree the
    // optimiser rewrote no longer has the part's form.
    if (table.KeptLiveSource != condition || WantPlan() || filter.Reordered || filter.IsCallback ||
        !RefreshConstants(condition, filter.Tree, this, ReadSourceColumn, LocaleId)) {
        cursor.DropFilter(&filter);
        return false;
    }
    // A filter kept because the part's key range held too many keys gives
    // way to the range once it holds few enough.
    if (AnswersByKeyRange() && !cursor.IsRemote() &&
        TKeyRangeRows::Answers(cursor, filter.Tree, ListedRowsLimit(cursor))) {
        cursor.DropFilter(&filter);
        return false;
    }
    cursor.ActivateFilter(&filter);
    TotalFilterCost += filter.Tree->EstimatedCost;
    FilterCostAdded = true;
    table.KeptLiveFilter = &filter;
    return true;
}

void TDataQuery::ExplainWhereHeader() {
    if (!WantPlan()) return;
    AddPlanLine("WHERE Clause Execution");
    AddPlanLine("----------------------");
    AddPlanLine("");
    if (ExpressionHasTextSearch(WhereCondition.get())) {
        AddPlanLine("NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) for "
                    "any I/O costs");
        AddPlanLine("");
    }
    if (ExpressionHasNot(WhereCondition.get())) {
        AddPlanLine("NOTE: Using a NOT operator will force an optimized condition to be partially-optimized due "
                    "to the need for an additional record scan to remove deleted records");
        AddPlanLine("");
    }
}

void TDataQuery::ApplyWhereConditions(uint8_t pass) {
    if (WhereCondition == nullptr) return;
    if (WhereRoutesRoot != WhereCondition.get()) {
        WhereRoutes.clear();
        WhereRoutesRoot = WhereCondition.get();
    }
    ApplyWhereNode(pass, WhereCondition.get());
}

void TDataQuery::ApplyWhereNode(uint8_t pass, TExpToken* node) {
    const auto known = std::find_if(WhereRoutes.begin(), WhereRoutes.end(),
                                    [node](const TWhereRoute& route) { return route.Node == node; });
    TWhereRoute route;
    if (known != WhereRoutes.end()) {
        route = *known;
    } else {
        route.Node = node;
        route.SubSelect = HasSubSelect(node);
        route.Table = RouteWhereNode(node, route.SubSelect);
        WhereRoutes.push_back(route);
    }
    if (route.Table != nullptr) {
        ApplyTableCondition(pass, node, *route.Table, route.SubSelect);
        return;
    }
    ApplyWhereNode(pass, node->Left);
    if (node->TokenClass == tcBinaryOperator) ApplyWhereNode(pass, node->Right);
}

TSourceTable* TDataQuery::RouteWhereNode(TExpToken* node, bool subSelect) {
    // A part that holds an IN sub-select counts as mixing tables, yet only an
    // AND may be split: an OR or a NOT around it is tested whole, on the
    // table whose columns feed the sub-select.
    if (subSelect && !(node->TokenClass == tcBinaryOperator && node->Code == ocAnd)) {
        TSourceTable* table = OuterColumnTable(*this, node);
        return table != nullptr ? table : FirstSourceTable();
    }
    // A part of a query of one table reads that table alone, unless it holds
    // a sub-select (split as mixing tables) or the query is a sub-select,
    // which may read its outer query's rows.
    if (SourceTables.size() == 1 && SubQueryRole != sqExpression && !subSelect) return SourceTables.front().get();
    std::string tableSet;
    const bool mixed = ReferencedTables(tableSet, MaxTableSetLength, node);
    if (mixed) {
        // Split at the operator: its operands are routed on their own.
        if (node->TokenClass == tcUnaryOperator || node->TokenClass == tcBinaryOperator) return nullptr;
        RaiseExecutionError("Internal error: table filter error");
    }
    TSourceTable* table = FindSourceTable(tableSet);
    if (table == nullptr)
        RaiseExecutionError("Internal error: table correlation name " + tableSet + " referenced in WHERE clause is " +
                            "not defined in the FROM clause");
    return table;
}

void TDataQuery::ApplyTableCondition(uint8_t pass, TExpToken* condition, TSourceTable& table, bool subSelect) {
    TDataCursor& cursor = *table.Cursor;
    auto prepare = [&] { return PrepareFilterTree(condition, this, ReadSourceColumn, LocaleId, false, true); };
    // The sentence is made only for a plan: most statements want none.
    auto explain = [&](const auto& sentence) {
        if (!WantPlan()) return;
        AddPlanLine("The expression:");
        AddPlanLine("");
        AddPlanLine(ExpressionToText(condition));
        AddPlanLine("");
        AddPlanLine(sentence());
        AddPlanLine("");
    };
    auto filterSentence = [&](const TFilter& filter) {
        const TExpToken& root = *filter.Tree;
        return std::string(filter.Reordered ? "has been rewritten and is " : "is ") +
               OptimizationLevelName(filter.OptimizationLevel) + ", covers " + std::to_string(root.EstimatedCount) +
               " rows or index keys, costs " + std::to_string(root.EstimatedCost) + " bytes, and will be applied " +
               "to the " + table.PlanText() + " before any joins";
    };
    auto residualSentence = [&](uint8_t level) {
        return "is " + std::string(OptimizationLevelName(level)) + " and will be applied to each candidate row in " +
               "the " + table.PlanText() + " as the result set is generated";
    };
    auto outerJoinResidual = [&](TExpressionPtr copy) {
        AddRowResidual(copy.release());
        explain([&] {
            return "will be applied to each candidate row in the result set as the result set is generated due to " +
                   ("the " + table.PlanText()) + " being the target of an OUTER join";
        });
    };
    // The filter owns the copy once it exists; a refused filter leaves it here.
    auto addFilter = [&](TExpressionPtr& copy) {
        TFilter* filter = cursor.AddFilter(nullptr, "", copy.get(), true, nullptr, false, true, false, true);
        (void)copy.release();
        return filter;
    };
    auto applyFilter = [&](TFilter* filter) {
        TotalFilterCost += filter->Tree->EstimatedCost;
        FilterCostAdded = true;
        explain([&] { return filterSentence(*filter); });
        cursor.ActivateFilter(filter);
    };

    if (subSelect) {
        // The sub-select reads its outer value from the table's current
        // record, which a filter, evaluated on the cursor's own records,
        // would never set: the part is tested on each candidate row.
        if (pass != RemainingPass) return;
        if (HasJoin && IsOuterJoinTarget(table)) {
            outerJoinResidual(prepare());
            return;
        }
        AddRowResidual(prepare().release());
        explain([&] { return residualSentence(olUnoptimized); });
        return;
    }
    const bool byRange = AnswersByKeyRange() && !cursor.IsRemote();
    const bool oneKey = !byRange && LooksUpOneKey(table) && !cursor.IsRemote();
    if (byRange && pass == OptimisablePass && table.RangeRows == nullptr && table.PendingLiveFilter != nullptr &&
        RebindKeptLiveFilter(condition, table))
        return;
    // (The rows of a range would pass by a filter that an earlier part of the
    // table put on the cursor.)
    const bool newRange = (byRange || oneKey) && table.RangeRows == nullptr && pass == OptimisablePass &&
                          cursor.GetFilters().empty();
    if ((byRange || oneKey) && table.RangeRows != nullptr && pass != OptimisablePass) return;
    if (newRange && RebindKeptRange(condition, table)) {
        if (!oneKey || table.WhereRange->AtMostOneRow()) {
            if (oneKey) UngradedRanges.push_back(&table);
            return;
        }
        // The new values make the part more than one key: a filter, made
        // afresh, gives its rows in the order of the cursor's view.
        table.RangeRows.reset();
        table.WhereRange = nullptr;
        table.WhereRangeSource = nullptr;
    }
    if (!byRange && (LiveResult || pass == OptimisablePass) && RebindKeptLiveFilter(condition, table)) return;
    // A canned result's optimised part is a filter since the first pass.
    if (!LiveResult && pass == RemainingPass && table.KeptLiveFilter != nullptr && table.KeptLiveSource == condition)
        return;
    TExpressionPtr copy = prepare();
    if (byRange || oneKey) {
        // A second part for the table (only a sub-select splits the WHERE
        // of one table) makes the first one an ordinary filter again.
        if (table.RangeRows != nullptr) {
            TExpressionPtr first = static_cast<TKeyRangeRows&>(*table.RangeRows).ReleaseCondition();
            table.RangeRows.reset();
            table.WhereRange = nullptr;
            cursor.ActivateFilter(addFilter(first));
        } else if (newRange) {
            std::unique_ptr<TKeyRangeRows> rows = TKeyRangeRows::Create(cursor, copy, ListedRowsLimit(cursor));
            if (rows != nullptr && oneKey && !rows->AtMostOneRow()) {
                copy = rows->ReleaseCondition();
                rows.reset();
            }
            if (rows != nullptr) {
                if (WantPlan()) {
                    // The plan reads as for the filter it stands for.
                    const std::unique_ptr<TFilter> graded = GradeRange(*rows);
                    TotalFilterCost += graded->Tree->EstimatedCost;
                    FilterCostAdded = true;
                    explain([&] { return filterSentence(*graded); });
                } else if (oneKey) {
                    UngradedRanges.push_back(&table);
                }
                // A SELECT reads the rows without changing the table.
                rows->SetReadPastCache(StatementKind == skSelect);
                table.WhereRange = rows.get();
                table.WhereRangeSource = condition;
                table.RangeRows = std::move(rows);
                return;
            }
        }
    }
    if (LiveResult || IndexAggregate) {
        // The shortcut reads nothing but the filtered view, so one filter in
        // the first pass restricts it; a second copy would only double the work.
        if (!LiveResult && pass != OptimisablePass) return;
        TFilter* filter = addFilter(copy);
        if (LiveResult) {
            table.KeptLiveFilter = filter;
            table.KeptLiveSource = condition;
        }
        applyFilter(filter);
        return;
    }
    const uint8_t level = cursor.OptimizeFilter(copy.get(), false);
    if (level != olUnoptimized) {
        if (pass != OptimisablePass) return;
        if (HasJoin && IsOuterJoinTarget(table)) {
            outerJoinResidual(std::move(copy));
            return;
        }
        TFilter* filter = addFilter(copy);
        // (A table's range refused for its size leaves the filter too.)
        if (KeepsWhereFilters() && (!byRange || newRange)) {
            table.KeptLiveFilter = filter;
            table.KeptLiveSource = condition;
        }
        applyFilter(filter);
        return;
    }
    if (pass != RemainingPass) return;
    if (!HasJoin) {
        AddRowResidual(copy.release());
        explain([&] { return residualSentence(level); });
        return;
    }
    if (IsOuterJoinTarget(table)) {
        outerJoinResidual(std::move(copy));
        return;
    }
    // A scan of this table before the joins pays only when it costs no more
    // than the indexed filters applied so far.
    TFilter* filter = addFilter(copy);
    GradeUngradedRanges();
    if (FilterCostAdded && filter->Tree->EstimatedCost > TotalFilterCost) {
        cursor.DropFilter(filter);
        AddRowResidual(prepare().release());
        explain([&] { return residualSentence(level); });
        return;
    }
    applyFilter(filter);
}

bool TDataQuery::LooksUpOneKey(const TSourceTable& table) const {
    // Only the driver keeps the range (KeepWhereRangesOnTheDriver); an outer
    // join's target tests its parts on each joined row instead.
    return HasJoin && StatementKind == skSelect && !LiveResult && !OrderByIndexMatch && !IndexAggregate &&
           SubQueryRole != sqExpression && !IsOuterJoinTarget(table);
}

std::unique_ptr<TFilter> TDataQuery::GradeRange(TKeyRangeRows& rows) {
    TDataCursor& cursor = rows.GetCursor();
    cursor.BeginRead();
    std::unique_ptr<TFilter> graded;
    try {
        graded = std::make_unique<TFilter>(cursor, rows.Condition(), false, false, true, nullptr, nullptr);
    } catch (...) {
        cursor.EndRead();
        throw;
    }
    cursor.EndRead();
    return graded;
}

void TDataQuery::GradeUngradedRanges() {
    // A range stands for the filter its part would be, at that filter's cost;
    // the cost is only asked for here, so only graded here.
    for (TSourceTable* table : UngradedRanges) {
        if (table->WhereRange == nullptr || table->RangeRows.get() != table->WhereRange) continue;
        TotalFilterCost += GradeRange(*table->WhereRange)->Tree->EstimatedCost;
        FilterCostAdded = true;
    }
    UngradedRanges.clear();
}

void TDataQuery::KeepWhereRangesOnTheDriver() {
    // A joined table's rows come through its join edge, which filters its
    // cursor's view: a table the join order made a target reads its part
    // through a filter as well.
    TSourceTable* driver = FirstSourceTable();
    for (auto& owned : SourceTables) {
        TSourceTable& table = *owned;
        if (&table == driver || table.WhereRange == nullptr || table.RangeRows.get() != table.WhereRange) continue;
        const bool ungraded =
            std::find(UngradedRanges.begin(), UngradedRanges.end(), &table) != UngradedRanges.end();
        TExpressionPtr condition = table.WhereRange->ReleaseCondition();
        table.RangeRows.reset();
        table.WhereRange = nullptr;
        table.WhereRangeSource = nullptr;
        TDataCursor& cursor = *table.Cursor;
        TFilter* filter = cursor.AddFilter(nullptr, "", condition.get(), true, nullptr, false, true, false, true);
        (void)condition.release();  // the filter owns it now
        if (ungraded) {
            UngradedRanges.erase(std::find(UngradedRanges.begin(), UngradedRanges.end(), &table));
            TotalFilterCost += filter->Tree->EstimatedCost;
            FilterCostAdded = true;
        }
        cursor.ActivateFilter(filter);
    }
}

bool TDataQuery::AnswersByKeyRange() const {
    // The rows of one table in physical order, as its filter would give them;
    // joined tables and index-ordered walks read the cursor's view. UPDATE and
    // DELETE change the records of the range as they come: each is visited
    // once, as through the filter, whatever the change does to its key.
    const bool kind = StatementKind == skSelect || StatementKind == skUpdate || StatementKind == skDelete;
    if (LiveResult || !kind || HasJoin || SourceTables.size() != 1 || OrderByIndexMatch) return false;
    // The aggregate shortcut reads a count; MIN and MAX walk another index.
    return !IndexAggregate || ResultFields.front()->CountStar;
}

void TDataQuery::AddRowResidual(TExpToken* tree) {
    TExpToken* residual = RowResidual.release();
    AppendAndCondition(residual, tree);
    RowResidual.reset(residual);
}

}  // namespace varnok4
