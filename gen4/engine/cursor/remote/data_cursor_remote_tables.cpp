// Table operations on a closed table, run by the server on its own files:
// create, alter, verify and repair, upgrade, delete, rename, optimize, and the
// full-text parameters of a table.
//
// The client checks what it can first (the preconditions and the definition),
// then sends the cursor's table name with the operation's fields; the server
// runs the same operation on its cursor. Progress, log and data-lost questions
// arrive while the request runs and reach this cursor's callbacks through the
// request's reply loop.
#include "gen4/engine/core/request_codes.h"
#include "gen4/engine/cursor/remote/cursor_wire_tables.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/cursor/remote/data_cursor_remote.h"
#include "gen4/support/locale_string_list.h"

namespace varnok4 {

namespace {

// Alter and optimize clear the cursor's callbacks when they end, as the close
// that ends the local operations does.
struct TCallbacksClear {
    TDataCursor& Cursor;
    ~TCallbacksClear() { Cursor.Callbacks = {}; }
};

}  // namespace

void TDataCursor::RemoteCreateTable(const TTableDefinition& definition) {
    TCursorRequest request(*this, REQUEST_CREATETABLE);
    WriteTextField(request, TableName);
    WriteBoolField(request, Temporary);
    TWireTableDefinition wire{.Definition = definition};
    WriteTableDefinition(request, TDefinitionForm::Create, wire);
    std::fill(wire.Definition.Password.begin(), wire.Definition.Password.end(), '\0');
    request.Run();
}

void TDataCursor::RemoteAlterTable(const TTableDefinition& definition, bool noBackup, bool progressWanted,
                                   bool dataLostWanted) {
    TCallbacksClear clear{*this};
    TCursorRequest request(*this, REQUEST_ALTERTABLE);
    WriteTextField(request, TableName);
    TWireTableDefinition wire{
        .Definition = definition, .NoBackup = noBackup, .WantProgress = progressWanted, .WantDataLost = dataLostWanted};
    WriteTableDefinition(request, TDefinitionForm::Alter, wire);
    std::fill(wire.Definition.Password.begin(), wire.Definition.Password.end(), '\0');
    request.Run();
}

bool TDataCursor::RemoteRepairTable(bool verify, bool adoptBlobStamps, bool forceIndexRebuild, bool progressWanted,
                                    bool logWanted) {
    TCursorRequest request(*this, REQUEST_REPAIRTABLE);
    WriteTextField(request, TableName);
    WriteBoolField(request, verify);
    WriteBoolField(request, adoptBlobStamps);
    // Stepped progress travels before the log flag.
    WriteBoolField(request, progressWanted);
    WriteBoolField(request, logWanted);
    WriteBoolField(request, forceIndexRebuild);
    request.Run();
    return ReadBoolField(request);
}

void TDataCursor::RemoteUpgradeTable(bool logWanted, bool progressWanted) {
    TCursorRequest request(*this, REQUEST_UPGRADETABLE);
    WriteTextField(request, TableName);
    WriteBoolField(request, progressWanted);
    WriteBoolField(request, logWanted);
    request.Run();
}

void TDataCursor::RemoteDeleteTable() {
    TCursorRequest request(*this, REQUEST_DELETETABLE);
    WriteTextField(request, TableName);
    request.Run();
}

void TDataCursor::RemoteRenameTable(const std::string& newName) {
    TCursorRequest request(*this, REQUEST_RENAMETABLE);
    WriteTextField(request, TableName);
    WriteTextField(request, newName);
    request.Run();
}

void TDataCursor::RemoteOptimizeTable(const std::string& indexName, bool noBackup, bool progressWanted) {
    TCallbacksClear clear{*this};
    TCursorRequest request(*this, REQUEST_OPTIMIZETABLE);
    WriteTextField(request, TableName);
    WriteTextField(request, indexName);
    WriteBoolField(request, noBackup);
    WriteBoolField(request, progressWanted);
    request.Run();
}

void TDataCursor::RemoteLoadTextIndexParams() {
    TCursorRequest request(*this, REQUEST_TEXTINDEXPARAMS);
    request.Run();
    TWireTextIndexParams params = ReadTextIndexParams(request);
    if (!TextIndexStopWords) TextIndexStopWords = std::make_unique<TLocaleStringList>();
    TextIndexStopWords->SetLocaleId(LocaleId);
    TextIndexStopWords->Clear();
    if (params.StopWords) {
        for (const std::string& word : *params.StopWords) TextIndexStopWords->Add(word);
    }
    TextIndexSpaceChars = params.SpaceChars;
    TextIndexIncludeChars = params.IncludeChars;
    TextIndexParamsLoaded = true;
    TextIndexParamsChanged = false;
}

}  // namespace varnok4
