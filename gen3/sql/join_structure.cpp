// The join structure of a query over several source tables, and the analysis
// of its WHERE clause.
//
// Every source table holds the joins it drives; a join of kind 0 is the
// implicit link between neighbouring FROM tables and has no condition. JOIN
// clauses attach their conditions to the table that drives them, RIGHT OUTER
// joins are turned around into LEFT OUTER joins of the opposite direction,
// and the WHERE tree is taken apart: comparisons between columns of two tables
// become join conditions, conditions over several tables in other ways move
// into the extracted-conditions tree, and conditions on one table stay.
//
// While the WHERE tree is analysed, each node's parent link holds its parent,
// so a condition moved elsewhere keeps the operator (AND or OR) it stood under.
// Positions give the join order (1-based): after the last step every table
// that a join reaches stands after the table that drives it.
#include <algorithm>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/sql/data_query.h"
#include "gen3/sql/query_statement.h"
#include "gen3/support/expr_binder.h"
#include "gen3/support/value_types.h"
#include "gen4/support/os_names.h"

namespace varnok3 {

namespace {

// Relies on the comparison codes lying in one unbroken range from ocEqual to ocLessEqual; a
// comparison code placed outside it would not be seen as a join condition.
bool IsComparison(const TExpToken* node) {
    return node != nullptr && node->TokenClass == tcBinaryOperator && node->Code >= ocEqual &&
           node->Code <= ocLessEqual;
}

bool IsAndOr(const TExpToken* node) {
    return node != nullptr && node->TokenClass == tcBinaryOperator && (node->Code == ocAnd || node->Code == ocOr);
}

// `left op right` as a new boolean node; op is the parent's AND or OR when
// the right side stood under one, else AND.
TExpToken* Combine(TExpToken* left, TExpToken* right) {
    // The operator is read from the right side's old parent before the Parent links below are
    // overwritten; the left side's old parent plays no part. If `right` stood under an OR, the
    // result is `left OR right`, and with no AND or OR parent it is `left AND right`.
    const bool useParent = IsAndOr(right->Parent);
    TExpToken* node = AcquireExpToken();
    node->TokenClass = tcBinaryOperator;
    node->Code = useParent ? right->Parent->Code : uint8_t(ocAnd);
    node->Text = node->Code == ocOr ? "OR" : "AND";
    node->DataType = dtBoolean;
    node->Left = left;
    node->Right = right;
    left->Parent = node;
    right->Parent = node;
    return node;
}

// Every comparison reached through unary operators, AND and OR, turned around.
void OrientComparisons(TExpToken* node, int32_t depth) {
    if (node == nullptr || depth > MaxExpressionDepth) return;
    if (node->TokenClass == tcUnaryOperator) {
        OrientComparisons(node->Left, depth + 1);
    } else if (IsAndOr(node)) {
        OrientComparisons(node->Left, depth + 1);
        OrientComparisons(node->Right, depth + 1);
    } else if (IsComparison(node)) {
        ReverseComparison(*node);
    }
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

}  // namespace

// ---- TJoin -----------------------------------------------------------------------------

TJoin::TJoin(TSourceTable& driver, TSourceTable& target, TExpToken* condition, uint8_t kind)
    : Driver(&driver), Kind(kind), Target(&target), Condition(condition) {}

TJoin::~TJoin() { DropFilter(); }

// The filter belongs to the target's cursor, so while Filter is set the target table must still
// exist, also when the join is destroyed. Clearing Filter makes a second call do nothing.
void TJoin::DropFilter() {
    if (Filter == nullptr) return;
    if (Target->Cursor != nullptr) Target->Cursor->DropFilter(Filter);
    Filter = nullptr;
}

// Takes ownership of the condition. A null condition changes nothing, not even the kind, so an
// implicit link stays implicit. A join that already has a real kind and a condition keeps its kind
// and ignores the one passed in; otherwise the join adopts the new kind, which is how a link of
// kind 0 becomes a real join.
void TJoin::AddCondition(uint8_t kind, TExpToken* condition) {
    if (condition == nullptr) return;
    if (Kind != 0 && Condition) {
        Condition.reset(Combine(Condition.release(), condition));
    } else {
        Kind = kind;
        Condition.reset(condition);
    }
}

void TJoin::OrientConditions() { OrientComparisons(Condition.get(), 1); }

// ---- Source tables -----------------------------------------------------------------------

void TSourceTable::AddJoin(uint8_t kind, TExpToken* condition, TSourceTable& target) {
    for (const auto& join : Joins)
        if (join->Target == &target && (join->Kind == kind || join->Kind == 0)) {
            join->AddCondition(kind, condition);
            return;
        }
    Joins.push_back(std::make_unique<TJoin>(*this, target, condition, kind));
}

TJoin* TSourceTable::FindJoin(uint8_t kind, const TSourceTable& target) const {
    for (const auto& join : Joins)
        if (join->Kind == kind && join->Target == &target) return join.get();
    return nullptr;
}

// Pushes the tables below this one behind it, starting from its own Position, which must already
// be set. Two targets of one driver at position 2 both get 3; SortSourceTables settles such ties.
void TSourceTable::SetChildPositions() {
    // A cycle of joins cannot arise from the analysis; the bound keeps a
    // damaged structure from recursing without end.
    std::vector<std::pair<TSourceTable*, int32_t>> pending{{this, 0}};
    while (!pending.empty()) {
        auto [table, depth] = pending.back();
        pending.pop_back();
        if (depth > int32_t(Query.SourceTables.size())) continue;
        for (const auto& join : table->Joins)
            if (join->Kind != 0) {
                join->Target->Position = int16_t(table->Position + 1);
                pending.emplace_back(join->Target, depth + 1);
            }
    }
}

// ---- Queries over the structure ----------------------------------------------------------

bool TDataQuery::HasJoinOfKind(uint8_t kind, const TJoin* except, const TSourceTable& target) const {
    for (const auto& table : SourceTables)
        for (const auto& join : table->Joins)
            if (join.get() != except && join->Target == &target && join->Kind != 0 && (kind == 0 || join->Kind == kind))
                return true;
    return false;
}

bool TDataQuery::HasJoinTo(const TJoin* except, const TSourceTable& target) const {
    return HasJoinOfKind(0, except, target);
}

bool TDataQuery::HasInnerJoinTo(const TJoin* except, const TSourceTable& target) const {
    return HasJoinOfKind(jkInner, except, target);
}

// Unlike HasJoinOfKind, this compares the kind exactly, so kind 0 finds the driver of an implicit
// link. The first match in table order wins.
TSourceTable* TDataQuery::FindJoinDriverOfKind(uint8_t kind, const TSourceTable& target) const {
    for (const auto& table : SourceTables)
        for (const auto& join : table->Joins)
            if (join->Kind == kind && join->Target == &target) return table.get();
    return nullptr;
}

// Follows real joins downwards from `table` through any number of steps; implicit links do not
// count. The `seen` list ends the walk if joins form a ring.
bool TDataQuery::IsJoinedBelow(const TSourceTable& table, const TSourceTable& target) const {
    std::vector<const TSourceTable*> pending{&table};
    std::vector<const TSourceTable*> seen;
    while (!pending.empty()) {
        const TSourceTable* current = pending.back();
        pending.pop_back();
        if (std::find(seen.begin(), seen.end(), current) != seen.end()) continue;
        seen.push_back(current);
        for (const auto& join : current->Joins) {
            if (join->Kind == 0) continue;
            if (join->Target == &target) return true;
            pending.push_back(join->Target);
        }
    }
    return false;
}

// Returns true on a conflict, that is, when both names are set and differ apart from case; `name`
// then keeps the first table. An empty `other` changes nothing.
bool TDataQuery::MergeTableName(std::string& name, const std::string& other) {
    if (!name.empty() && !other.empty() && !varnok4::SameNameNoCase(name, other)) return true;
    if (name.empty()) name = other;
    return false;
}

// Returns true when the condition touches more than one table; on false, `name` holds the single
// table, or is empty if none was found. It also changes the tree: columns it resolves get their
// table, field number and correlation name. The walk stops at the first conflict, so nodes not yet
// visited stay unresolved.
bool TDataQuery::ConditionTables(TExpToken* condition, std::string& name) {
    name.clear();
    std::vector<std::pair<TExpToken*, int32_t>> pending{{condition, 1}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        if (node == nullptr || depth > MaxExpressionDepth) continue;
        // A string constant may really be a quoted column name. Parameters and nulls are excluded;
        // the rest become column tokens if a source table has a field of that name, and otherwise
        // stay constants.
        const bool stringConstant = node->TokenClass == tcConstantValue && node->DataType == dtString &&
                                    node->ParameterFlag == 0 && node->IsNull == 0;
        if (node->TokenClass == tcColumnName || stringConstant) {
            const std::string column = node->TokenClass == tcColumnName ? node->ColumnName : node->Text;
            int16_t number = 0;
            TSourceTable* table =
                FindSourceTable(node->TokenClass == tcColumnName ? node->TableName : std::string(), column, &number);
            if (table != nullptr && number != 0) {
                if (stringConstant) {
                    node->ColumnName = BoundedText(column);
                    node->TokenClass = tcColumnName;
                }
                node->SourceTable = table;
                node->FieldNumber = uint16_t(number);
                node->TableName = table->CorrelationName;
                if (MergeTableName(name, table->CorrelationName)) return true;
            }
            continue;
        }
        // The columns inside a subquery do not count towards the tables of the outer condition.
        if (node->TokenClass == tcSubQuery) continue;
        pending.emplace_back(node->Left, depth + 1);
        pending.emplace_back(node->Right, depth + 1);
        for (TExpToken* argument : node->Arguments) pending.emplace_back(argument, depth + 1);
    }
    return false;
}

void TDataQuery::RenumberSourceTables() {
    for (size_t i = 0; i < SourceTables.size(); ++i) SourceTables[i]->Position = int16_t(i + 1);
}

// The sort is stable, so tables with equal positions keep their list order, and renumbering then
// removes ties and gaps: positions 1, 2, 2 become 1, 2, 3.
void TDataQuery::SortSourceTables() {
    std::stable_sort(SourceTables.begin(), SourceTables.end(),
                     [](const auto& a, const auto& b) { return a->Position < b->Position; });
    RenumberSourceTables();
}

// ---- Building the structure --------------------------------------------------------------

void TDataQuery::ChainSourceTables() {
    // Written as `i + 1 < size` because `size - 1` would wrap around for an empty list. Three
    // tables give two links, one table gives none.
    for (size_t i = 0; i + 1 < SourceTables.size(); ++i)
        SourceTables[i]->AddJoin(0, nullptr, *SourceTables[i + 1]);
}

// Finds the table that should drive the join to `target`, or null if no comparison between columns
// names another table. It may turn comparisons around on the way, even in a branch whose table is
// not chosen in the end.
TSourceTable* TDataQuery::FindJoinDriver(TExpToken* condition, const TSourceTable& target) {
    if (condition == nullptr) return nullptr;
    if (condition->TokenClass == tcUnaryOperator) return FindJoinDriver(condition->Left, target);
    if (IsAndOr(condition)) {
        TSourceTable* left = FindJoinDriver(condition->Left, target);
        TSourceTable* right = FindJoinDriver(condition->Right, target);
        // The later table drives, because by then the rows of both are at hand. With a at 1, b at
        // 2 and target c at 3, `a.x = c.x AND b.y = c.y` is driven by b.
        if (left != nullptr && right != nullptr) return left->Position > right->Position ? left : right;
        return left != nullptr ? left : right;
    }
    if (!IsComparison(condition) || !ExpressionHasColumn(condition->Left) || !ExpressionHasColumn(condition->Right))
        return nullptr;
    const auto tableOf = [&](TExpToken* operand) -> TSourceTable* {
        const TExpToken* column = FirstColumnToken(operand);
        return column == nullptr ? nullptr : FindSourceTable(column->TableName, column->ColumnName);
    };
    TSourceTable* left = tableOf(condition->Left);
    TSourceTable* right = tableOf(condition->Right);
    if (left != nullptr && left != &target) return left;
    if (right != nullptr && right != &target) {
        // The joined table's column stands on the right.
        if (left == &target) ReverseComparison(*condition);
        return right;
    }
    return nullptr;
}

void TDataQuery::ApplyJoinExpressions() {
    for (auto& expression : JoinExpressions) {
        TSourceTable& target = *expression->Table;
        TSourceTable* driver = FindJoinDriver(expression->Condition.get(), target);
        if (driver == nullptr)
            Raise("Internal join error - JOIN clause expression for table " + Quoted(target.CorrelationName) +
                  " is invalid");
        // A JOIN clause may refer only to tables listed before the joined one. The test compares
        // Positions, so the tables must be numbered before this runs.
        if (driver->Position >= target.Position)
            Raise("Internal join error - table correlation name " + Quoted(driver->CorrelationName) +
                  " in JOIN clause expression is invalid");
        driver->AddJoin(expression->Kind, expression->Condition.release(), target);
    }
}

// Each round turns at least one RIGHT OUTER join into a LEFT OUTER one, so the loop comes to an
// end.
void TDataQuery::ResolveRightJoins() {
    bool changed = true;
    while (changed) {
        changed = false;
        for (const auto& table : SourceTables) {
            TSourceTable* driver = FindJoinDriverOfKind(jkRightOuter, *table);
            if (driver == nullptr) continue;
            // Outside SELECT the first table must keep its place at the head of the join order,
            // and reversing a join it drives would make it a target.
            if (StatementKind != skSelect && driver == SourceTables.front().get())
                Raise("Internal join error - table correlation name " + Quoted(table->CorrelationName) +
                      " cannot be the target of a RIGHT OUTER JOIN");
            ReverseJoin(jkRightOuter, *table);
            RenumberSourceTables();
            changed = true;
            // ReverseJoin has reordered SourceTables, which this loop is walking, so the search
            // must start afresh.
            break;
        }
    }
}

// Makes `table` the driver of the table that drove it. With RIGHT OUTER joins A to B and B to C,
// reversing for C first turns A to B into B to A, then B to C into C to B, and the list A, B, C
// ends as C, B, A. Positions are not updated here; the callers renumber afterwards.
void TDataQuery::ReverseJoin(uint8_t kind, TSourceTable& table, int32_t depth) {
    TSourceTable* driver = FindJoinDriverOfKind(kind, table);
    // An implicit link may stand in for an inner join; when reversed it keeps kind 0, and a later
    // AddJoin can still give it a condition.
    if (driver == nullptr && kind == jkInner) driver = FindJoinDriverOfKind(0, table);
    if (driver == nullptr) return;
    // The driver's own incoming join is turned around first; a chain of joins
    // is never longer than the list of tables.
    if (depth > int32_t(SourceTables.size())) Raise("Internal join optimization error");
    ReverseJoin(kind, *driver, depth + 1);
    // Counted after the recursion, which may have given the driver a new join, and before this
    // join is taken out. More than one means the driver still drives other tables.
    const size_t joinsBefore = driver->Joins.size();
    auto found = std::find_if(driver->Joins.begin(), driver->Joins.end(), [&](const auto& join) {
        return join->Target == &table && (join->Kind == kind || (kind == jkInner && join->Kind == 0));
    });
    if (found == driver->Joins.end()) Raise("Internal join optimization error");
    std::unique_ptr<TJoin> join = std::move(*found);
    driver->Joins.erase(found);
    join->Driver = &table;
    join->Target = driver;
    join->OrientConditions();
    if (join->Kind == jkRightOuter) join->Kind = jkLeftOuter;
    table.Joins.push_back(std::move(join));
    MoveSourceTable(driver, &table, joinsBefore > 1);
}

// Brings `table` ahead of its former driver. If the driver has other joins, only `table` moves, so
// the driver stays in front of its remaining targets; otherwise the two swap places. Joins point
// to the table objects, which do not move in memory, so those pointers stay valid.
void TDataQuery::MoveSourceTable(TSourceTable* driver, TSourceTable* table, bool moveTable) {
    const auto place = [&](const TSourceTable* t) {
        return std::find_if(SourceTables.begin(), SourceTables.end(), [&](const auto& s) { return s.get() == t; });
    };
    auto driverPlace = place(driver);
    auto tablePlace = place(table);
    if (driverPlace == SourceTables.end() || tablePlace == SourceTables.end())
        Raise("Internal join optimization error");
    if (!moveTable) {
        std::iter_swap(driverPlace, tablePlace);
        return;
    }
    // Kept as an index because the erase below may invalidate the iterator.
    const size_t to = size_t(driverPlace - SourceTables.begin());
    std::unique_ptr<TSourceTable> moved = std::move(*tablePlace);
    SourceTables.erase(tablePlace);
    SourceTables.insert(SourceTables.begin() + std::ptrdiff_t(to), std::move(moved));
}

// ---- The WHERE clause --------------------------------------------------------------------

void TDataQuery::AddExtractedCondition(TExpToken* node) {
    if (!ExtractedConditions) {
        ExtractedConditions.reset(node);
        return;
    }
    ExtractedConditions.reset(Combine(ExtractedConditions.release(), node));
}

void TDataQuery::SplitWhere() {
    if (!WhereTree) return;
    // On false the root stays in WhereTree, at the same address even if its content was replaced,
    // so nothing needs relinking here.
    if (ExtractJoinConditions(WhereTree.get(), nullptr)) {
        // The tree's nodes now belong to joins and the extracted conditions.
        (void)WhereTree.release();
        HasWhere = false;
    }
}

// Returns true when the node has left the tree, having been moved or released, so the caller must
// drop its link to it; false means it stays. It changes joins and table positions as it goes, so
// earlier conditions influence where later ones end up.
bool TDataQuery::ExtractJoinConditions(TExpToken* node, TExpToken* parent) {
    if (node == nullptr) return false;
    node->Parent = parent;
    const auto take = [&] {
        AddExtractedCondition(node);
        ConditionsExtracted = true;
        return true;
    };
    // Trees are at most MaxExpressionDepth deep, which bounds the recursion.
    std::string name;
    if (node->TokenClass == tcUnaryOperator) {
        if ((IsAndCondition(node) && ConditionTables(node, name)) || (IsOrCondition(node) && !IsUnderNot(parent)))
            return take();
        if (ExtractJoinConditions(node->Left, node)) {
            ReleaseExpToken(node);
            return true;
        }
        return false;
    }
    if (IsAndOr(node)) {
        // Such an OR moves as a whole: in `a.x = b.x OR a.y = 1` neither half may be required on
        // its own, so it must not be split.
        if (IsOrCondition(node) && ConditionTables(node, name)) return take();
        // Both sides are always visited, since each may yield conditions. This node is changed
        // only afterwards, so Combine can still read its AND or OR through the children's Parent
        // links.
        const bool left = ExtractJoinConditions(node->Left, node);
        const bool right = ExtractJoinConditions(node->Right, node);
        if (left && right) {
            ReleaseExpToken(node);
            return true;
        }
        if (left || right) {
            // The node becomes the operand that stays; that operand's own node goes.
            TExpToken* other = left ? node->Right : node->Left;
            TExpToken* keptParent = node->Parent;
            // Overwriting the node in place keeps its address, so the parent's link to it remains
            // valid. For `a.x = b.x AND a.y = 5` the left side goes to a join and the AND node
            // itself becomes `a.y = 5`.
            node->Assign(*other);
            node->Parent = keptParent;
            if (node->Left != nullptr) node->Left->Parent = node;
            if (node->Right != nullptr) node->Right->Parent = node;
            for (TExpToken* argument : node->Arguments)
                if (argument != nullptr) argument->Parent = node;
            // The children now belong to `node`; unlinking them leaves the discarded token with no
            // claim on them.
            other->Left = other->Right = nullptr;
            other->Arguments.clear();
            ReleaseExpToken(other);
        }
        return false;
    }
    if (IsComparison(node)) {
        const bool leftColumn = ExpressionHasColumn(node->Left), rightColumn = ExpressionHasColumn(node->Right);
        if (leftColumn && rightColumn && Joins) {
            std::string leftName, rightName;
            if (ConditionTables(node->Left, leftName) || ConditionTables(node->Right, rightName))
                Raise("The join condition cannot contain multiple table correlation names in either the left or "
                      "right operand in WHERE or JOIN clause");
            // A comparison of two columns of the same table is an ordinary filter and stays in
            // WHERE.
            if (varnok4::SameNameNoCase(leftName, rightName)) return false;
            TSourceTable* a = FindTableByCorrelation(leftName);
            TSourceTable* b = FindTableByCorrelation(rightName);
            if (a == nullptr || b == nullptr)
                Raise("Internal join error attempting to validate table correlation names involved in join");
            // Keeps `a` as the table of the left operand and `b` as that of the right, matching
            // driver and target in the AddJoin call below.
            const auto swapSides = [&] {
                ReverseComparison(*node);
                std::swap(a, b);
            };
            if (b->Position < a->Position) swapSides();
            if (!a->HasJoin(jkInner, *b)) {
                // A WHERE condition filters the rows an outer join has produced, whereas its join
                // condition decides which rows match. Merging the two would change the result, so
                // this one is extracted.
                if (a->HasJoin(jkLeftOuter, *b) || b->HasJoin(jkLeftOuter, *a)) return take();
                if (b->HasJoin(jkInner, *a)) {
                    swapSides();
                } else if (HasJoinTo(nullptr, *b) && IsJoinedBelow(*a, *b)) {
                    // The target is already reached through other tables, and a second driver
                    // would be refused by CheckJoinTargets. With inner joins a to c and c to b,
                    // `a.x = b.x` is added to the join from c to b, where a's row is known too. If
                    // b is not reached by an inner join, the condition is extracted instead.
                    TSourceTable* driver = FindJoinDriverOfKind(jkInner, *b);
                    if (driver == nullptr) return take();
                    TJoin* join = driver->FindJoin(jkInner, *b);
                    if (join == nullptr) Raise("Internal join error attempting to combine join expressions");
                    join->AddCondition(jkInner, node);
                    return true;
                } else if (HasJoinTo(nullptr, *b) && !HasJoinTo(nullptr, *a)) {
                    // Here b has a driver and a has none. In a SELECT the roles are swapped so
                    // that b drives a, and a moves behind b with everything below it. Outside
                    // SELECT a first table stays in front, so b's incoming join is reversed: with
                    // a, d, b and a join from d to b, the order becomes a, b, d and a can drive b.
                    if (StatementKind != skSelect && a == SourceTables.front().get()) {
                        ReverseJoin(jkInner, *b);
                        RenumberSourceTables();
                    } else {
                        swapSides();
                        b->Position = int16_t(a->Position + 1);
                        b->SetChildPositions();
                    }
                }
            }
            a->AddJoin(jkInner, node, *b);
            return true;
        }
        if (leftColumn == rightColumn) return false;
        // Puts the column on the left, so `5 = a.x` becomes a comparison with a.x first.
        if (!leftColumn) ReverseComparison(*node);
        return ConditionTables(node, name) ? take() : false;
    }
    if (node->TokenClass == tcFunctionName || node->TokenClass == tcExtendedOperator)
        return ConditionTables(node, name) ? take() : false;
    return false;
}

// Leaves each table as the target of at most one real join. Implicit links give way to a real join
// to the same target, while two real ones raise an error.
void TDataQuery::CheckJoinTargets() {
    for (const auto& table : SourceTables) {
        // Walks backwards so that erasing a join does not shift those still to be checked.
        for (size_t i = table->Joins.size(); i-- > 0;) {
            TJoin& join = *table->Joins[i];
            bool remove = false;
            if (HasJoinTo(&join, *join.Target)) {
                if (join.Kind != 0)
                    Raise("Internal join error - table correlation name " + Quoted(join.Target->CorrelationName) +
                          " is target of multiple " + "join conditions in WHERE or JOIN clause");
                remove = true;
            }
            // The first table in the join order has nothing before it, so an implicit link to it
            // is dropped; this needs current Positions.
            if (join.Kind == 0 && join.Target->Position == 1) remove = true;
            if (remove) table->Joins.erase(table->Joins.begin() + std::ptrdiff_t(i));
        }
    }
}

}  // namespace varnok3
