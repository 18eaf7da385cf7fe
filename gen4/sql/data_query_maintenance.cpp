// The table statements other than CREATE TABLE, ALTER TABLE and CREATE INDEX:
// EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR, UPGRADE, DROP and RENAME
// TABLE and DROP INDEX, and saving a result as a table. Each is one table
// operation of the target's cursor.
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/sql/data_query.h"

namespace varnok4 {

// Prepares a table statement by creating the result cursor, then executes it by handing the
// statement kind to one routine per kind. The target is reached through ResultCursor and
// ResultDatabase, which the helpers dereference unchecked, so preparation has to come before them.
// The routines for the single kinds report failure by raising an execution error, not through a
// return value.
void TDataQuery::PrepareTableStatement() { CreateResultCursor(); }

void TDataQuery::ExecuteTableStatement() {
    switch (StatementKind) {
        // This routine, like those for ALTER TABLE and CREATE INDEX, is defined with the DDL
        // execution and takes the statement name in its error from StatementKind; the ones below
        // spell theirs out.
        case skCreateTable: ExecuteCreateTable(); break;
        case skAlterTable: ExecuteAlterTable(); break;
        case skEmptyTable: ExecuteEmptyTable(); break;
        case skOptimizeTable: ExecuteOptimizeTable(); break;
        case skExportTable: ExecuteExportTable(); break;
        case skImportTable: ExecuteImportTable(); break;
        case skVerifyTable: ExecuteVerifyTable(); break;
        case skRepairTable: ExecuteRepairTable(); break;
        case skUpgradeTable: ExecuteUpgradeTable(); break;
        case skDropTable: ExecuteDropTable(); break;
        case skRenameTable: ExecuteRenameTable(); break;
        case skCreateIndex: ExecuteCreateIndex(); break;
        case skDropIndex: ExecuteDropIndex(); break;
        // A kind without a case returns normally, with nothing done and no error raised.
        default: break;
    }
}

// Only exclusive use varies between callers. ReadOnly and Temporary are reset each time, so values
// left on the cursor earlier do not carry over into the open.
void TDataQuery::SetTargetOpenFlags(bool exclusive) {
    ResultCursor->Exclusive = exclusive;
    ResultCursor->ReadOnly = false;
    ResultCursor->Temporary = false;
}

bool TDataQuery::TargetMissing() {
    // Without IfExists the answer is false before the database is asked, even if the table is
    // absent, so false does not prove that the table exists. With IfExists set and no such table
    // the answer is true.
    return IfExists && !ResultDatabase->TableExists(ResultCursor->TableName, false, false);
}

void TDataQuery::ExecuteEmptyTable() { RaiseExecutionError("EMPTY TABLE statements are not supported yet"); }
void TDataQuery::ExecuteOptimizeTable() { RaiseExecutionError("OPTIMIZE TABLE statements are not supported yet"); }
void TDataQuery::ExecuteExportTable() { RaiseExecutionError("EXPORT TABLE statements are not supported yet"); }
void TDataQuery::ExecuteImportTable() { RaiseExecutionError("IMPORT TABLE statements are not supported yet"); }
void TDataQuery::ExecuteVerifyTable() { RaiseExecutionError("VERIFY TABLE statements are not supported yet"); }
void TDataQuery::ExecuteRepairTable() { RaiseExecutionError("REPAIR TABLE statements are not supported yet"); }
void TDataQuery::ExecuteUpgradeTable() { RaiseExecutionError("UPGRADE TABLE statements are not supported yet"); }
void TDataQuery::ExecuteDropTable() { RaiseExecutionError("DROP TABLE statements are not supported yet"); }
void TDataQuery::ExecuteRenameTable() { RaiseExecutionError("RENAME TABLE statements are not supported yet"); }
void TDataQuery::ExecuteDropIndex() { RaiseExecutionError("DROP INDEX statements are not supported yet"); }
void TDataQuery::SaveResult(const std::string&, const std::string&, uint8_t) {
    // Raises whatever the arguments are, so control does not come back to the caller normally.
    RaiseExecutionError("Saving a result is not supported yet");
}

}  // namespace varnok4
