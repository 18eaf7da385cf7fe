// The table statements other than CREATE TABLE, ALTER TABLE and CREATE INDEX:
// EMPTY, OPTIMIZE, EXPORT, IMPORT, VERIFY, REPAIR, UPGRADE, DROP and RENAME
// TABLE and DROP INDEX, and saving a result as a table. Each is one table
// operation of the target's cursor (the statement's ResultCursor, made but not
// opened by CreateResultCursor).
//
// Only EMPTY, EXPORT, IMPORT and DROP INDEX open the cursor; they close it
// again on every way out. The others work on the closed table, which the
// table operation opens itself. Every statement but EXPORT and IMPORT without
// EXCLUSIVE wants the table to itself, so it fails with the cursor's error
// while another cursor uses the table.
//
// A client of a server names files and tables inside the database's folder
// only: EXPORT and IMPORT take their file relative to that folder, EXPORT
// writes no file the engine keeps there, and a RENAME's new name and a saved
// result's name are bare table names.
//
// A result is saved in the statement's database unless another is named.
#include <string>
#include <vector>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/core/server_services.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"
#include "gen4/engine/tables/table_names.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/query_statement.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/support/text_utils.h"
#include "platform/exceptions.h"
#include "platform/sametext.h"

namespace varnok4 {

namespace {

// The name DROP INDEX uses for the primary index, whose own name is empty.
constexpr const char* PrimaryIndexWord = "PRIMARY";

// Access denied (the OS layer's code for a refused file) naming `name`.
[[noreturn]] void RefuseName(TDataSession& session, const std::string& databaseName, const std::string& name) {
    session.Engine().RaiseEngineError(VARNOK_OSEACCES, {.DatabaseName = databaseName, .TableName = name});
}


// The file EXPORT writes or IMPORT reads. Locally the name as written; for a
// server's client a bare name in the database's folder, and never one of the
// engine's files when it is written: a user who may read a table must not be
// able to overwrite one.
std::string TransferFilePath(TDataQuery& query, bool writing) {
    TDataSession& session = query.GetSession();
    if (!session.ServesRemoteClient()) return query.FileName;
    return TransferFilePath(session.Engine(), query.ResultDatabase->GetPath(), query.ResultCursor->GetDatabaseName(),
                            query.FileName, writing);
}

// The columns of EXPORT and IMPORT: the fields COLUMNS names in its order
// (9985 for a name that is no field), else every field in field order.
std::vector<TFieldDescriptor> TransferColumns(TDataQuery& query) {
    TDataCursor& cursor = *query.ResultCursor;
    std::vector<TFieldDescriptor> columns;
    if (query.ImportExportColumns.empty()) {
        for (int32_t n = 1; n <= cursor.GetFieldCount(); ++n) columns.push_back(*cursor.GetFieldDescriptorAt(n));
    } else {
        for (const std::string& name : query.ImportExportColumns) columns.push_back(*cursor.FindFieldByName(name));
    }
    return columns;
}

// EXPORT (`exporting`) or IMPORT: the table open exclusively only with
// EXCLUSIVE, the records counted as they move.
void RunTransfer(TDataQuery& query, bool exporting) {
    const bool exclusive = query.FirstSourceTable()->Exclusive;
    if (query.TargetMissing()) return;
    const std::string path = TransferFilePath(query, exporting);
    const auto transfer = exporting ? &TDataCursor::ExportTable : &TDataCursor::ImportTable;
    query.UseOpenTarget(exclusive, [&](TDataCursor& cursor) {
        const std::vector<TFieldDescriptor> columns = TransferColumns(query);
        cursor.SetProgressCallback(&query, ForwardProgress);
        query.RowsAffected = (cursor.*transfer)(path, query.Delimiter, columns, query.ImportExportDateFormat,
                                                query.ImportExportTimeFormat, query.DecimalSeparator,
                                                query.WithHeaders, true);
    });
}

}  // namespace

void TDataQuery::PrepareTableStatement() { CreateResultCursor(); }

void TDataQuery::ExecuteTableStatement() {
    // Only EMPTY, OPTIMIZE, EXPORT and IMPORT count rows; a statement executed
    // again starts from none.
    RowsAffected = 0;
    switch (StatementKind) {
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
        default: break;
    }
}

void TDataQuery::SetTargetOpenFlags(bool exclusive) {
    ResultCursor->Exclusive = exclusive;
    ResultCursor->ReadOnly = false;
    ResultCursor->Temporary = false;
}

bool TDataQuery::TargetMissing() {
    return IfExists && !ResultDatabase->TableExists(ResultCursor->TableName, false, false);
}

void TDataQuery::ExecuteEmptyTable() {
    if (TargetMissing()) return;
    UseOpenTarget(true, [&](TDataCursor& cursor) {
        RowsAffected = cursor.GetRecordCount();
        cursor.EmptyTable();
    });
}

void TDataQuery::ExecuteOptimizeTable() {
    SetTargetOpenFlags(true);
    if (TargetMissing()) return;
    ResultCursor->SetProgressCallback(this, ForwardProgress);
    RowsAffected = ResultCursor->OptimizeTable(IndexName, NoBackup, true);
}

void TDataQuery::ExecuteExportTable() { RunTransfer(*this, true); }

void TDataQuery::ExecuteImportTable() { RunTransfer(*this, false); }

namespace {

// VERIFY, REPAIR and UPGRADE report their steps and findings to the statement.
void ForwardRunReports(TDataQuery& query) {
    query.ResultCursor->SetSteppedProgressCallback(&query, ForwardSteppedProgress);
    query.ResultCursor->SetLogCallback(&query, ForwardLog);
}

}  // namespace

void TDataQuery::ExecuteVerifyTable() {
    SetTargetOpenFlags(true);
    if (TargetMissing()) return;
    ForwardRunReports(*this);
    ResultCursor->RepairTable(true, false, false, true, true);
}

void TDataQuery::ExecuteRepairTable() {
    SetTargetOpenFlags(true);
    if (TargetMissing()) return;
    ForwardRunReports(*this);
    ResultCursor->RepairTable(false, false, ForceIndexRebuild, true, true);
}

void TDataQuery::ExecuteUpgradeTable() {
    SetTargetOpenFlags(true);
    if (TargetMissing()) return;
    ForwardRunReports(*this);
    ResultCursor->UpgradeTable(true, true);
}

void TDataQuery::ExecuteDropTable() {
    SetTargetOpenFlags(true);
    if (TargetMissing()) return;
    ResultCursor->DeleteTable();
}

void TDataQuery::ExecuteRenameTable() {
    SetTargetOpenFlags(true);
    if (TargetMissing()) return;
    // The cursor renames within the table's folder; a client's new name must
    // not lead the files out of it.
    if (GetSession().ServesRemoteClient() && !IsConfinedTableName(NewTableName))
        RefuseName(GetSession(), ResultCursor->GetDatabaseName(), NewTableName);
    ResultCursor->RenameTable(NewTableName);
}

void TDataQuery::ExecuteDropIndex() {
    // A missing table has no index to drop either.
    if (TargetMissing()) return;
    UseOpenTarget(true, [&](TDataCursor& cursor) {
        if (platform::SameText(IndexName, PrimaryIndexWord)) {
            // Without a primary key of the user's the primary index is the
            // table's own one on RecordID: IF EXISTS leaves it alone.
            if (!IfExists || !cursor.HasNoPrimaryKey()) cursor.DeleteIndex("");
        } else if (!IfExists || cursor.IndexExists(IndexName)) {
            cursor.DeleteIndex(IndexName);
        }
    });
}

void TDataQuery::SaveResult(const std::string& databaseName, const std::string& tableName, uint8_t) {
    TSourceTable* source = FirstSourceTable();
    TDataCursor* cursor = SharedCursor && source != nullptr ? source->Cursor : ResultCursor;
    // Without a result there is no table open to copy, as the cursor says of
    // a closed one.
    if (cursor == nullptr) throw platform::EDatabaseError("The table is not open");
    TDataSession& session = GetSession();
    // A client names a table in a database, not a path.
    if (session.ServesRemoteClient() && !IsConfinedTableName(tableName))
        RefuseName(session, databaseName, tableName);
    // No database named: the statement's, as a FROM table without a database
    // part names it. The copy's own default would be the result's, which for
    // a canned result is the session's private folder.
    TSourceTable target(*this);
    target.SetTableName(tableName);
    std::string database = databaseName;
    if (RemoveTrailingBackslashes(database).empty()) database = target.DatabaseName;
    else target.DatabaseName = database;
    // The copy makes the table, or replaces one of that name: for a client
    // that is dropping it. The rights are those of INTO.
    if (session.ServesRemoteClient()) {
        target.OpenDatabase();
        CheckTableFillRights(target.Database, target.TableName);
    }
    cursor->SetProgressCallback(this, ForwardProgress);
    cursor->CopyTable(database, tableName, false, true);
}

}  // namespace varnok4
