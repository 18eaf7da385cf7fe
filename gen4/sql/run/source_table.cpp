// Source tables: naming, opening the database and cursor, fields and the own
// record buffer.
#include "gen4/sql/source_table.h"

#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/core/engine_error_codes.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_directory.h"
#include "gen4/engine/tables/session.h"
#include "gen4/engine/tables/table_names.h"
#include "gen4/sql/data_query.h"
#include "gen4/sql/key_range_rows.h"
#include "gen4/sql/query_cursors.h"
#include "gen4/sql/query_statement.h"
#include "gen4/sql/sql_services.h"
#include "gen4/support/text_utils.h"
#include "platform/program_path.h"

namespace varnok4 {

namespace {

// The longest folder the session's resolve hook may answer.
constexpr size_t MaxResolvedFolderLength = 255;

}  // namespace

// The object registers its own address and the destructor takes it out again, so it must not move
// in memory while it lives.
TSourceTable::TSourceTable(TDataQuery& query) : Query(query) { RegisterSourceTable(this); }

// Teardown runs from the dependent parts to what they rest on: row condition and buffer first,
// then the cursor, then the database the cursor was made on. Both closes catch std::exception,
// because an exception leaving a destructor ends the program.
TSourceTable::~TSourceTable() {
    UnregisterSourceTable(this);
    RowCondition.reset();
    FreeRecordBuffer();
    // Releasing never hides what the statement did; a failing close is dropped.
    if (Cursor != nullptr) {
        try {
            Cursor->CloseCursor();
        } catch (const std::exception&) {
        }
        // Outside the try, so the cursor is freed even when closing it failed; the member is
        // already null by the time the cursor is freed.
        FreeQueryCursor(std::exchange(Cursor, nullptr));
    }
    if (Database != nullptr) {
        try {
            Query.GetSession().CloseDatabase(Database, true);
        } catch (const std::exception&) {
        }
        Database = nullptr;
    }
}

// A cursor can exist without being active, so both are tested; the naming setters ignore changes
// while this is true.
bool TSourceTable::CursorOpen() const { return Cursor != nullptr && Cursor->Active; }

// Splits a name into table and database. With a path part, the path gives the database; a bare
// name takes the database of the statement's directory. What DatabaseName holds depends on the
// session: a configured name for a remote client, otherwise a folder or the memory database's
// name, and OpenDatabase relies on the same distinction.
void TSourceTable::SetTableName(const std::string& name) {
    if (CursorOpen()) return;
    const std::string text = SlashesToBackslashes(name);
    if (text == TableName) return;
    TDataDirectory& directory = Query.Statement.Directory;
    TDataSession& session = directory.GetSession();
    TableName = ExtractBaseFileName(text, session.Engine().TableDataExtension());
    if (HasPathPart(text)) {
        const std::string path = platform::ExtractFilePath(text);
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
    // Only an empty correlation name is filled in, so one set earlier stays when the table name
    // changes.
    if (CorrelationName.empty()) CorrelationName = TableName;
}

void TSourceTable::SetCorrelationName(const std::string& name) {
    if (CursorOpen() || CorrelationName == name) return;
    CorrelationName = name;
}

void TSourceTable::OpenDatabase() {
    TDataDirectory& own = Query.GetDirectory();
    TDataSession& session = own.GetSession();
    const bool keepTablesOpen = own.GetKeepTablesOpen();
    if (session.ServesRemoteClient()) {
        // The client names a configured database; the server decides its folder.
        if (!IsConfinedTableName(TableName))
            session.Engine().RaiseEngineError(VARNOK_OSEACCES,
                                              {.DatabaseName = DatabaseName, .TableName = TableName});
        // Starts empty, so a name the resolve hook leaves unanswered is caught by the test below;
        // a folder of nothing but spaces counts as unanswered too.
        std::string folder;
        session.DoResolveDatabase(DatabaseName, folder, MaxResolvedFolderLength);
        // A name the server does not know must not become its working folder.
        if (folder.find_first_not_of(' ') == std::string::npos && !IsMemoryDatabaseName(DatabaseName))
            session.Engine().RaiseEngineError(VARNOK_REMOTENODB, {.DatabaseName = DatabaseName});
        Database = session.OpenDatabase(DatabaseName, folder, keepTablesOpen, true, true);
        TDatabaseRights rights = 0;
        session.DoGetDatabaseRights(DatabaseName, rights);
        Database->SetRights(rights);
        session.DoCheckRights(Database, drRead);
    } else if (IsMemoryDatabaseName(DatabaseName)) {
        Database = session.OpenDatabase(MemoryDatabaseName, "", keepTablesOpen, true, false);
    } else {
        // Here DatabaseName is a folder, so it goes in the second argument and the name stays
        // empty; the remote branch passes both.
        Database = session.OpenDatabase("", DatabaseName, keepTablesOpen, true, false);
    }
}

// Opens the database on first use and keeps it for later calls. The new cursor belongs to the
// local pointer until OpenCursor succeeds, so a failure there frees it and leaves Cursor as it
// was.
void TSourceTable::Open(bool liveRequested) {
    if (Database == nullptr) OpenDatabase();
    std::unique_ptr<TDataCursor, TQueryCursorDeleter> cursor(NewQueryCursor(*Database));
    cursor->SetTableName(TableName);
    // Mode and sharing are set before OpenCursor; without a request for a live result the cursor
    // is read-only.
    cursor->ReadOnly = !liveRequested;
    cursor->Exclusive = Exclusive;
    // The database does not count a statement's reading cursor among the
    // table's users; a live result's cursor is counted when it becomes one.
    cursor->QuerySource = true;
    cursor->OpenCursor();
    Cursor = cursor.release();
    // A buffer from before was sized for another cursor's records, so AllocRecordBuffer has to be
    // called again after opening.
    FreeRecordBuffer();
}

int32_t TSourceTable::FindField(const std::string& name) const {
    return Cursor != nullptr ? Cursor->GetTableFieldNumber(name) : 0;
}

// Without a cursor or a first field, the caller gets number 0 and an empty name.
void TSourceTable::GetFirstField(int32_t& number, std::string& name) const {
    number = 0;
    name.clear();
    const TFieldDescriptor* field = Cursor != nullptr ? Cursor->GetPhysicalFieldDescriptor(1) : nullptr;
    if (field == nullptr) return;
    number = field->Number();
    name = field->Name();
}

// Replaces any earlier buffer with a zeroed one of the cursor's record size. With no cursor or no
// positive record size, the table is left with no buffer and size 0.
void TSourceTable::AllocRecordBuffer() {
    FreeRecordBuffer();
    if (Cursor == nullptr || Cursor->GetRecordSize() <= 0) return;
    RecordBufferSize = Cursor->GetRecordSize();
    Buffer = std::make_unique<uint8_t[]>(size_t(RecordBufferSize));
    std::memset(Buffer.get(), 0, size_t(RecordBufferSize));
}

void TSourceTable::FreeRecordBuffer() {
    Buffer.reset();
    RecordBufferSize = 0;
}

}  // namespace varnok4
