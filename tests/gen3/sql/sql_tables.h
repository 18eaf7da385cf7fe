// The small table the SQL tests prepare against: id (its primary key) and a
// name of ten characters, with one record for each id given.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "gen3/engine/cursor/cursor_fixture.h"
#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/table_definition.h"

namespace varnok3::testing {

inline void CreateIdNameTable(TCursorTest& test, const std::string& name, std::initializer_list<int32_t> ids) {
    TCreateTableParams params;
    params.FieldDefs = {Def(1, "id", ftInteger), Def(2, "name", ftString, 10)};
    params.IndexDefs[0] = IndexDef("", {1}, true);
    CreateTable(test.Target(name), params);
    TDataCursor cursor(*test.Dir);
    cursor.SetTableName(name);
    cursor.OpenCursor();
    for (int32_t id : ids) {
        std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
        cursor.InitRecordBuffer(record.data());
        cursor.PutField(1, record.data(), false, false, reinterpret_cast<const uint8_t*>(&id));
        cursor.AppendRecord(record.data(), true);
    }
    cursor.CloseCursor();
}

}  // namespace varnok3::testing
