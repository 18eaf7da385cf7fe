// Source tables: naming. Opening, joins and record buffers come with the
// statements that read tables.
#include "gen4/sql/source_table.h"

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/query_statement.h"
#include "gen4/support/text_utils.h"
#include "platform/program_path.h"

namespace varnok4 {

// A table reference becomes a base file name, a database name and a correlation name, drawn from
// the name's path part or, without one, from the statement's directory; both setters work only
// until the cursor is active.
TSourceTable::TSourceTable(TDataQuery& query) : Query(query) {}

// Defined out of line because the header only forward-declares types its unique_ptr members
// delete.
TSourceTable::~TSourceTable() = default;

// An assigned cursor that is not Active counts as closed, so the names can still change.
bool TSourceTable::CursorOpen() const { return Cursor != nullptr && Cursor->Active; }

void TSourceTable::SetTableName(const std::string& name) {
    if (CursorOpen()) return;
    // Converted before the split, so "data/orders" and "data\orders" name the same table.
    const std::string text = SlashesToBackslashes(name);
    if (text == TableName) return;
    TDataDirectory& directory = Query.Statement.Directory;
    TDataSession& session = directory.GetSession();
    TableName = ExtractBaseFileName(text, session.Engine().TableDataExtension());
    if (HasPathPart(text)) {
        const std::string path = platform::ExtractFilePath(text);
        // Tested first: for a remote client the path is a database name, so "Memory" gets no
        // special treatment.
        if (session.ServesRemoteClient())
            DatabaseName = RemoveOuterBackslashes(path);
        else if (IsMemoryDatabaseName(path))
            DatabaseName = MemoryDatabaseName;
        else
            DatabaseName = RemoveTrailingBackslash(path);
    } else if (session.ServesRemoteClient()) {
        DatabaseName = directory.GetDatabaseName();
    } else if (directory.IsInMemory()) {
        DatabaseName = MemoryDatabaseName;
    } else {
        DatabaseName = RemoveTrailingBackslash(directory.GetPath());
    }
    // Only an empty name is filled: renaming the table from "a" to "b" leaves the correlation name
    // "a".
    if (CorrelationName.empty()) CorrelationName = TableName;
}

void TSourceTable::Open(bool) {}

int32_t TSourceTable::FindField(const std::string&) const { return 0; }

void TSourceTable::GetFirstField(int32_t& number, std::string& name) const {
    number = 0;
    name.clear();
}

void TSourceTable::AllocRecordBuffer() {}

void TSourceTable::FreeRecordBuffer() {}

void TSourceTable::SetCorrelationName(const std::string& name) {
    if (CursorOpen() || CorrelationName == name) return;
    CorrelationName = name;
}

}  // namespace varnok4
