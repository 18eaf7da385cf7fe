// SELECT row generation: the candidate-row loop, plain and DISTINCT rows, TOP,
// the identity row, filling result records.
#include "gen4/sql/data_query.h"

namespace varnok4 {

bool TDataQuery::ForEachCandidateRow(const std::function<void(uint8_t* row, uint8_t* work)>&) { return false; }

bool TDataQuery::GenerateRows() { return false; }

bool TDataQuery::GenerateDistinctRows() { return false; }

bool TDataQuery::GenerateIdentityRow() { return false; }

void TDataQuery::FillSourceColumns(uint8_t* record) {}

void TDataQuery::EvaluateRowExpressions(uint8_t* record) {}

bool TDataQuery::RowLimitReached(int32_t count) const { return false; }

void TDataQuery::AppendWithinTop(uint8_t* record, uint8_t* work) {}

void TDataQuery::ReleaseSourceBlobs() {}

}  // namespace varnok4
