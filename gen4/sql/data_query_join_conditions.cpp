// Join conditions: the WHERE comparisons that relate two tables become edges
// of the join tree, parts no edge can answer go to the join residual, and the
// ON conditions are split between their edges, WHERE and the targets' row
// conditions.
#include "gen4/sql/data_query.h"

namespace varnok4 {

void TDataQuery::ExtractJoinConditions() {}

void TDataQuery::SwapJoinSides(TExpToken*, TSourceTable*&, TSourceTable*&) {}

void TDataQuery::SplitJoinConditions() {}

void TJoin::SplitCondition() {}

}  // namespace varnok4
