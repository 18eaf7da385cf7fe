// Tables for the join tests and a short text of a prepared join tree: edges,
// WHERE, the join residual and the row conditions.
#pragma once

#include <string>
#include <vector>

#include "gen4/engine/cursor/filters/filter_test_support.h"
#include "gen4/sql/data_query.h"
#include "sql_test_support.h"

namespace varnok4_test {

// Fields of every join table: Id (the primary key), K1 and K2 integers, Name
// a string. Row i (1-based) holds Id i, K1 i, K2 i mod 7 and Name "n<i>".
enum JoinTableField : int16_t { JoinId = 1, JoinK1 = 2, JoinK2 = 3, JoinName = 4 };

// A join table of `rows` rows with a secondary index on each field of `indexed`.
inline void MakeJoinTable(SqlProgram& program, const std::string& name, int32_t rows,
                          const std::vector<int16_t>& indexed = {}) {
    using namespace varnok4;
    const std::vector<TFieldDescriptor> fields =
        LayOut({MakeField(JoinId, "Id", dtInteger), MakeField(JoinK1, "K1", dtInteger),
                MakeField(JoinK2, "K2", dtInteger), MakeField(JoinName, "Name", dtString, 10)});
    std::vector<TIndexDescriptor> indexes = {MakeFilterIndex(fields, "", {{JoinId}}, true)};
    for (int16_t field : indexed)
        indexes.push_back(MakeFilterIndex(fields, "By" + fields[size_t(field - 1)].Name(), {{field}}, false));
    program.MakeTable(name, CursorTableDefinition(fields, indexes));
    auto cursor = program.Open(name);
    std::vector<uint8_t> record(size_t(cursor->GetRecordSize()));
    for (int32_t id = 1; id <= rows; ++id) {
        cursor->InitRecordBuffer(record.data());
        const int32_t k2 = id % 7;
        const std::string text = "n" + std::to_string(id);
        cursor->PutField(JoinId, record.data(), &id);
        cursor->PutField(JoinK1, record.data(), &id);
        cursor->PutField(JoinK2, record.data(), &k2);
        cursor->PutField(JoinName, record.data(), text.c_str());
        cursor->AppendRecord(record.data());
    }
}

// The tree in source-table order: "a>b inner a.K1 = b.K1" per edge ("a>b
// cartesian" without a condition), then "b rows <row condition>" per table
// with one, joined by " | ".
inline std::string JoinTreeText(const varnok4::TDataQuery& query) {
    using namespace varnok4;
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : " | ") + part; };
    for (const auto& table : query.SourceTables)
        for (const auto& edge : table->Joins) {
            const char* kinds[] = {"cartesian", "inner", "left", "right"};
            std::string part = edge->Driver->CorrelationName + ">" + edge->Target->CorrelationName + " " +
                               kinds[edge->Kind & 3];
            if (edge->Condition != nullptr) part += " " + ExpressionToText(edge->Condition.get());
            add(part);
        }
    for (const auto& table : query.SourceTables)
        if (table->RowCondition != nullptr)
            add(table->CorrelationName + " rows " + ExpressionToText(table->RowCondition.get()));
    return text;
}

// The source tables' correlation names in their order.
inline std::string SourceOrder(const varnok4::TDataQuery& query) {
    std::string names;
    for (const auto& table : query.SourceTables) names += (names.empty() ? "" : ",") + table->CorrelationName;
    return names;
}

}  // namespace varnok4_test
