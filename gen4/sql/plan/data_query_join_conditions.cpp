// Join conditions: the WHERE comparisons that relate two tables become edges
// of the join tree, parts no edge can answer go to the join residual, and the
// ON conditions are split between their edges, WHERE and the targets' row
// conditions.
//
// Both walks work on the slot that holds a node, so that a part can leave its
// tree: an AND one of whose sides left is replaced by the other side, and an
// AND both of whose sides left leaves too. A tree sits in exactly one place;
// moving a part moves its ownership.
#include <algorithm>
#include <string>
#include <vector>

#include "gen4/sql/data_query.h"
#include "gen4/sql/join.h"
#include "gen4/sql/source_table.h"

namespace varnok4 {

namespace {

constexpr size_t WholeTableSet = std::string::npos;

bool IsComparison(const TExpToken* node) {
    return (node->TokenClass == tcBinaryOperator || node->TokenClass == tcCompareOperator) &&
           node->Code >= ocEqual && node->Code <= ocLessEqual;
}

bool IsAndOr(const TExpToken* node) {
    return node->TokenClass == tcBinaryOperator && (node->Code == ocAnd || node->Code == ocOr);
}

// The query's own tables that the tree's columns are bound to, each once; the
// columns of a sub-select belong to the sub-select.
void CollectSourceTables(const TDataQuery& query, const TExpToken* tree, std::vector<const TSourceTable*>& tables) {
    if (tree == nullptr) return;
    if (tree->TokenClass == tcColumnName && (tree->Query == nullptr || tree->Query == &query)) {
        for (const auto& table : query.SourceTables)
            if (table.get() == tree->Reference &&
                std::find(tables.begin(), tables.end(), table.get()) == tables.end())
                tables.push_back(table.get());
    }
    CollectSourceTables(query, tree->Left, tables);
    CollectSourceTables(query, tree->Right, tables);
    for (const TExpToken* argument : tree->Arguments) CollectSourceTables(query, argument, tables);
}

constexpr char TableSetSeparator = ';';

// The tree's table set; true when it reads more than one of the query's
// tables. The set alone calls a comparison between two tables nested inside a
// function or CASE a join candidate rather than a mix, and an IN sub-select a
// mix of its own: such a part reads several tables only when its outer side
// does, so that on one table it stays in WHERE (where it becomes a row
// residual) and across tables it goes to the join residual, never onto a
// cursor as a filter.
bool ReadsSeveralTables(TDataQuery& query, TExpToken* tree, std::string& tableSet) {
    const bool mixes = query.ReferencedTables(tableSet, WholeTableSet, tree);
    if (TDataQuery::HasSubSelect(tree)) {
        std::vector<const TSourceTable*> tables;
        CollectSourceTables(query, tree, tables);
        return tables.size() > 1;
    }
    return mixes || tableSet.find(TableSetSeparator) != std::string::npos;
}

bool ReadsSeveralTables(TDataQuery& query, TExpToken* tree) {
    std::string tableSet;
    return ReadsSeveralTables(query, tree, tableSet);
}

// True when the part combines tables otherwise than by one comparison.
bool MixesTables(TDataQuery& query, TExpToken* tree) {
    std::string tableSet;
    return query.ReferencedTables(tableSet, WholeTableSet, tree);
}

bool IsNot(const TExpToken* node) { return node->TokenClass == tcUnaryOperator && node->Code == ocNot; }

// True when a part below AND, OR and NOT reads several tables in a way no
// edge answers: a side of a comparison that does, or any other part that does.
bool HasPartReadingSeveralTables(TDataQuery& query, TExpToken* tree) {
    if (tree == nullptr) return false;
    if (IsNot(tree)) return HasPartReadingSeveralTables(query, tree->Left);
    if (IsAndOr(tree))
        return HasPartReadingSeveralTables(query, tree->Left) || HasPartReadingSeveralTables(query, tree->Right);
    if (IsComparison(tree) && ExpressionHasColumn(tree->Left) && ExpressionHasColumn(tree->Right))
        return ReadsSeveralTables(query, tree->Left) || ReadsSeveralTables(query, tree->Right);
    if (IsComparison(tree) || tree->TokenClass == tcExtendedOperator || tree->TokenClass == tcFunctionName)
        return ReadsSeveralTables(query, tree);
    return false;
}

// Takes the node out of its slot; the caller owns it.
TExpToken* TakeNode(TExpToken*& slot) {
    TExpToken* node = slot;
    slot = nullptr;
    node->Parent = nullptr;
    return node;
}

// After both sides of an AND (or OR) were walked: a side that left leaves the
// other in the node's place; when both left, the node leaves too. Answers
// true when the node left.
bool CollapseAfterWalk(TExpToken*& slot, bool leftLeft, bool rightLeft) {
    if (!leftLeft && !rightLeft) return false;
    TExpToken* node = slot;
    TExpToken* kept = node->Left != nullptr ? node->Left : node->Right;
    node->Left = nullptr;
    node->Right = nullptr;
    if (kept != nullptr) kept->Parent = node->Parent;
    FreeExpression(node);
    slot = kept;
    return kept == nullptr;
}

// A comparison with a column on one side only reads with the column on the left.
void PutColumnLeft(TExpToken* comparison) {
    if (!ExpressionHasColumn(comparison->Left) && ExpressionHasColumn(comparison->Right))
        ReverseJoinComparison(comparison);
}

// A tree whose walk was cut short by an error goes back where it came from.
class TTreeSlot {
public:
    explicit TTreeSlot(TExpressionPtr& holder) : Holder(holder), Node(holder.release()) {}
    ~TTreeSlot() { Holder.reset(Node); }
    TTreeSlot(const TTreeSlot&) = delete;
    TTreeSlot& operator=(const TTreeSlot&) = delete;
    TExpToken*& Get() { return Node; }

private:
    TExpressionPtr& Holder;
    TExpToken* Node;
};

// The WHERE walk of ExtractJoinConditions; each Walk answers true when the
// node left WHERE.
class TJoinConditionExtractor {
public:
    explicit TJoinConditionExtractor(TDataQuery& query) : Query(query) {}

    bool Walk(TExpToken*& slot) {
        TExpToken* node = slot;
        if (node == nullptr) return false;
        switch (node->TokenClass) {
            case tcUnaryOperator:
                if (node->Code != ocNot) return false;
                // A NOT over more than one table: no edge and no single cursor answers it.
                if (ReadsSeveralTables(Query, node)) return ToResidual(slot);
                // One table below the NOT: nothing leaves, comparisons only turn.
                Walk(node->Left);
                return false;
            case tcBinaryOperator:
            case tcCompareOperator:
                if (IsAndOr(node)) {
                    if (node->Code == ocOr && ReadsSeveralTables(Query, node)) return ToResidual(slot);
                    const bool leftLeft = Walk(node->Left);
                    const bool rightLeft = Walk(node->Right);
                    return CollapseAfterWalk(slot, leftLeft, rightLeft);
                }
                if (IsComparison(node)) return WalkComparison(slot);
                return false;
            case tcExtendedOperator:
            case tcFunctionName:
                return ReadsSeveralTables(Query, node) ? ToResidual(slot) : false;
            default:
                return false;
        }
    }

private:
    bool ToResidual(TExpToken*& slot) {
        Query.AddJoinResidual(TakeNode(slot));
        return true;
    }

    bool WalkComparison(TExpToken*& slot) {
        TExpToken* node = slot;
        if (TDataQuery::HasSubSelect(node)) return ReadsSeveralTables(Query, node) ? ToResidual(slot) : false;
        if (ExpressionHasColumn(node->Left) && ExpressionHasColumn(node->Right)) {
            std::string leftSet;
            std::string rightSet;
            if (ReadsSeveralTables(Query, node->Left, leftSet) || ReadsSeveralTables(Query, node->Right, rightSet))
                return ToResidual(slot);
            std::string merged;
            if (!TDataQuery::MergeTableSets(leftSet, rightSet, merged)) return false;
            TSourceTable* a = Query.FindSourceTable(leftSet);
            TSourceTable* b = Query.FindSourceTable(rightSet);
            if (a == nullptr || b == nullptr)
                Query.Verifier().ErrorAtToken(node,
                                              "Internal error: cannot validate table correlation names involved in join");
            return JoinComparison(slot, a, b);
        }
        PutColumnLeft(node);
        return ReadsSeveralTables(Query, node) ? ToResidual(slot) : false;
    }

    // A comparison between the tables a (left side) and b (right side).
    bool JoinComparison(TExpToken*& slot, TSourceTable* a, TSourceTable* b) {
        TExpToken* node = slot;
        // The driver side is read first: a is never later than b.
        if (b->Level < a->Level) Query.SwapJoinSides(node, a, b);
        // A table on the NULL side of an outer join is tested after the join:
        // a condition on an inner edge to, from or below it would drop or
        // invent rows.
        if (Query.IsJoinKindInChain(jkLeftOuter, a) || Query.IsJoinKindInChain(jkLeftOuter, b))
            return ToResidual(slot);
        if (!a->HasJoinTo(jkInner, b)) {
            if (a->HasJoinTo(jkLeftOuter, b) || b->HasJoinTo(jkLeftOuter, a)) return ToResidual(slot);
            if (b->HasJoinTo(jkInner, a)) {
                Query.SwapJoinSides(node, a, b);
            } else if (Query.IsInnerJoinTarget(b)) {
                // b has its driver already. Two tables of one tree are joined
                // already: the comparison is tested on the joined row.
                if (Query.FindJoinRoot(a) == Query.FindJoinRoot(b)) return ToResidual(slot);
                // The first table of a data change stays the driver: no tree
                // may be turned so that it hangs below another table.
                const auto mayHang = [&](TSourceTable* table) {
                    return Query.StatementKind == skSelect || Query.FindJoinRoot(table)->Level != 1;
                };
                if (!Query.IsInnerJoinTarget(a) && mayHang(a)) {
                    // a can hang below b instead.
                    Query.SwapJoinSides(node, a, b);
                } else if (mayHang(b) && Query.RerootInnerJoins(b)) {
                    // Two trees: b's turned so that b is its root, below a.
                } else if (mayHang(a) && Query.RerootInnerJoins(a)) {
                    Query.SwapJoinSides(node, a, b);
                } else {
                    return ToResidual(slot);
                }
                b->Level = uint16_t(a->Level + 1);
                b->PropagateLevels();
            }
        }
        // The target's cursor answers the comparison through its indexes only
        // when the target side is its column (or a constant-free expression).
        const TExpToken* targetSide = node->Right;
        if (targetSide->TokenClass != tcConstantValue && ExpressionHasConstant(targetSide)) return ToResidual(slot);
        a->AddJoin(jkInner, TakeNode(slot), b);
        Query.HasJoin = true;
        return true;
    }

    TDataQuery& Query;
};

// The walk of TJoin::SplitCondition; each Walk answers true when the node
// left the edge.
class TJoinConditionSplitter {
public:
    // An inner edge below an outer join is part of the outer join's NULL
    // side: its single-table parts stay with it, as a LEFT OUTER edge's do,
    // because WHERE would test them after the outer join.
    TJoinConditionSplitter(TJoin& edge, TDataQuery& query)
        : Edge(edge), Query(query),
          Inner(edge.Kind == jkInner && !query.IsJoinKindInChain(jkLeftOuter, edge.Driver)) {}

    // `underOr`: an OR (or a NOT) lies above the node, so no part of it may
    // leave for WHERE on its own.
    bool Walk(TExpToken*& slot, bool underOr) {
        TExpToken* node = slot;
        if (node == nullptr) return false;
        const bool toWhere = Inner && !underOr;
        switch (node->TokenClass) {
            case tcUnaryOperator:
                if (node->Code != ocNot) return false;
                if (MixesTables(Query, node) || HasPartReadingSeveralTables(Query, node->Left))
                    return ToRowCondition(slot);
                if (toWhere) return ToWhere(slot);
                Walk(node->Left, true);
                return false;
            case tcBinaryOperator:
            case tcCompareOperator:
                if (IsAndOr(node)) {
                    // Nothing leaves an OR on its own: when a part of it cannot stay, all of it goes.
                    if (node->Code == ocOr && (MixesTables(Query, node) || HasPartReadingSeveralTables(Query, node)))
                        return ToRowCondition(slot);
                    if (toWhere && !Query.HasCrossTableComparison(node->Left) &&
                        !Query.HasCrossTableComparison(node->Right))
                        return ToWhere(slot);
                    const bool orBelow = underOr || node->Code == ocOr;
                    const bool leftLeft = Walk(node->Left, orBelow);
                    const bool rightLeft = Walk(node->Right, orBelow);
                    return CollapseAfterWalk(slot, leftLeft, rightLeft);
                }
                if (!IsComparison(node)) return false;
                if (ExpressionHasColumn(node->Left) && ExpressionHasColumn(node->Right)) {
                    // A join comparison stays, unless one of its sides mixes tables.
                    if (ReadsSeveralTables(Query, node->Left) || ReadsSeveralTables(Query, node->Right))
                        return ToRowCondition(slot);
                    return false;
                }
                PutColumnLeft(node);
                return WalkSingleTablePart(slot, toWhere);
            case tcExtendedOperator:
            case tcFunctionName:
                return WalkSingleTablePart(slot, toWhere);
            default:
                return false;
        }
    }

private:
    bool WalkSingleTablePart(TExpToken*& slot, bool toWhere) {
        if (ReadsSeveralTables(Query, slot)) return ToRowCondition(slot);
        if (toWhere) return ToWhere(slot);
        return false;
    }

    bool ToRowCondition(TExpToken*& slot) {
        Edge.Target->AddRowCondition(TakeNode(slot));
        return true;
    }

    bool ToWhere(TExpToken*& slot) {
        Query.AddWhereCondition(TakeNode(slot));
        return true;
    }

    TJoin& Edge;
    TDataQuery& Query;
    const bool Inner;
};

}  // namespace

void TDataQuery::ExtractJoinConditions() {
    if (WhereCondition == nullptr) return;
    {
        TTreeSlot where(WhereCondition);
        TJoinConditionExtractor(*this).Walk(where.Get());
    }
    if (WhereCondition == nullptr) HasWhere = false;
}

void TDataQuery::SwapJoinSides(TExpToken* comparison, TSourceTable*& a, TSourceTable*& b) {
    ReverseJoinComparison(comparison);
    std::swap(a, b);
}

void TDataQuery::SplitJoinConditions() {
    for (const auto& table : SourceTables)
        for (const auto& edge : table->Joins)
            if (edge->Condition != nullptr) edge->SplitCondition();
}

void TJoin::SplitCondition() {
    if (Condition == nullptr) return;
    TTreeSlot condition(Condition);
    TJoinConditionSplitter(*this, Driver->Query).Walk(condition.Get(), false);
}

}  // namespace varnok4
