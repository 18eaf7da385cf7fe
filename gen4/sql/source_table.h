// A table a statement reads or writes: the tables of FROM and JOIN, the target
// of INSERT, UPDATE and DELETE, and the tables named by LASTAUTOINC and
// IDENT_CURRENT. The parser names it; preparation opens its database and cursor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gen4/support/expr_tree.h"
#include "platform/classes.h"

namespace varnok4 {

class TDataQuery;
class TDataDirectory;
class TDataCursor;

class TSourceTable : public platform::TObject {
public:
    explicit TSourceTable(TDataQuery& query);
    ~TSourceTable() override;

    // Names the table: "/" becomes "\", a path part selects the database (a
    // folder, "Memory", or on a server session a database name), the engine's
    // data extension is dropped (any other stays part of the name). Without a
    // path part the table is in the statement's database. The correlation
    // name, while unset, becomes the table name. A table whose cursor is open
    // keeps its name.
    void SetTableName(const std::string& name);
    // Stores the name unless the cursor is open or the name is unchanged.
    void SetCorrelationName(const std::string& name);

    TDataQuery& Query;
    TDataDirectory* Database = nullptr;   // opened with the cursor; released by the destructor
    TDataCursor* Cursor = nullptr;        // owned once opened
    uint16_t Level = 0;                   // position in the join order, 1 = driver
    int16_t DeclaredNumber = 0;           // 1-based order in which FROM and JOIN name it
    std::string DatabaseName;
    std::string TableName;                // base file name, no path, no data extension
    std::string CorrelationName;          // defaults to the table name
    bool Exclusive = false;
    int32_t Line = 0;                     // of the table reference in the statement
    int32_t Column = 0;
    // ----- opening, joins and record buffers (later) -----

private:
    bool CursorOpen() const;
};

}  // namespace varnok4
