// Stand-ins for the cursor tests: one program with a database on a temporary
// folder, tables made straight through the database, and cursors on them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/tables/data_table_test_support.h"
#include "gen4/engine/core/field_values.h"

namespace varnok4_test {

// The definition of a table made without the cursor's own checks: fields laid
// out from offset 25, the default primary index unless `indexes` names one,
// then the secondary indexes, and the empty full-text slot.
struct CursorTableDefinition {
    CursorTableDefinition(std::vector<varnok4::TFieldDescriptor> fields,
                          std::vector<varnok4::TIndexDescriptor> indexes = {})
        : Fields(LayOut(std::move(fields))), Indexes(std::move(indexes)) {
        if (Indexes.empty()) Indexes.push_back(varnok4::TIndexDescriptor::DefaultPrimary());
        Files.Fields = Fields;
        Files.Indexes = Indexes;
        Files.TextIndex = TextIndexSlotDescriptor();
        Files.IndexPageSize = 4096;
        Files.BlobBlockSize = 512;
    }
    CursorTableDefinition(const CursorTableDefinition&) = delete;
    CursorTableDefinition& operator=(const CursorTableDefinition&) = delete;

    std::vector<varnok4::TFieldDescriptor> Fields;
    std::vector<varnok4::TIndexDescriptor> Indexes;
    varnok4::TTableFilesDefinition Files;
};

// The test program's table: one string field EvenOrOdd of size 4, the primary
// index on RecordID.
inline std::vector<varnok4::TFieldDescriptor> EvenOddFields() {
    return {MakeField(1, "EvenOrOdd", varnok4::dtString, 4)};
}

// One program (engine, session) with a database on a fresh folder.
class CursorProgram {
public:
    explicit CursorProgram(const TableProgramSettings& settings = {}) : Program(settings) {
        Directory = OpenDirectory(*Program.Session, Folder.Engine());
    }

    // Makes the table's files and closes the table again.
    void MakeTable(const std::string& name, const CursorTableDefinition& definition) {
        varnok4::TDirectoryTable* table = Directory->CreateTable(name, definition.Files, false);
        Directory->CloseTable(table, false, false, false, false);
    }

    // A cursor on the table, open.
    std::unique_ptr<varnok4::TDataCursor> Open(const std::string& name, bool exclusive = false) {
        auto cursor = std::make_unique<varnok4::TDataCursor>(*Directory);
        cursor->SetTableName(name);
        cursor->Exclusive = exclusive;
        cursor->OpenCursor();
        return cursor;
    }

    TempFolder Folder;
    TableProgram Program;
    std::unique_ptr<varnok4::TDataDirectory> Directory;
};

}  // namespace varnok4_test
