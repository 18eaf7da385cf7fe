// Stand-ins for the dataset tests: a program with the engine component, an
// engine session and a database on a fresh folder; tables made and filled
// through a cursor; and a dataset that opens its cursor on such a table.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gen4/components/dataset.h"
#include "gen4/components/engine_component.h"
#include "gen4/engine/formats/blob_buffer.h"
#include "gen4/engine/cursor/data_cursor.h"
#include "gen4/engine/core/data_engine.h"
#include "gen4/engine/files/file_test_support.h"
#include "gen4/engine/tables/session.h"
#include "gen4/engine/formats/table_file_test_support.h"

namespace varnok4_test {

// One program: the active engine component, one engine session and the
// database "Stock" on a fresh folder.
class DatasetProgram {
public:
    DatasetProgram() : Engine(platform::CreateComponent<varnok4::TVARNOKEngine>()) {
        Engine->SetActive(true);
        Session = Engine->DataEngine().CreateSession();
        Directory = Session->OpenDatabase("Stock", Folder.Engine(), false, false, false);
    }
    ~DatasetProgram() {
        Engine->DataEngine().FreeSession(Session);
        Engine.reset();
    }
    DatasetProgram(const DatasetProgram&) = delete;
    DatasetProgram& operator=(const DatasetProgram&) = delete;

    // A cursor on the table, open.
    std::unique_ptr<varnok4::TDataCursor> Open(const std::string& name) {
        auto cursor = std::make_unique<varnok4::TDataCursor>(*Directory);
        cursor->SetTableName(name);
        cursor->OpenCursor();
        return cursor;
    }

    void Create(const std::string& name, varnok4::TTableDefinition& definition) {
        varnok4::TDataCursor creator(*Directory);
        creator.SetTableName(name);
        creator.Exclusive = true;
        creator.CreateTable(definition);
    }

    TempFolder Folder;
    platform::ComponentPtr<varnok4::TVARNOKEngine> Engine;
    varnok4::TDataSession* Session = nullptr;
    varnok4::TDataDirectory* Directory = nullptr;
};

inline varnok4::TIndexDescriptor MakeIndex(const std::string& name, std::vector<int16_t> numbers,
                                           bool unique = true) {
    varnok4::TIndexDescriptor index;
    index.SetName(name);
    index.SetUnique(unique);
    int32_t position = 0;
    for (int16_t number : numbers) index.SetFieldNumber(position++, number);
    index.SetFieldCount(uint8_t(numbers.size()));
    return index;
}

// The test program's table: one string field EvenOrOdd of size 4, the primary
// index on RecordID.
inline varnok4::TTableDefinition EvenOddDefinition() {
    varnok4::TTableDefinition definition;
    definition.Fields = {MakeField(1, "EvenOrOdd", varnok4::dtString, 4)};
    return definition;
}

// Appends a record whose field `n` (a text field) holds each text; a record
// per text.
inline void AppendTexts(varnok4::TDataCursor& cursor, const std::vector<std::string>& texts, int32_t n = 1) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    for (const std::string& text : texts) {
        cursor.InitRecordBuffer(record.data());
        cursor.PutField(n, record.data(), text.c_str());
        cursor.AppendRecord(record.data());
    }
}

// The twenty records of the test program: "ODD", "EVEN", "ODD", ...
inline std::vector<std::string> EvenOddTexts(int count = 20) {
    std::vector<std::string> texts;
    for (int i = 1; i <= count; ++i) texts.push_back(i % 2 == 0 ? "EVEN" : "ODD");
    return texts;
}

// Parts: Id (integer, the primary key), Name (text of 20) and Notes (memo).
constexpr int16_t PartId = 1;
constexpr int16_t PartName = 2;
constexpr int16_t PartNotes = 3;

inline varnok4::TTableDefinition PartsDefinition() {
    varnok4::TTableDefinition definition;
    definition.Fields = {MakeField(PartId, "Id", varnok4::dtInteger), MakeField(PartName, "Name", varnok4::dtString, 20),
                         MakeField(PartNotes, "Notes", varnok4::dtBlob, 0, varnok4::dstMemo)};
    definition.Indexes[varnok4::PrimaryIndexSlot] = MakeIndex("", {PartId});
    return definition;
}

// A new record of Parts in `record` (the cursor's record size); notes are
// written into an open BLOB value, which the append saves.
inline void FillPart(varnok4::TDataCursor& cursor, std::vector<uint8_t>& record, int32_t id, const std::string& name,
                     const std::string& notes = std::string()) {
    record.assign(size_t(cursor.GetRecordSize()), 0);
    cursor.InitRecordBuffer(record.data());
    cursor.PutField(PartId, record.data(), &id);
    cursor.PutField(PartName, record.data(), name.c_str());
    if (!notes.empty()) {
        int32_t size = 0;
        cursor.OpenBlob(PartNotes, record.data(), varnok4::bomReadWrite, false, false, size);
        cursor.PutBlob(PartNotes, record.data(), false, int32_t(notes.size()),
                       reinterpret_cast<const uint8_t*>(notes.data()), 0);
    }
}

inline void AppendPart(varnok4::TDataCursor& cursor, int32_t id, const std::string& name,
                       const std::string& notes = std::string()) {
    std::vector<uint8_t> record;
    FillPart(cursor, record, id, name, notes);
    cursor.AppendRecord(record.data());
}

// The text of a field of a record image; "" when NULL.
inline std::string TextField(varnok4::TDataCursor& cursor, const uint8_t* record, int16_t n = PartName) {
    char text[600] = {};
    bool isNull = true;
    cursor.GetField(n, record, text, isNull);
    return isNull ? std::string() : std::string(text);
}

inline int32_t IntegerField(varnok4::TDataCursor& cursor, const uint8_t* record, int16_t n = PartId) {
    int32_t value = 0;
    bool isNull = true;
    cursor.GetField(n, record, &value, isNull);
    return value;
}

// The ids of the table's records in primary-key order.
inline std::vector<int32_t> Ids(varnok4::TDataCursor& cursor) {
    std::vector<int32_t> ids;
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == 0) ids.push_back(IntegerField(cursor, record.data()));
    return ids;
}

// A dataset over a table of the program: its handle is a cursor opened on the
// table; `Prepare` may change the cursor before it is used.
class TTestDataSet : public varnok4::TVARNOKDataSet {
public:
    explicit TTestDataSet(platform::TComponent* AOwner) : TVARNOKDataSet(AOwner) {}

    varnok4::TDataCursor* CreateHandle() override {
        if (Directory == nullptr) return nullptr;
        auto cursor = std::make_unique<varnok4::TDataCursor>(*Directory);
        cursor->SetTableName(TableName);
        cursor->OpenCursor();
        if (Prepare) Prepare(*cursor);
        ++Handles;
        return cursor.release();
    }

    // The framework's record contract, for tests that drive it directly.
    using TVARNOKDataSet::GetRecord;
    using TVARNOKDataSet::TempBuffer;
    using TVARNOKDataSet::BufferRecNo;

    varnok4::TDataDirectory* Directory = nullptr;
    std::string TableName;
    std::function<void(varnok4::TDataCursor&)> Prepare;
    int Handles = 0;
};

inline platform::ComponentPtr<TTestDataSet> MakeDataSet(DatasetProgram& program, const std::string& table) {
    auto dataSet = platform::CreateComponent<TTestDataSet>();
    dataSet->Directory = program.Directory;
    dataSet->TableName = table;
    return dataSet;
}

}  // namespace varnok4_test
