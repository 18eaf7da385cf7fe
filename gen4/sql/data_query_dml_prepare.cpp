// INSERT, UPDATE and DELETE: preparation, the target columns and the values.
#include "gen4/sql/data_query.h"

namespace varnok4 {

// Ends the preparation of INSERT, UPDATE and DELETE with an execution error whose text starts with
// the name of the current StatementKind. The checks on target columns and values return without
// raising.
void TDataQuery::PrepareInsert() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }
void TDataQuery::PrepareUpdate() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }
void TDataQuery::PrepareDelete() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }
void TDataQuery::VerifyUpdateFields(bool) {}
int32_t TDataQuery::ExpandStarUpdateFields(size_t, TSourceTable&, int32_t, int32_t) { return 0; }
void TDataQuery::VerifyUpdateValues(bool) {}
void TDataQuery::AddInsertSelectValues() {}
// Null makes ExecuteDataChange run an INSERT through ExecuteInsertValues, before any source table
// is refreshed. ExecuteInsertSelect dereferences the answer unchecked, so it relies on that test.
TDataQuery* TDataQuery::InsertSelectQuery() const { return nullptr; }

}  // namespace varnok4
