// SELECT row generation and aggregate arithmetic.
#include "gen4/sql/data_query.h"

namespace varnok4 {

bool TDataQuery::GenerateRows() { return false; }

bool TDataQuery::GenerateDistinctRows() { return false; }

bool TDataQuery::GenerateGroupedRows() { return false; }

bool TDataQuery::GenerateSingleGroupRow() { return false; }

bool TDataQuery::GenerateIdentityRow() { return false; }

void TDataQuery::FillSourceColumns(uint8_t* record) {}

void TDataQuery::EvaluateRowExpressions(uint8_t* record) {}

void TDataQuery::EvaluateGroupExpressions(uint8_t* record) {}

void TDataQuery::ConvertAggregateInput(uint8_t kind, uint8_t sourceType, uint8_t* value) {}

void TDataQuery::AccumulateAggregate(uint8_t kind, uint8_t resultType, bool accumulatorIsNull, uint8_t* accumulator, const uint8_t* value, uint8_t scale) {}

void TDataQuery::MergeAggregates(uint8_t* row, uint8_t* group) {}

void TDataQuery::FinishAggregates(uint8_t* record) {}

void TDataQuery::StartRunningSums(uint8_t* row, uint8_t* running) {}

void TDataQuery::AddRunningSums(uint8_t* row, uint8_t* running) {}

bool TDataQuery::RowLimitReached(int32_t count) const { return false; }

void TDataQuery::AppendWithinTop(uint8_t* record, uint8_t* work) {}

void TDataQuery::ReleaseSourceBlobs() {}

}  // namespace varnok4
