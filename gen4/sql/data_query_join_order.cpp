// Join re-ordering at execution and the plan text of the join tree.
#include "gen4/sql/data_query.h"

namespace varnok4 {

void TDataQuery::OptimizeJoinOrder() {}

uint8_t TDataQuery::JoinOptimizeLevel() { return 0; }

bool TDataQuery::HasBetterDriver() { return false; }

TSourceTable* TDataQuery::MakeSmallestDriver() { return FirstSourceTable(); }

void TDataQuery::RestoreDriver(TSourceTable*) {}

bool TDataQuery::JoinConditionsValid() const { return true; }

void TDataQuery::JoinPlanText(std::string& text) const { text.clear(); }

}  // namespace varnok4
