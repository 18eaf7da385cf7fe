// Join edges: their conditions and the edge lists of the source tables.
#include "gen4/sql/join.h"

#include <algorithm>
#include <vector>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/filters/filter.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/key_range_rows.h"
#include "gen4/sql/source_table.h"
#include "gen4/support/collation.h"

namespace varnok4 {

namespace {

bool IsComparison(uint8_t code) { return code >= ocEqual && code <= ocLessEqual; }

bool IsBinary(const TExpToken* node) {
    return node->TokenClass == tcBinaryOperator || node->TokenClass == tcCompareOperator;
}

// Turns the comparisons found under NOT and under binary operators such as AND and OR. The
// operands of a comparison are not entered.
void ReverseComparisons(TExpToken* node) {
    if (node == nullptr) return;
    if (node->TokenClass == tcUnaryOperator && node->Code == ocNot) {
        ReverseComparisons(node->Left);
    } else if (IsBinary(node)) {
        if (IsComparison(node->Code)) {
            ReverseJoinComparison(node);
        } else {
            ReverseComparisons(node->Left);
            ReverseComparisons(node->Right);
        }
    }
}

// While the tree is built, the cartesian edges of the FROM order still stand
// beside the join edges, so a table may be reached on several paths: each is
// looked at once.
bool SubtreeReferences(const TJoin& edge, const TSourceTable& table) {
    if (ConditionReadsTable(edge.GetCondition(), table)) return true;
    // The list is both the queue and the record of visited tables: it grows while the loop runs,
    // until no new table turns up.
    std::vector<const TSourceTable*> reached{edge.Target};
    for (size_t i = 0; i < reached.size(); ++i) {
        for (const auto& below : reached[i]->Joins) {
            if (ConditionReadsTable(below->GetCondition(), table)) return true;
            if (std::find(reached.begin(), reached.end(), below->Target) == reached.end())
                reached.push_back(below->Target);
        }
    }
    return false;
}

void PropagateLevelsFrom(TSourceTable& table, size_t depth) {
    // Bounds the recursion should the edges form a cycle: a path without repeats has fewer edges
    // than there are source tables.
    if (depth > table.Query.SourceTables.size()) return;
    for (const auto& edge : table.Joins) {
        if (edge->Kind == jkCartesian) continue;
        // Set before descending, because the next call reads it as its own table's level. A table
        // reached twice keeps the level of the last path.
        edge->Target->Level = uint16_t(table.Level + 1);
        PropagateLevelsFrom(*edge->Target, depth + 1);
    }
}

}  // namespace

bool ConditionReadsTable(const TExpToken* node, const TSourceTable& table) {
    if (node == nullptr) return false;
    if (node->TokenClass == tcColumnName) {
        // A column of another query never matches, even under the same name. Otherwise the bound
        // reference decides; the correlation name serves only columns without one, and an
        // unqualified column then counts as not read.
        if (node->Query != nullptr && node->Query != &table.Query) return false;
        if (node->Reference != nullptr) return node->Reference == &table;
        return !node->TableName.empty() && CompareNamesNoCase(node->TableName, table.CorrelationName) == 0;
    }
    if (ConditionReadsTable(node->Left, table) || ConditionReadsTable(node->Right, table)) return true;
    for (const TExpToken* argument : node->Arguments)
        if (ConditionReadsTable(argument, table)) return true;
    return false;
}

void ReverseJoinComparison(TExpToken* node) {
    static const char* const texts[] = {">", "<", ">=", "<="};   // ocGreater .. ocLessEqual
    // Tested before the reversal, while Code still belongs to Text. Only a plain symbol is
    // replaced afterwards; any other text is left as it stands.
    const bool symbol = node->Code >= ocGreater && node->Code <= ocLessEqual &&
                        node->Text == texts[node->Code - ocGreater];
    ReverseComparison(node);
    if (symbol) node->Text = texts[node->Code - ocGreater];
}

TJoin::TJoin(TSourceTable* driver, TSourceTable* target, TExpToken* condition, uint8_t kind)
    : Driver(driver), Kind(kind), Target(target), Condition(condition) {}

TJoin::~TJoin() {
    // Freeing never hides what the statement did; a failing drop is left.
    try {
        DropFilter();
    } catch (const std::exception&) {
    }
}

// Takes over `condition` and joins it to the present one with AND. The kind is replaced as well,
// but a null condition changes neither.
void TJoin::AddCondition(uint8_t kind, TExpToken* condition) {
    if (condition == nullptr) return;
    Kind = kind;
    TExpToken* combined = Condition.release();
    AppendAndCondition(combined, condition);
    Condition.reset(combined);
}

void TJoin::ReverseCondition() { ReverseComparisons(Condition.get()); }

bool TJoin::Reads(const TSourceTable& table) const { return ConditionReadsTable(Condition.get(), table); }

bool TJoin::ReadsOnlyItsTables() const {
    for (const auto& table : Driver->Query.SourceTables)
        if (table.get() != Driver && table.get() != Target && Reads(*table)) return false;
    return true;
}

bool TJoin::ReferencesSubtree(const TSourceTable* table) const {
    return table != nullptr && SubtreeReferences(*this, *table);
}

void TSourceTable::AddRowCondition(TExpToken* tree) {
    TExpToken* condition = RowCondition.release();
    AppendAndCondition(condition, tree);
    RowCondition.reset(condition);
}

// An edge to the same target that has the same kind or is cartesian absorbs the condition and
// keeps its place; otherwise a new edge goes last. A cartesian edge to B given an inner condition
// thus becomes the inner edge to B.
void TSourceTable::AddJoin(uint8_t kind, TExpToken* condition, TSourceTable* target) {
    TExpressionPtr owned(condition);
    for (const auto& edge : Joins) {
        if (edge->Target != target || (edge->Kind != kind && edge->Kind != jkCartesian)) continue;
        edge->AddCondition(kind, owned.release());
        return;
    }
    // The edge is made without its condition, which `owned` holds until the edge is in the list,
    // so a failing allocation still frees it.
    Joins.push_back(std::make_unique<TJoin>(this, target, nullptr, kind));
    Joins.back()->Condition = std::move(owned);
}

bool TSourceTable::HasJoinTo(uint8_t kind, const TSourceTable* target) const {
    for (const auto& edge : Joins)
        if (edge->Target == target && edge->Kind == kind) return true;
    return false;
}

void TSourceTable::PropagateLevels() { PropagateLevelsFrom(*this, 0); }

// Searches from the back for the last edge whose target is read by the moved edge or by one below
// it, and gives the place right after. With edges to B, C and D and a moved edge that reads B and
// C, the result is 2, between C and D; with nothing read it is 0.
size_t TSourceTable::JoinInsertPosition(const TJoin& moved) const {
    for (size_t i = Joins.size(); i > 0; --i)
        if (moved.ReferencesSubtree(Joins[i - 1]->Target)) return i;
    return 0;
}

}  // namespace varnok4
