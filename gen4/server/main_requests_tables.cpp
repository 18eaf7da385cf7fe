// The main server's table requests that work on a closed table (create, alter,
// verify and repair, upgrade, delete, rename, optimize) and the full-text
// parameters of a table.
//
// Each names the table itself: the handler puts that name on the client's
// cursor, which must be closed, and opens it for the operation exclusively and
// writable (the closed-table setup). The right is checked before any field
// after the handle is read. Callbacks the client asks for are installed on the
// cursor with this thread as their context before the operation runs.
#include <algorithm>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/remote/cursor_wire_tables.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/server/cursor_fields.h"
#include "gen4/server/main_thread.h"
#include "gen4/support/locale_string_list.h"

namespace varnok4 {

namespace {

// A definition's password is a secret: cleared once the request is done with
// it, whatever way it ends.
struct TPasswordWipe {
    std::string& Password;
    ~TPasswordWipe() { std::fill(Password.begin(), Password.end(), '\0'); }
};

}  // namespace

TServerThread::THandler TServerThread::RouteOfTableRequest(uint16_t code) {
    switch (code) {
        case REQUEST_CREATETABLE: return &TServerThread::HandleCreateTable;
        case REQUEST_ALTERTABLE: return &TServerThread::HandleAlterTable;
        case REQUEST_REPAIRTABLE: return &TServerThread::HandleRepairTable;
        case REQUEST_UPGRADETABLE: return &TServerThread::HandleUpgradeTable;
        case REQUEST_DELETETABLE: return &TServerThread::HandleDeleteTable;
        case REQUEST_RENAMETABLE: return &TServerThread::HandleRenameTable;
        case REQUEST_OPTIMIZETABLE: return &TServerThread::HandleOptimizeTable;
        case REQUEST_TEXTINDEXPARAMS: return &TServerThread::HandleTextIndexParams;
        default: return RouteOfTransferRequest(code);
    }
}

TDataCursor& TServerThread::ReadClosedTableCursor(TDatabaseRight right) {
    TDataCursor& cursor = ReadCursorHandle();
    CheckRight(cursor.Directory, right);
    cursor.SetTableName(ReadTableName(cursor.Directory));
    cursor.Exclusive = true;
    cursor.ReadOnly = false;
    return cursor;
}

void TServerThread::ReadDefinition(TDataCursor& cursor, TDefinitionForm form, TWireTableDefinition& definition) {
    TRequestFields in(Request());
    ReadTableDefinition(in, form, definition, [&](uint16_t code) { cursor.RaiseError(code); });
}

void TServerThread::ReplyDone() {
    BeginReply(0);
    FinishReply();
}

void TServerThread::HandleCreateTable() {
    TDataCursor& cursor = ReadClosedTableCursor(drCreate);
    // The cursor's open option: kept with the cursor and reported back with
    // the result descriptions of later statements.
    cursor.Temporary = Request().ReadBool();
    TWireTableDefinition definition;
    TPasswordWipe wipe{definition.Definition.Password};
    ReadDefinition(cursor, TDefinitionForm::Create, definition);
    cursor.CreateTable(definition.Definition);
    ReplyDone();
}

void TServerThread::HandleAlterTable() {
    TDataCursor& cursor = ReadClosedTableCursor(drAlter);
    TWireTableDefinition definition;
    TPasswordWipe wipe{definition.Definition.Password};
    ReadDefinition(cursor, TDefinitionForm::Alter, definition);
    SetCursorCallback(cursor, cbProgress, definition.WantProgress);
    SetCursorCallback(cursor, cbDataLost, definition.WantDataLost);
    // This thread relays the callbacks itself: the client's own wishes are not
    // the server cursor's.
    cursor.AlterTable(definition.Definition, definition.NoBackup, false, false);
    ReplyDone();
}

void TServerThread::HandleRepairTable() {
    TDataCursor& cursor = ReadClosedTableCursor(drMaintain);
    TRequestFields in(Request());
    const bool verifyOnly = ReadBoolField(in);
    const bool adoptBlobStamps = ReadBoolField(in);
    const bool wantSteppedProgress = ReadBoolField(in);
    const bool wantLog = ReadBoolField(in);
    const bool forceIndexRebuild = ReadBoolField(in);
    SetCursorCallback(cursor, cbSteppedProgress, wantSteppedProgress);
    SetCursorCallback(cursor, cbLog, wantLog);
    const bool valid = cursor.RepairTable(verifyOnly, adoptBlobStamps, forceIndexRebuild, false, false);
    BeginReply(0);
    TReplyFields out(Reply());
    WriteBoolField(out, valid);
    FinishReply();
}

void TServerThread::HandleUpgradeTable() {
    TDataCursor& cursor = ReadClosedTableCursor(drMaintain);
    TRequestFields in(Request());
    const bool wantSteppedProgress = ReadBoolField(in);
    const bool wantLog = ReadBoolField(in);
    SetCursorCallback(cursor, cbSteppedProgress, wantSteppedProgress);
    SetCursorCallback(cursor, cbLog, wantLog);
    cursor.UpgradeTable(false, false);
    ReplyDone();
}

void TServerThread::HandleDeleteTable() {
    TDataCursor& cursor = ReadClosedTableCursor(drDrop);
    cursor.DeleteTable();
    ReplyDone();
}

void TServerThread::HandleRenameTable() {
    TDataCursor& cursor = ReadClosedTableCursor(drRename);
    // The new name is bare as well: a rename never moves a table out of its folder.
    const std::string newName = ReadTableName(cursor.Directory);
    cursor.RenameTable(newName);
    ReplyDone();
}

void TServerThread::HandleOptimizeTable() {
    TDataCursor& cursor = ReadClosedTableCursor(drMaintain);
    TRequestFields in(Request());
    const std::string indexName = ReadTextField(in, WireMaxTextLength);
    const bool noBackup = ReadBoolField(in);
    const bool wantProgress = ReadBoolField(in);
    SetCursorCallback(cursor, cbProgress, wantProgress);
    cursor.OptimizeTable(indexName, noBackup, false);
    ReplyDone();
}

void TServerThread::HandleTextIndexParams() {
    TDataCursor& cursor = ReadCursorHandle();
    cursor.GetTextIndexParams();
    TWireTextIndexParams params;
    const TLocaleStringList& words = cursor.GetTextIndexStopWords();
    params.StopWords.emplace();
    params.StopWords->reserve(size_t(words.Count()));
    for (int i = 0; i < words.Count(); ++i) params.StopWords->push_back(words[i]);
    params.SpaceChars = cursor.GetTextIndexSpaceChars();
    params.IncludeChars = cursor.GetTextIndexIncludeChars();
    BeginReply(0);
    TReplyFields out(Reply());
    WriteTextIndexParams(out, params);
    FinishReply();
}

}  // namespace varnok4
