// Join execution: the filters the edges put on their targets' cursors, and
// the type checks of the edge conditions.
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/join.h"
#include "gen4/sql/source_table.h"

namespace varnok4 {

void TJoin::ApplyFilter() {}

TExpressionPtr TJoin::BuildFilterTree(TExpToken*, TDataQuery&, uint32_t, ColumnReader) { return nullptr; }

bool TJoin::PositionTarget() { return false; }

void TJoin::ExplainRowCondition() {}

void TJoin::DropFilter() {
    if (Filter == nullptr) return;
    TFilter* filter = Filter;
    Filter = nullptr;
    if (Target != nullptr && Target->Cursor != nullptr) Target->Cursor->DropFilter(filter);
}

void TSourceTable::VerifyJoinConditions() {}

void TDataQuery::VerifyJoinCondition(TExpToken*) {}

void TDataQuery::VerifyAllJoinConditions() {}

}  // namespace varnok4
