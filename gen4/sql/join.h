// One edge of a query's join tree: the driver table's rows select the rows of
// the target table through the edge's condition.
//
// The tree is built at preparation from the FROM order, the JOIN ... ON
// clauses and the WHERE comparisons that relate two tables (plan/data_query_joins.cpp,
// join.cpp), and may be re-ordered at execution so that a smaller table drives
// (plan/data_query_join_order.cpp). Rows are produced by nested loops: for each row
// of the driver, every edge puts a filter on its target's cursor whose
// constants are the driver-side values of the current rows, then the target
// steps through its own matching rows (run/join_execution.cpp, run/source_table_rows.cpp).
#pragma once

#include <cstdint>
#include <memory>

#include "gen4/sql/query_items.h"
#include "gen4/support/expr_evaluator.h"
#include "gen4/support/expr_tree.h"
#include "platform/classes.h"

namespace varnok4 {

class TDataQuery;
class TSourceTable;
class TFilter;
class TKeyRangeRows;

// ReverseComparison with the operator's text mirrored too, so that a plan
// shows the comparison as it is evaluated: b.y > a.x becomes a.x < b.y.
void ReverseJoinComparison(TExpToken* node);
// A column of the tree reads `table`: bound to it, or (not bound yet) named
// by its correlation name; a sub-select's columns are its own.
bool ConditionReadsTable(const TExpToken* tree, const TSourceTable& table);

class TJoin : public platform::TObject {
public:
    // Takes ownership of `condition` (nil for a cartesian edge).
    TJoin(TSourceTable* driver, TSourceTable* target, TExpToken* condition, uint8_t kind);
    // Drops the filter from the target's cursor and frees the condition.
    ~TJoin() override;

    TSourceTable* Driver;
    uint8_t Kind;                 // TJoinKind
    TSourceTable* Target;
    TExpressionPtr Condition;     // nil: cartesian, or every part moved away
    TFilter* Filter = nullptr;    // on the target's cursor, which owns it; nil until the first driver row
    // A condition that one key of the target answers (an equality on a unique
    // key): the target reads the rows of that key, `SeekRows`, which its
    // `RangeRows` own, in place of a filter over its table; `SeekBinding`
    // binds the condition's constants to each driver row.
    TKeyRangeRows* SeekRows = nullptr;
    std::unique_ptr<TFilter> SeekBinding;
    // The lookup of the last execution, kept for the next one to bind to its
    // first driver row instead of building and grading its condition again.
    std::unique_ptr<TKeyRangeRows> KeptSeek;
    std::unique_ptr<TFilter> KeptSeekBinding;
    uint8_t Level = 0;            // the condition's optimisation level, as the re-ordering last estimated it
    bool Explained = false;       // the target's row condition is in the plan for this edge
    // The condition reads a table that is positioned before the target but
    // is neither the driver nor above it: the filter must be bound again
    // whenever the target restarts, not only when the driver moves.
    bool ReadsSideTables = false;

    // ----- planning (join.cpp) -----
    // A non-nil condition gives the edge `kind` and is ANDed into its condition.
    void AddCondition(uint8_t kind, TExpToken* condition);
    TExpToken* GetCondition() const { return Condition.get(); }
    // Mirrors every comparison, through NOT and the operands of AND and OR.
    void ReverseCondition();
    // True when the condition, or the condition of an edge below the target,
    // references `table`.
    bool ReferencesSubtree(const TSourceTable* table) const;
    // True when every column of the condition reads the driver or the target.
    bool ReadsOnlyItsTables() const;
    // True when some column of the condition reads `table`.
    bool Reads(const TSourceTable& table) const;
    // Moves the parts of the condition that the edge cannot answer: parts that
    // mix tables inside one side to the target's row condition, single-table
    // parts of an inner edge (not under OR) to WHERE.
    void SplitCondition();

    // ----- execution (run/join_execution.cpp) -----
    // Creates the filter at the first driver row, re-binds it afterwards.
    void ApplyFilter();
    // The filter tree of `condition` for the target: what the target reads
    // stays a column, the rest is folded to constants bound to the current rows.
    TExpressionPtr BuildFilterTree(TExpToken* condition, TDataQuery& query, uint32_t localeId,
                                   ColumnReader readColumn);
    // Filter, row-condition plan lines, first joined row of the target (the
    // last one when stepping backwards); a LEFT OUTER edge always answers
    // true (its target at its end reads NULL).
    bool PositionTarget(bool fromLast = false);
    void ExplainRowCondition();
    // Drops the filter or the key lookup.
    void DropFilter();
    // At the end of an execution: a key lookup is kept for the next one (as
    // `KeptSeek`), anything else dropped.
    void KeepOrDropFilter();

private:
    // The target's rows from one key lookup of `tree` per driver row, when one
    // key range answers it and holds at most one key; the tree is then taken.
    bool StartSeek(TExpressionPtr& tree);
    // The lookup bound to the current driver row; false when it no longer
    // answers, its condition then back in `tree` and the lookup dropped.
    bool RebindSeek(TExpressionPtr& tree);
    // The kept lookup of the last execution bound to the first driver row of
    // this one; false, with nothing kept any more, when it does not answer.
    bool ResumeSeek();
    // The plan lines of the condition at its level.
    void ExplainCondition(const TFilter& graded);
};

}  // namespace varnok4
