// Generation-3 tables of the benchmarks: exclusive cursors, and the keyed rows
// (Id integer, Name string of NameSize, Amount float) with Id 1..n as the
// primary key, the same rows generation 4's keyed tables hold.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/sqlite_comparison.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/tables/data_directory.h"

namespace varnok_bench {

inline constexpr int32_t KeyedIdField = 1;
inline constexpr int32_t KeyedNameField = 2;
inline constexpr int32_t KeyedAmountField = 3;

inline varnok3::TFieldDescriptor Gen3Field(int16_t number, const char* name, uint8_t type, uint8_t length = 0) {
    varnok3::TFieldDescriptor field;
    field.FieldNumber = number;
    field.Name = name;
    field.Type = type;
    field.Length = length;
    return field;
}

inline std::unique_ptr<varnok3::TDataCursor> OpenGen3(varnok3::TDataDirectory& database, const std::string& name) {
    auto cursor = std::make_unique<varnok3::TDataCursor>(database);
    cursor->SetTableName(name);
    cursor->SetExclusive(true);
    cursor->OpenCursor();
    return cursor;
}

inline void PutGen3Row(varnok3::TDataCursor& cursor, uint8_t* record, int32_t id) {
    cursor.InitRecordBuffer(record);
    const std::string name = RowName(id);
    const double amount = id * 0.25;
    cursor.PutField(KeyedIdField, record, false, false, reinterpret_cast<const uint8_t*>(&id));
    cursor.PutField(KeyedNameField, record, false, false, reinterpret_cast<const uint8_t*>(name.c_str()));
    cursor.PutField(KeyedAmountField, record, false, false, reinterpret_cast<const uint8_t*>(&amount));
}

// The Id of a record; 0 for NULL.
inline int32_t Gen3Id(varnok3::TDataCursor& cursor, const uint8_t* record) {
    int32_t id = 0;
    bool isNull = true;
    cursor.GetField(KeyedIdField, record, isNull, reinterpret_cast<uint8_t*>(&id));
    return isNull ? 0 : id;
}

// A new table `name` (an old one is replaced).
inline void CreateGen3Table(varnok3::TDataDirectory& database, const std::string& name,
                            varnok3::TCreateTableParams& params) {
    params.Overwrite = true;
    varnok3::TDataCursor creator(database);
    creator.SetTableName(name);
    creator.SetExclusive(true);
    creator.CreateTable(params);
}

// The keyed rows 1..rows in a new table `name`.
inline void AppendGen3Rows(varnok3::TDataDirectory& database, const std::string& name, int32_t rows) {
    {
        varnok3::TCreateTableParams params;
        params.FieldDefs = {Gen3Field(KeyedIdField, "Id", varnok3::ftInteger),
                            Gen3Field(KeyedNameField, "Name", varnok3::ftString, NameSize),
                            Gen3Field(KeyedAmountField, "Amount", varnok3::ftFloat)};
        params.IndexDefs[0].Unique = true;
        params.IndexDefs[0].FieldNumbers[0] = KeyedIdField;
        CreateGen3Table(database, name, params);
    }
    auto cursor = OpenGen3(database, name);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    for (int32_t id = 1; id <= rows; ++id) {
        PutGen3Row(*cursor, record.data(), id);
        cursor->AppendRecord(record.data(), false);
    }
    cursor->CloseCursor();
}

}  // namespace varnok_bench
