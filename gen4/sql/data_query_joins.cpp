// The join tree: construction at preparation, the reversal of edges that makes
// a table the root of its chain, and the graph queries.
#include "gen4/sql/data_query.h"

namespace varnok4 {

// Keeps the two condition trees that grow while joins are worked out, the join residual and WHERE,
// by appending further conditions with AND. The routines that build, reverse and sort the joins
// leave the tables and edges as they stand, and the graph queries give fixed answers.
void TDataQuery::ChainSourceTables() {}

void TDataQuery::AddJoinClauses() {}

void TDataQuery::ReverseRightJoins() {}

void TDataQuery::SortSourceTables() {}

void TDataQuery::NumberSourceTables() {}

void TDataQuery::RemoveRedundantJoins() {}

TSourceTable* TDataQuery::FindJoinDriver(TExpToken*, TSourceTable*) { return nullptr; }

bool TDataQuery::ConditionWithinLevel(TExpToken*, uint16_t) { return true; }

void TDataQuery::MakeDriver(uint8_t, TSourceTable*) {}

void TDataQuery::MoveSourceTable(TSourceTable*, TSourceTable*, bool) {}

void TDataQuery::AddJoinResidual(TExpToken* tree) {
    // Ownership is given up first: the old root may end up inside the combined tree, and a reset
    // while it was still held would free it there.
    TExpToken* residual = JoinResidual.release();
    AppendAndCondition(residual, tree);
    JoinResidual.reset(residual);
}

void TDataQuery::AddWhereCondition(TExpToken* tree) {
    TExpToken* where = WhereCondition.release();
    AppendAndCondition(where, tree);
    WhereCondition.reset(where);
    // ChangeTargetRows applies WHERE only when this flag and the tree are both set, so a condition
    // added to a statement without a WHERE clause needs the flag too.
    HasWhere = true;
}

TSourceTable* TDataQuery::FindEdgeDriver(uint8_t, const TSourceTable*) const { return nullptr; }

bool TDataQuery::IsInnerJoinTarget(const TSourceTable*) const { return false; }

bool TDataQuery::IsJoinKindInChain(uint8_t, const TSourceTable*) const { return false; }

TSourceTable* TDataQuery::FindJoinRoot(TSourceTable* table) const { return table; }

bool TDataQuery::IsJoinTargetElsewhere(const TJoin&, const TSourceTable*) const { return false; }

bool TDataQuery::IsJoinedBelow(const TSourceTable*, const TSourceTable*) const { return false; }

}  // namespace varnok4
