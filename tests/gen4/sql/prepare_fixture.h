// The tables the preparation tests name: `items` with a field of each kind the
// select-list checks tell apart, a primary key and two secondary indexes whose
// case and direction the ORDER BY matching looks at, and `other` beside it.
#pragma once

#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "sql_test_support.h"

namespace varnok4_test {

// Field numbers of `items`.
enum ItemsField : int16_t {
    ItemsId = 1,      // integer, the primary key
    ItemsName = 2,    // string 20, index ByName (case-insensitive)
    ItemsQty = 3,     // integer
    ItemsPrice = 4,   // float, index ByPriceDesc (descending)
    ItemsCost = 5,    // BCD with 2 decimals
    ItemsNotes = 6,   // memo BLOB
    ItemsActive = 7,  // boolean
    ItemsCode = 8,    // string 10, index ByCode (case-sensitive)
};

// Index slots of `items`.
enum ItemsIndex : int32_t {
    ItemsPrimary = 0,
    ItemsByName = 1,
    ItemsByPriceDesc = 2,
    ItemsByCode = 3,
};

inline void MakePrepareFixture(SqlProgram& program) {
    using namespace varnok4;
    TFieldDescriptor cost = MakeField(ItemsCost, "Cost", dtBCD);
    cost.SetDecimals(2);
    SetFieldPhysicalScale(cost);
    const std::vector<TFieldDescriptor> fields =
        LayOut({MakeField(ItemsId, "Id", dtInteger), MakeField(ItemsName, "Name", dtString, 20),
                MakeField(ItemsQty, "Qty", dtInteger), MakeField(ItemsPrice, "Price", dtFloat), cost,
                MakeField(ItemsNotes, "Notes", dtBlob, 0, dstMemo), MakeField(ItemsActive, "Active", dtBoolean),
                MakeField(ItemsCode, "Code", dtString, 10)});
    TIndexDescriptor byPrice = MakeFilterIndex(fields, "ByPriceDesc", {{ItemsPrice, true}}, false);
    byPrice.SetDescending(true);
    program.MakeTable("items", CursorTableDefinition(
                                   fields, {MakeFilterIndex(fields, "", {{ItemsId}}, true),
                                            MakeFilterIndex(fields, "ByName", {{ItemsName}}, false, true),
                                            byPrice, MakeFilterIndex(fields, "ByCode", {{ItemsCode}}, false)}));
    program.MakeTable("other", CursorTableDefinition(LayOut(
                                   {MakeField(1, "Id", dtInteger), MakeField(2, "Label", dtString, 8)})));
}

}  // namespace varnok4_test
