// CREATE TABLE, ALTER TABLE and CREATE INDEX: execution. Each is one table
// operation of the target cursor on the descriptors the preparation built;
// the operation's own errors pass unchanged.
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/query_statement.h"

namespace varnok4 {

namespace {

// The full-text parameters go to the table only when the statement wrote
// one of them; otherwise the engine's defaults (CREATE) or the table's own
// (ALTER) stay.
void SetTextIndexParams(TDataQuery& query) {
    TTableDefinition& structure = query.Structure();
    if (query.StopWordsGiven || query.SpaceCharsGiven || query.IncludeCharsGiven) {
        structure.TextIndexStopWords = query.StopWords;
        structure.TextIndexSpaceChars = query.SpaceChars;
        structure.TextIndexIncludeChars = query.IncludeChars;
    } else {
        structure.TextIndexStopWords.reset();
        structure.TextIndexSpaceChars.reset();
        structure.TextIndexIncludeChars.reset();
    }
}

// Progress and data-lost questions of the operation reach the statement's
// callbacks.
void InstallForwarders(TDataQuery& query) {
    query.ResultCursor->SetProgressCallback(&query, ForwardProgress);
    query.ResultCursor->SetDataLostCallback(&query, ForwardDataLost);
}

}  // namespace

void TDataQuery::ExecuteCreateTable() {
    SetTargetOpenFlags(true);
    if (IfNotExists && ResultDatabase->TableExists(ResultCursor->TableName, false, false)) return;
    SetTextIndexParams(*this);
    Structure().Overwrite = false;
    ResultCursor->CreateTable(Structure());
}

void TDataQuery::ExecuteAlterTable() {
    SetTargetOpenFlags(true);
    if (!DefinitionChanged || TargetMissing()) return;
    // The alteration carries values by field number, and the numbers change
    // with every alteration: descriptors read before an earlier execution
    // (or another statement's alteration) would move values into the wrong
    // fields. So the definition is read again, as the table is now.
    FreeFieldBuffers();
    FreeIndexBuffers();
    bool changed = LastAutoInc != -1;
    UseOpenTarget(true, [&](TDataCursor& cursor) { changed = BuildAlteredStructure(cursor) || changed; });
    if (!changed) return;
    SetTextIndexParams(*this);
    InstallForwarders(*this);
    ResultCursor->AlterTable(Structure(), NoBackup, true, true);
}

void TDataQuery::ExecuteCreateIndex() {
    bool exists = false;
    UseOpenTarget(false, [&](TDataCursor& cursor) { exists = IfNotExists && cursor.IndexExists(IndexName); });
    if (exists) return;
    UseOpenTarget(true, [&](TDataCursor& cursor) {
        InstallForwarders(*this);
        // The key fields are named by number: resolved again on the table as
        // it is now, they still name the fields the statement names.
        BuildNewIndex(cursor);
        // A unique index over duplicate keys puts each one to the data-lost
        // question instead of dropping the record unasked.
        TIndexDescriptor index = NewIndex;
        cursor.AddSecondaryIndex(index, false, true, true);
    });
}

}  // namespace varnok4
