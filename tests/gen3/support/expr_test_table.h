// A small table for the expression tests: its fields, a resolver over them,
// records held per field, and a column reader over such a record.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gen3/support/expr_evaluate.h"
#include "gen3/support/expr_parser.h"
#include "gen3/support/value_types.h"

namespace varnok3::exprtest {

struct TTestField {
    const char* Name;
    uint16_t FieldNumber;
    uint8_t Type;
    int32_t Size;
    uint8_t Scale;
    uint8_t SubType;
};

inline constexpr TTestField TestFields[] = {
    {"Name", 1, dtString, 31, 0, 0},         {"City", 2, dtString, 11, 0, 0},
    {"Code", 3, dtString, 6, 0, 0},          {"Age", 4, dtInteger, 4, 0, 0},
    {"Small", 5, dtSmallInt, 2, 0, 0},       {"Big", 6, dtLargeInt, 8, 0, 0},
    {"W", 7, dtWord, 2, 0, 0},               {"Price", 8, dtFloat, 8, 0, subMoney},
    {"Amount", 9, dtBCD, 34, 2, 0},          {"Born", 10, dtDate, 4, 0, 0},
    {"At", 11, dtTime, 4, 0, 0},             {"Stamp", 12, dtTimestamp, 8, 0, 0},
    {"Active", 13, dtBoolean, 2, 0, 0},      {"Memo", 14, dtBlob, 8, 0, subMemo},
    {"Pic", 15, dtBlob, 8, 0, subGraphic},   {"Raw", 16, dtBytes, 8, 0, 0},
    {"VB", 17, dtVarBytes, 8, 0, 0},         {"Id", 18, dtInteger, 4, 0, subAutoInc},
};
inline constexpr size_t TestFieldCount = std::size(TestFields);

// One record: each field's value bytes (a text zero-terminated) and its NULL flag.
struct TTestRecord {
    std::array<std::array<uint8_t, 256>, TestFieldCount + 1> Values{};
    std::array<bool, TestFieldCount + 1> Nulls{};

    template <class T>
    void Set(uint16_t field, T value) {
        Values[field].fill(0);
        std::memcpy(Values[field].data(), &value, sizeof value);
        Nulls[field] = false;
    }
    void SetText(uint16_t field, const std::string& text) {
        Values[field].fill(0);
        std::memcpy(Values[field].data(), text.data(), std::min<size_t>(text.size(), 250));
        Nulls[field] = false;
    }
    // A NULL field has zeroed value bytes, as a record gives it.
    void SetNull(uint16_t field) {
        Values[field].fill(0);
        Nulls[field] = true;
    }
};

struct TTestTable {
    int Lookups = 0;  // resolver calls

    static const TTestField* Find(const std::string& name) {
        for (const TTestField& field : TestFields)
            if (strcasecmp(field.Name, name.c_str()) == 0) return &field;
        return nullptr;
    }

    static bool Resolve(void* object, TExpToken& node) {
        ++static_cast<TTestTable*>(object)->Lookups;
        const TTestField* field = Find(node.ColumnName);
        if (field == nullptr) return false;
        node.FieldNumber = field->FieldNumber;
        node.DataType = field->Type;
        node.SubType = field->SubType;
        node.SetDataSize(field->Size);
        node.Scale = field->Scale;
        node.TableName.clear();
        return true;
    }

    // The column reader: the value of the node's field in the record.
    static void Read(TExpressionCursor*, uint8_t* recordBuffer, TExpToken& node) {
        const auto& record = *reinterpret_cast<const TTestRecord*>(recordBuffer);
        if (node.FieldNumber < 1 || node.FieldNumber > TestFieldCount) {  // '*' of COUNT(*)
            node.IsNull = 1;
            return;
        }
        const TTestField& field = TestFields[node.FieldNumber - 1];
        const uint8_t* value = record.Values[node.FieldNumber].data();
        int32_t size = field.Size;
        if (field.Type == dtString || (field.Type == dtBlob && field.SubType == subMemo))
            size = int32_t(strnlen(reinterpret_cast<const char*>(value), 250)) + 1;
        node.SetDataSize(std::max<int32_t>(size, 1));
        std::memset(node.Value(), 0, size_t(node.ValueCapacity));
        std::memcpy(node.Value(), value, size_t(std::min<int32_t>(size, 256)));
        node.IsNull = record.Nulls[node.FieldNumber] ? 1 : 0;
    }
};

// A tree the test owns.
struct TTree {
    TExpToken* Root = nullptr;
    TTree() = default;
    TTree(const TTree&) = delete;
    TTree& operator=(const TTree&) = delete;
    ~TTree() { FreeExpression(Root); }
};

// Every node's parent link names its parent in the tree.
inline void ExpectParentLinks(const TExpToken* node, const TExpToken* parent) {
    if (node == nullptr) return;
    EXPECT_EQ(node->Parent, parent) << node->Text;
    ExpectParentLinks(node->Left, node);
    ExpectParentLinks(node->Right, node);
    for (const TExpToken* argument : node->Arguments) ExpectParentLinks(argument, node);
}

// Parses a whole text with the parser flags of SQL (aggregates, '*', extended
// predicates, sub-selects when a statement is given).
inline TExpToken* ParseText(const std::string& text, TExpressionStatementLink* statement) {
    TExpressionParser parser(statement);
    parser.SetText(text);
    parser.NextToken();
    uint8_t flags = pfAggregates | pfAllColumns | pfExtendedPredicates;
    if (statement != nullptr) flags |= pfSubSelects;
    return parser.ParseExpression(flags);
}

// A compact text of a tree: operators "(text operands)", functions and
// extended operators "text[arguments]", prepared comparisons
// "{text left right partial ci}", everything else by its text.
inline std::string Dump(const TExpToken* node) {
    if (node == nullptr) return "nil";
    switch (node->TokenClass) {
    case tcBinaryOperator: return "(" + node->Text + " " + Dump(node->Left) + " " + Dump(node->Right) + ")";
    case tcUnaryOperator: return "(" + node->Text + " " + Dump(node->Left) + ")";
    case tcCompareOperator:
        return "{" + node->Text + " " + Dump(node->Left) + " " + Dump(node->Right) + " " +
               std::to_string(node->PartialLength) + (node->CaseInsensitive != 0 ? " ci}" : "}");
    case tcFunctionName:
    case tcExtendedOperator: {
        std::string text = node->Text + "[";
        for (size_t i = 0; i < node->Arguments.size(); ++i) text += (i > 0 ? " " : "") + Dump(node->Arguments[i]);
        return text + "]";
    }
    case tcConstantValue:
        // A string constant by its value, which preparation may have cut.
        if (node->DataType == dtString && node->ValueCapacity > 0)
            return std::string(reinterpret_cast<const char*>(node->Value()),
                               strnlen(reinterpret_cast<const char*>(node->Value()), size_t(node->ValueCapacity)));
        return node->Text;
    default: return node->Text;
    }
}

// The truth of a boolean tree for a record (its value's int16 not 0).
inline bool Holds(const TExpToken& tree, TTestRecord& record) {
    TPooledExpToken value(EvaluateExpression(tree, reinterpret_cast<uint8_t*>(&record), nullptr, &TTestTable::Read, 0, 0));
    int16_t truth = 0;
    std::memcpy(&truth, value->Value(), sizeof truth);
    return truth != 0;
}

}  // namespace varnok3::exprtest
