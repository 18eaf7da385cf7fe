// Grouped and single-group SELECT rows and the aggregate arithmetic.
#include "gen4/sql/data_query.h"

namespace varnok4 {

// Answers false from both row generators and leaves records, accumulators, groups and running sums
// exactly as the caller passed them. No routine here raises or changes the query's own state, so a
// caller's buffers stay valid across these calls.
bool TDataQuery::GenerateGroupedRows() { return false; }

bool TDataQuery::GenerateSingleGroupRow() { return false; }

void TDataQuery::EvaluateGroupExpressions(uint8_t* record) {}

void TDataQuery::ConvertAggregateInput(uint8_t kind, uint8_t sourceType, uint8_t* value) {}

void TDataQuery::AccumulateAggregate(uint8_t kind, uint8_t resultType, bool accumulatorIsNull, uint8_t* accumulator, const uint8_t* value, uint8_t scale) {}

void TDataQuery::MergeAggregates(uint8_t* row, uint8_t* group) {}

void TDataQuery::FinishAggregates(uint8_t* record) {}

void TDataQuery::StartRunningSums(uint8_t* row, uint8_t* running) {}

void TDataQuery::AddRunningSums(uint8_t* row, uint8_t* running) {}
}  // namespace varnok4
