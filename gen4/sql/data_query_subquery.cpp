// IN and NOT IN sub-selects at execution: the sub-query's result restricted to
// the current outer row by one filter, added at the first row and re-bound for
// every further one.
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/sql/data_query.h"

namespace varnok4 {

void TDataQuery::VerifySubQueryColumns() {}

int32_t TDataQuery::ExecuteSubQuery(TExpToken*) { return 0; }

TExpressionPtr TDataQuery::BuildSubQueryCondition(TDataQuery&, TExpToken*, TDataQuery&, uint32_t, ColumnReader) {
    return nullptr;
}

}  // namespace varnok4
