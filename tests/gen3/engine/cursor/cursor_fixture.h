// Tables made through the definition operations, for the cursor's tests: a
// running engine and a database on a private folder (the tables fixture), field
// and index definitions as a caller writes them, and the closed-cursor target.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "gen3/engine/cursor/data_cursor.h"
#include "gen3/engine/cursor/table_definition.h"
#include "gen3/engine/tables/table_fixture.h"
#include "gen3/support/expr_binder.h"
#include "gen3/support/expr_parser.h"

namespace varnok3::testing {

// A field definition as a caller gives it (validation sizes and places it).
inline TFieldDescriptor Def(int16_t number, const std::string& name, uint8_t type, uint8_t length = 0,
                            uint8_t subtype = 0) {
    return Field(number, name, type, length, 0, subtype);
}

inline TIndexDescriptor IndexDef(const std::string& name, std::initializer_list<int16_t> fields, bool unique = false) {
    TIndexDescriptor index;
    index.Name = name;
    index.Unique = unique;
    int j = 0;
    for (int16_t number : fields) index.FieldNumbers[j++] = number;
    return index;
}

// ID (autoinc), N integer, NAME string[10]; a primary index on ID.
inline TCreateTableParams ThreeFields() {
    TCreateTableParams params;
    params.FieldDefs = {Def(1, "ID", ftInteger, 0, fstAutoInc), Def(2, "N", ftInteger), Def(3, "NAME", ftString, 10)};
    params.IndexDefs[0] = IndexDef("", {1}, true);
    return params;
}

// A bound tree of an expression over the cursor's table fields (the caller frees it).
inline TExpToken* BoundExpression(TDataCursor& cursor, const std::string& text) {
    TExpressionParser parser;
    parser.SetText(text);
    parser.NextToken();
    TExpToken* tree = parser.ParseExpression(0);
    TBindContext context = BindContextFor(TBindCaller::bcSourceColumns);
    context.QuotedStringsAsColumns = false;
    context.ResolverObject = &cursor;
    context.Resolver = [](void* object, TExpToken& column) {
        auto& cursor = *static_cast<TDataCursor*>(object);
        if (GetTableFieldNumber(*cursor.GetTable(), column.ColumnName) == 0) return false;
        const TFieldDescriptor& field = cursor.Fields().FindPhysicalFieldDescriptor(column.ColumnName);
        column.FieldNumber = uint16_t(field.FieldNumber);
        column.DataType = field.Type;
        column.SubType = field.Subtype;
        column.SetDataSize(field.StoredSize);
        column.Scale = field.StoredDecimals;
        return true;
    };
    BindExpression(context, tree, nullptr);
    return tree;
}

class TCursorTest : public TTablesTest {
public:
    // The closed cursor's view of a table of the test's database.
    TCursorTarget Target(const std::string& name, bool exclusive = true) {
        TCursorTarget target;
        target.Directory = Dir;
        target.TableName = name;
        target.Exclusive = exclusive;
        return target;
    }
};

}  // namespace varnok3::testing
