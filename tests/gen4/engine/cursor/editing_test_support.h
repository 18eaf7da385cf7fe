// Stand-ins for the record editing tests: a stock table with a unique and a
// non-unique secondary index and an auto-increment field, records built from
// values, and views of each index read back by walking it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cursor_test_support.h"
#include "gen4/engine/tables/data_table.h"
#include "gen4/engine/core/field_values.h"

namespace varnok4_test {
namespace editing {

// Fields of the stock table.
constexpr int32_t CodeField = 1;    // string 8, unique index ByCode
constexpr int32_t QtyField = 2;     // integer, non-unique index ByQty
constexpr int32_t SerialField = 3;  // auto-increment integer

// Index slots of the stock table.
constexpr int32_t ByCodeIndex = 1;
constexpr int32_t ByQtyIndex = 2;

// An index over the fields numbered `keyFields`, its key size as table creation
// sets it.
inline varnok4::TIndexDescriptor MakeEditIndex(const std::vector<varnok4::TFieldDescriptor>& fields,
                                               const std::string& name, std::vector<int16_t> keyFields,
                                               bool unique) {
    varnok4::TIndexDescriptor index;
    index.SetName(name);
    index.SetUnique(unique);
    index.SetFieldCount(uint8_t(keyFields.size()));
    int32_t keySize = unique ? 0 : 4;
    for (size_t i = 0; i < keyFields.size(); ++i) {
        index.SetFieldNumber(int32_t(i), keyFields[i]);
        for (const varnok4::TFieldDescriptor& field : fields)
            if (field.Number() == keyFields[i]) keySize += varnok4::GetFieldCompareSize(field) + 1;
    }
    index.SetKeySize(uint16_t(keySize));
    return index;
}

inline std::vector<varnok4::TFieldDescriptor> StockFields() {
    return LayOut({MakeField(CodeField, "Code", varnok4::dtString, 8), MakeField(QtyField, "Qty", varnok4::dtInteger),
                   MakeField(SerialField, "Serial", varnok4::dtInteger, 0, varnok4::dstAutoInc)});
}

// The stock table's definition: the primary index on RecordID, ByCode, ByQty.
struct StockDefinition {
    StockDefinition()
        : Fields(StockFields()),
          Definition(Fields, {varnok4::TIndexDescriptor::DefaultPrimary(),
                              MakeEditIndex(Fields, "ByCode", {CodeField}, true),
                              MakeEditIndex(Fields, "ByQty", {QtyField}, false)}) {}
    std::vector<varnok4::TFieldDescriptor> Fields;
    CursorTableDefinition Definition;
};

// A new record buffer of the cursor holding the values; nullopt is NULL.
inline std::vector<uint8_t> StockRow(varnok4::TDataCursor& cursor, const std::optional<std::string>& code,
                                     int32_t qty, std::optional<int32_t> serial = std::nullopt) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    cursor.InitRecordBuffer(record.data());
    cursor.PutField(CodeField, record.data(), code ? code->c_str() : nullptr);
    cursor.PutField(QtyField, record.data(), &qty);
    if (serial) cursor.PutField(SerialField, record.data(), &*serial);
    return record;
}

inline std::string CodeOf(varnok4::TDataCursor& cursor, const uint8_t* record) {
    char text[16] = {};
    bool isNull = true;
    cursor.GetField(CodeField, record, text, isNull);
    return isNull ? "<null>" : std::string(text);
}

inline std::optional<int32_t> IntegerOf(varnok4::TDataCursor& cursor, int32_t field, const uint8_t* record) {
    int32_t value = 0;
    bool isNull = true;
    cursor.GetField(field, record, &value, isNull);
    return isNull ? std::nullopt : std::optional<int32_t>(value);
}

// The codes of the view in the order of index `index` (255: natural order),
// walking its keys; the cursor's own index is selected again afterwards.
inline std::vector<std::string> ViewCodes(varnok4::TDataCursor& cursor, int32_t index) {
    const int32_t own = cursor.GetIndexNumber();
    cursor.SwitchToIndex(index);
    std::vector<std::string> codes;
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == varnok4::FetchOk) codes.push_back(CodeOf(cursor, record.data()));
    cursor.SwitchToIndex(own);
    return codes;
}

// The current record's buffer after reading it again.
inline std::vector<uint8_t> CurrentRow(varnok4::TDataCursor& cursor) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    EXPECT_EQ(cursor.GetCurRecord(record.data()), varnok4::FetchOk);
    return record;
}

// Moves to the first record whose code is `code`; false when there is none.
inline bool GoToCode(varnok4::TDataCursor& cursor, const std::string& code) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == varnok4::FetchOk) {
        if (CodeOf(cursor, record.data()) == code) return true;
    }
    return false;
}

// A program of its own (another process's, in a child) on an existing folder,
// with one open cursor.
struct SecondProgram {
    SecondProgram(const std::string& folder, const std::string& table, const TableProgramSettings& settings = {})
        : Program(settings), Directory(OpenDirectory(*Program.Session, folder)),
          Cursor(std::make_unique<varnok4::TDataCursor>(*Directory)) {
        Cursor->SetTableName(table);
        Cursor->OpenCursor();
    }
    TableProgram Program;
    std::unique_ptr<varnok4::TDataDirectory> Directory;
    std::unique_ptr<varnok4::TDataCursor> Cursor;
};

}  // namespace editing
}  // namespace varnok4_test
