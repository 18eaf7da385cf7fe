// Shared pieces of the editing and BLOB stream tests: a dataset over one table
// of a database on a private folder, the tables they use, and helpers that read
// what the table really holds through a cursor of their own.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen4/components/dataset.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/core/engine_exception.h"
#include "gen4/support/field_descriptor.h"
#include "gen4/engine/formats/index_test_support.h"
#include "session_test_support.h"

// Its own namespace: other test helpers of this program use the same short names.
namespace varnok4_test::editing {

// A dataset over one table, opened through a cursor of its own.
class TableDataSet : public TVARNOKDataSet {
public:
    TableDataSet(TComponent* AOwner, TDataDirectory* Directory, std::string Table)
        : TVARNOKDataSet(AOwner), FDirectory(Directory), FTable(std::move(Table)) {}

    TDataCursor* CreateHandle() override {
        auto cursor = std::make_unique<TDataCursor>(*FDirectory);
        cursor->SetTableName(FTable);
        cursor->OpenCursor();
        return cursor.release();
    }

    // A state that no public operation enters.
    void EnterTempState(TDataSetState State) { FSavedState = SetTempState(State); }
    void LeaveTempState() { RestoreState(FSavedState); }
    // The BLOB values the dataset's cursor holds open.
    size_t OpenBlobs() const { return FCursor == nullptr ? 0 : FCursor->BlobBuffers.size(); }

private:
    TDataDirectory* FDirectory;
    std::string FTable;
    TDataSetState FSavedState = dsInactive;
};

// The engine code of the engine error that `action` raises; 0 when none.
inline uint16_t EngineCodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EVARNOKEngineError& e) {
        return e.ErrorCode;
    }
    return 0;
}

// A database "Work" on the private folder, and tables made through a cursor.
class EditingUnit : public ComponentsUnit {
protected:
    void SetUp() override {
        ComponentsUnit::SetUp();
        database = CreateOwned<TVARNOKDatabase>(*form);
        database->SetDatabaseName("Work");
        database->SetDirectory(EngineFolder());
        database->Open();
    }

    TDataDirectory& Directory() const { return *database->DataDirectory(); }

    void MakeTable(const std::string& name, std::vector<TFieldDescriptor> fields,
                   std::vector<TIndexDescriptor> secondary = {}) {
        TTableDefinition definition;
        definition.Fields = std::move(fields);
        definition.IndexCount = static_cast<uint8_t>(secondary.size());
        for (size_t i = 0; i < secondary.size(); ++i) definition.Indexes[i + 1] = secondary[i];
        TDataCursor creator(Directory());
        creator.SetTableName(name);
        creator.Exclusive = true;
        creator.CreateTable(definition);
    }

    // The test program's table: EvenOrOdd, a string of four characters.
    void MakeEvenOddTable() { MakeTable("EvenOdd", {MakeField(1, "EvenOrOdd", dtString, 4)}); }

    // Parts: Id (unique index ById), Name, Notes (memo).
    void MakePartsTable() {
        TIndexDescriptor byId;
        byId.SetName("ById");
        byId.SetUnique(true);
        byId.SetFieldNumber(0, 1);
        MakeTable("Parts",
                  {MakeField(1, "Id", dtInteger), MakeField(2, "Name", dtString, 20),
                   MakeField(3, "Notes", dtBlob, 0, dstMemo)},
                  {byId});
    }

    TableDataSet* NewDataSet(const std::string& table) {
        return CreateOwned<TableDataSet>(*form, database->DataDirectory(), table);
    }

    // Appends one Parts record through the dataset.
    static void AddPart(TDataSet& parts, int id, const std::string& name, const std::string& notes) {
        parts.Append();
        parts.FieldByName("Id")->SetAsInteger(id);
        parts.FieldByName("Name")->SetAsString(name);
        if (!notes.empty()) parts.FieldByName("Notes")->SetAsString(notes);
        parts.Post();
    }

    // What the table holds, read by a cursor of its own: one line per record,
    // the values of `fields` joined by "|" (BLOBs read whole).
    std::vector<std::string> Stored(const std::string& table, const std::vector<int>& fields) {
        TDataCursor cursor(Directory());
        cursor.SetTableName(table);
        cursor.OpenCursor();
        std::vector<std::string> rows;
        std::vector<uint8_t> record(static_cast<size_t>(cursor.GetRecordSize()));
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == 0) {
            std::string row;
            for (int n : fields) {
                if (!row.empty()) row += '|';
                const TFieldDescriptor& field = *cursor.GetFieldDescriptor(n);
                bool isNull = true;
                if (field.Type() == dtBlob) {
                    int32_t size = 0;
                    cursor.OpenBlob(n, record.data(), bomRead, false, false, size);
                    std::string value(static_cast<size_t>(size), '\0');
                    cursor.GetBlob(n, record.data(), false, size, reinterpret_cast<uint8_t*>(value.data()), 0);
                    cursor.FreeBlob(n, record.data(), false);
                    row += value;
                    continue;
                }
                std::vector<char> value(static_cast<size_t>(field.PhysicalSize()) + 1, 0);
                cursor.GetField(n, record.data(), value.data(), isNull);
                if (isNull) {
                    row += "<null>";
                } else if (field.Type() == dtInteger) {
                    int32_t number = 0;
                    std::memcpy(&number, value.data(), sizeof number);
                    row += std::to_string(number);
                } else {
                    row += value.data();
                }
            }
            rows.push_back(row);
        }
        cursor.CloseCursor();
        return rows;
    }

    TVARNOKDatabase* database = nullptr;
};

}  // namespace varnok4_test::editing
