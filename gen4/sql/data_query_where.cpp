// WHERE optimisation: single-table parts become filters or the row residual.
#include "gen4/sql/data_query.h"

namespace varnok4 {

void TDataQuery::ExplainWhereHeader() {}

void TDataQuery::ApplyWhereConditions(uint8_t pass) {}

void TDataQuery::ApplyWhereNode(uint8_t pass, TExpToken* node) {}

void TDataQuery::ApplyTableCondition(uint8_t pass, TExpToken* condition, TSourceTable& table) {}

void TDataQuery::AddRowResidual(TExpToken* tree) {}

}  // namespace varnok4
