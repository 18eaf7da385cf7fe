// Execution: ExecuteQuery, the SELECT steps, plan text, evaluation wrappers
// and row navigation.
#include "gen4/sql/data_query.h"

namespace varnok4 {

// Answers false from the execution steps, row tests and row navigation, and leaves the evaluated
// expression trees as they were. The data-change loop is steered by these answers: navigation
// decides whether it goes on, the tests whether a row is changed.
bool TDataQuery::ExecuteQuery(TDataCursor*& resultCursor) { return false; }

bool TDataQuery::ExecuteSelect() { return false; }

void TDataQuery::ResetExecutionState() {}

bool TDataQuery::TestJoinResidual() { return false; }

bool TDataQuery::TestRowResidual() { return false; }

bool TDataQuery::TestHavingCondition(uint8_t* recordBuffer) { return false; }

void TDataQuery::EvaluateValue(TExpToken* tree) {}

void TDataQuery::EvaluateOnResultRecord(TDataQuery& owner, uint8_t* recordBuffer, TExpToken* tree) {}

void TDataQuery::EvaluateOnSourceRows(TExpToken* tree) {}

// On false ChangeTargetRows skips its loop, so RowsAffected stays 0, yet the transaction is still
// finished and progress reported.
bool TDataQuery::FirstRow() { return false; }

bool TDataQuery::NextRow() { return false; }

bool TDataQuery::LastRow() { return false; }

bool TDataQuery::PriorRow() { return false; }

// Takes the place of NextRow after a DeleteRecord in ChangeTargetRows; the answer is the loop
// condition.
bool TDataQuery::ResyncRow() { return false; }

}  // namespace varnok4
