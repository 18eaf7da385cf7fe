// CREATE TABLE, ALTER TABLE and CREATE INDEX: execution.
#include "gen4/sql/data_query.h"

namespace varnok4 {

void TDataQuery::ExecuteCreateTable() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }
void TDataQuery::ExecuteAlterTable() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }
void TDataQuery::ExecuteCreateIndex() { RaiseExecutionError(GetStatementKindName(StatementKind) + " statements are not supported yet"); }

}  // namespace varnok4
