// Preparation: the per-kind steps, SELECT, the select list and its names,
// HAVING binding, the live-or-canned decision, the clause checks and index choices.
#include "gen4/sql/data_query.h"

namespace varnok4 {

// Leaves the select list, the clauses and the source buffers as they are; no step here raises, so
// a return says nothing about whether a clause is valid. The yes-or-no questions are answered with
// false, and the star expansion reports 0.
void TDataQuery::PrepareQuery() {}

void TDataQuery::PrepareSelect() {}

void TDataQuery::VerifySelectList() {}

void TDataQuery::MakeResultColumnName(const std::string& baseName, const std::string& givenName, std::string& name, TResultField& field, uint8_t kind) {}

// The answer is an empty string for every name and number, not the name passed in.
std::string TDataQuery::NumberResultColumnName(const std::string& name, int32_t number) { return {}; }

void TDataQuery::ReplaceAggregatesByColumns(TExpToken* tree) {}

void TDataQuery::BindHavingAggregates(TExpToken* tree) {}

void TDataQuery::VerifyWhere() {}

void TDataQuery::VerifyHaving(ColumnResolverRoutine routine) {}

void TDataQuery::VerifyJoinResidual() {}

// False speaks for a canned result. When LiveResult is not set, ReadSelectedColumn reads INSERT
// ... SELECT values through ReadResultColumn instead of from the table's record images.
bool TDataQuery::CanBeLive() { return false; }

void TDataQuery::CheckOrderBy() {}

void TDataQuery::CheckGroupBy() {}

void TDataQuery::CheckDistinct() {}

bool TDataQuery::IsSingleGroup() const { return false; }

bool TDataQuery::CanUseIndexForAggregate() { return false; }

void TDataQuery::MatchOrderByIndex() {}

bool TDataQuery::ReadsTable(const TSourceTable& table) const { return false; }

void TDataQuery::AllocSourceBuffers() {}

int32_t TDataQuery::ExpandStarColumns(TSourceTable& table, size_t position, const TExpToken& star) { return 0; }

}  // namespace varnok4
