// INSERT, UPDATE and DELETE: execution.
#include "gen4/sql/data_query.h"
#include "gen4/sql/statement_transaction.h"

namespace varnok4 {

void TDataQuery::ExecuteDataChange() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }
void TDataQuery::ExecuteInsertValues() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }
void TDataQuery::ExecuteInsertSelect() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }
void TDataQuery::ExecuteUpdate() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }
void TDataQuery::ExecuteDelete() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }
void TDataQuery::WriteTargetValue(const TUpdateField&, const TUpdateValue&, uint8_t*, bool) {}
void TDataQuery::SetTargetRefreshSuppressed(bool) {}

}  // namespace varnok4
