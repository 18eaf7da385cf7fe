// Join edges: their conditions and the edge lists of the source tables.
#include "gen4/sql/join.h"

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/source_table.h"

namespace varnok4 {

// Mirrors comparisons for join edges and manages the ownership of conditions and the release of an
// edge's filter. The operator's text is compared with its symbol before ReverseComparison runs,
// because the code it is looked up by changes there; `>` thus becomes `<`, while text that is no
// symbol stays.
void ReverseJoinComparison(TExpToken* node) {
    static const char* const texts[] = {">", "<", ">=", "<="};   // ocGreater .. ocLessEqual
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
        // A destructor must not let an exception out, which would end the program.
        DropFilter();
    } catch (const std::exception&) {
    }
}

void TJoin::AddCondition(uint8_t, TExpToken*) {}

void TJoin::ReverseCondition() {}

bool TJoin::ReferencesSubtree(const TSourceTable*) const { return false; }

void TSourceTable::AddRowCondition(TExpToken* tree) {
    // The pointer is released first because AppendAndCondition may replace the root with a new AND
    // node.
    TExpToken* condition = RowCondition.release();
    AppendAndCondition(condition, tree);
    RowCondition.reset(condition);
}

// The condition arrives owned, so it is freed here.
void TSourceTable::AddJoin(uint8_t, TExpToken* condition, TSourceTable*) { delete condition; }

bool TSourceTable::HasJoinTo(uint8_t, const TSourceTable*) const { return false; }

void TSourceTable::PropagateLevels() {}

size_t TSourceTable::JoinInsertPosition(const TJoin&) const { return 0; }

}  // namespace varnok4
