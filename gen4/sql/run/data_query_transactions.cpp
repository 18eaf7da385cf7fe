// START TRANSACTION, ROLLBACK and COMMIT.
#include "gen4/engine/tables/data_directory.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/query_statement.h"

namespace varnok4 {

namespace {

// The statement's database, which must be in a transaction for ROLLBACK and COMMIT.
TDataDirectory& TransactionDatabase(TDataQuery& query) {
    TDataDirectory& database = query.GetDirectory();
    if (!database.InTransaction) {
        query.RaiseExecutionError("No transaction in progress for " + query.Statement.GetDatabaseName() +
                                  " database");
    }
    return database;
}

}  // namespace

// WITH names the tables of the transaction; without it every table takes part.
void TDataQuery::ExecuteStartTransaction() {
    TDataDirectory& database = GetDirectory();
    if (database.InTransaction) {
        RaiseExecutionError("Transaction already in progress for " + Statement.GetDatabaseName() + " database");
    }
    database.StartTransaction(TransactionTables);
}

void TDataQuery::ExecuteRollback() { TransactionDatabase(*this).Rollback(); }

void TDataQuery::ExecuteCommit() { TransactionDatabase(*this).Commit(CommitFlush, true); }

}  // namespace varnok4
