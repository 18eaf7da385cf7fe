// START TRANSACTION, ROLLBACK and COMMIT.
#include "gen4/sql/data_query.h"

namespace varnok4 {

// Refuses START TRANSACTION, ROLLBACK and COMMIT at execution: each raises an error that begins
// with the name belonging to the kind ParseQuery stored.
void TDataQuery::ExecuteStartTransaction() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }
void TDataQuery::ExecuteRollback() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }
void TDataQuery::ExecuteCommit() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }

}  // namespace varnok4
