// The join-tree steps of preparation. Preparation refuses a second table for
// now, so with the one table there is no tree: each step leaves the query as
// it is.
#include "gen4/sql/data_query.h"

namespace varnok4 {

void TDataQuery::ChainSourceTables() {}

void TDataQuery::AddJoinClauses() {}

void TDataQuery::ReverseRightJoins() {}

void TDataQuery::ExtractJoinConditions() {}

void TDataQuery::SortSourceTables() {}

void TDataQuery::NumberSourceTables() {}

void TDataQuery::RemoveRedundantJoins() {}

void TDataQuery::SplitJoinConditions() {}

void TDataQuery::VerifyAllJoinConditions() {}

}  // namespace varnok4
