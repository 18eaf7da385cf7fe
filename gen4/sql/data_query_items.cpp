// The items of the clauses: select columns and their aggregate classes, INSERT
// and UPDATE targets and values, ORDER BY and GROUP BY items, conditions.
#include "gen4/sql/data_query.h"

namespace varnok4 {

TResultField::~TResultField() = default;

void TDataQuery::ParseSelectColumn(TResultField&) {}
void TDataQuery::SetAggregate(TResultField&, const std::string&) {}
void TDataQuery::CollectAggregates(TExpToken*) {}
void TDataQuery::ParseUpdateColumn(TUpdateField&) {}
void TDataQuery::ParseUpdateValue(TUpdateValue&, ParseFlags) {}
void TDataQuery::ParseGroupByItem(TGroupByField&) {}
void TDataQuery::ParseOrderByItem(TOrderByField&) {}
TExpToken* TDataQuery::ParseJoinCondition() { return nullptr; }
TExpToken* TDataQuery::ParseWhereCondition() { return nullptr; }
TExpToken* TDataQuery::ParseHavingCondition() { return nullptr; }

int32_t TSourceAliasStringList::Add(const std::string&) { return 0; }
bool TSourceAliasStringList::Find(const std::string&, int32_t& index) const {
    index = 0;
    return false;
}
int CompareSourceTableNumbers(const TSourceTable*, const TSourceTable*) { return 0; }
int CompareSourceTableOrder(const TSourceTable*, const TSourceTable*) { return 0; }

}  // namespace varnok4
