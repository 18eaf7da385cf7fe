// A table and rows for comparing a load whose keys wait for a bulk build with
// the same load inserting key by key: the rows break each kind of unique
// index (plain, case-insensitive, descending) early, late and in the last row,
// and the outcome of a load is what it answered and what each index holds.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cursor_core_test_support.h"
#include "gen4/engine/core/engine_exception.h"

namespace varnok4_test {

enum LoadField : int16_t { IdField = 1, NameField, CodeField };

inline std::vector<varnok4::TFieldDescriptor> LoadFields() {
    return {MakeField(IdField, "Id", varnok4::dtInteger), MakeField(NameField, "Name", varnok4::dtString, 12),
            MakeField(CodeField, "Code", varnok4::dtInteger)};
}

// Unique on Id, on Name without case, on Code descending; Code again, not unique.
inline std::vector<varnok4::TIndexDescriptor> LoadIndexes() {
    varnok4::TIndexDescriptor byName = IndexOn("ByName", {NameField}, true);
    byName.SetCaseInsensitive(true);
    varnok4::TIndexDescriptor byCode = IndexOn("ByCode", {CodeField}, true);
    byCode.SetDescending(true);
    byCode.SetFieldDescending(0, true);
    return {IndexOn("ById", {IdField}, true), byName, byCode, IndexOn("ByCodeAll", {CodeField}, false)};
}

// One row of a load: Id, Name, Code; "" is NULL, "x" a value that is no number.
struct LoadRow {
    std::string Id;
    std::string Name;
    std::string Code;
};

// `count` rows that break no index, then the changes (1-based positions).
inline std::vector<LoadRow> LoadRows(int32_t count, const std::vector<std::pair<int32_t, LoadRow>>& changes = {}) {
    std::vector<LoadRow> rows;
    for (int32_t i = 1; i <= count; ++i) {
        rows.push_back({std::to_string(i), "n" + std::to_string(i), std::to_string(i * 7)});
    }
    for (const auto& [at, row] : changes) rows[size_t(at - 1)] = row;
    return rows;
}

struct LoadCase {
    const char* Name;
    std::vector<LoadRow> Rows;
};

// Violations of each unique index early, late and in the last row, NULL keys,
// and a bad value before or after a violation.
inline std::vector<LoadCase> LoadCases() {
    constexpr int32_t N = 600;  // more than a leaf of each index
    return {
        {"clean", LoadRows(N)},
        {"id repeated early", LoadRows(N, {{2, {"1", "x1", "9999"}}})},
        {"name repeated late in other case", LoadRows(N, {{400, {"4000", "N17", "40000"}}})},
        {"descending code repeated in the last row", LoadRows(N, {{N, {"7000", "last", "35"}}})},
        {"null ids", LoadRows(N, {{3, {"", "a", "1"}}, {9, {"", "b", "2"}}})},
        {"null names", LoadRows(N, {{30, {"30", "", "3"}}, {31, {"31", "", "4"}}})},
        {"first of two violations counts", LoadRows(N, {{50, {"51", "y", "5"}}, {40, {"41", "z", "6"}}})},
        {"bad value before a violation", LoadRows(N, {{20, {"x", "q", "7"}}, {30, {"1", "r", "8"}}})},
        {"violation before a bad value", LoadRows(N, {{20, {"1", "q", "7"}}, {30, {"x", "r", "8"}}})},
    };
}

// Runs `check` on every load case, plain and then encrypted.
template <class Check>
void ForEachLoadCase(Check&& check) {
    for (const bool encrypted : {false, true}) {
        for (const LoadCase& item : LoadCases()) {
            SCOPED_TRACE(std::string(item.Name) + (encrypted ? ", encrypted" : ""));
            check(item, encrypted);
        }
    }
}

// Appends the rows as given, whatever they repeat, to a table without unique
// indexes; a value that is no number goes as NULL.
inline void AppendLoadRows(varnok4::TDataCursor& cursor, const std::vector<LoadRow>& rows) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    for (const LoadRow& row : rows) {
        cursor.InitRecordBuffer(record.data());
        for (const auto& [field, text] : {std::pair{IdField, row.Id}, std::pair{CodeField, row.Code}}) {
            if (text.empty() || text == "x") continue;
            const int32_t value = std::stoi(text);
            cursor.PutField(field, record.data(), &value);
        }
        if (!row.Name.empty()) cursor.PutField(NameField, record.data(), row.Name.c_str());
        cursor.AppendRecord(record.data());
    }
}

// What a load answered and left.
struct LoadOutcome {
    std::optional<uint16_t> Code;                  // the error, if one ended the load
    std::string Message;                           // its text, the table's name left out
    std::vector<std::vector<std::string>> Orders;  // each index's rows in its order
    std::vector<int64_t> KeyCounts;                // each index's keys, by its counts
};

// The error's code and text into the outcome; the tables compared have names
// of their own.
inline void TakeLoadError(const varnok4::EVARNOKEngineError& error, LoadOutcome& outcome) {
    outcome.Code = error.ErrorCode;
    outcome.Message = std::regex_replace(std::string(error.what()), std::regex("table '[^']*'"), "table");
}

// Each index's rows in its order and its key count.
inline void DescribeIndexes(varnok4::TDataCursor& cursor, LoadOutcome& outcome) {
    std::vector<uint8_t> record(size_t(cursor.GetRecordSize()));
    for (int32_t slot = 0; slot <= cursor.GetIndexCount(); ++slot) {
        cursor.SwitchToIndex(slot);
        std::vector<std::string> order;
        cursor.SetToBegin();
        while (cursor.GetNextRecord(record.data()) == 0) {
            std::string line;
            for (int16_t n = IdField; n <= CodeField; ++n) {
                char value[16] = {};
                bool isNull = true;
                cursor.GetField(n, record.data(), value, isNull);
                int32_t number = 0;
                std::memcpy(&number, value, sizeof number);
                line += isNull ? "-" : n == NameField ? std::string(value) : std::to_string(number);
                line += '|';
            }
            order.push_back(line);
        }
        outcome.Orders.push_back(order);
        outcome.KeyCounts.push_back(IndexKeyCount(cursor, slot));
    }
}

inline void ExpectSameLoad(const LoadOutcome& deferred, const LoadOutcome& oneByOne) {
    EXPECT_EQ(deferred.Code, oneByOne.Code);
    EXPECT_EQ(deferred.Message, oneByOne.Message);
    EXPECT_EQ(deferred.Orders, oneByOne.Orders);
    EXPECT_EQ(deferred.KeyCounts, oneByOne.KeyCounts);
}

// Makes table `name` of the load definition, empty, with its indexes unless
// `indexed` is false, and closes it.
inline void MakeLoadTable(CursorProgram& program, const std::string& name, bool encrypted, bool indexed = true) {
    CursorTableDefinition definition{LoadFields()};
    if (encrypted) {
        definition.Files.Encrypted = true;
        definition.Files.Password = "key";
        program.Program.Session->AddPassword("key");
    }
    program.MakeTable(name, definition);
    if (!indexed) return;
    auto cursor = program.Open(name, true);
    for (varnok4::TIndexDescriptor index : LoadIndexes()) cursor->AddSecondaryIndex(index, false);
    cursor->CloseCursor();
}

// A verify of the closed table finds nothing, and a reopen reads its indexes
// as `expected` holds them.
inline void ExpectCleanAfterReopen(CursorProgram& program, const std::string& name, const LoadOutcome& expected) {
    varnok4::TDataCursor check(*program.Directory);
    check.SetTableName(name);
    check.Exclusive = true;
    EXPECT_TRUE(check.RepairTable(true, false, false));
    auto cursor = program.Open(name);
    LoadOutcome reopened;
    DescribeIndexes(*cursor, reopened);
    EXPECT_EQ(reopened.Orders, expected.Orders);
    EXPECT_EQ(reopened.KeyCounts, expected.KeyCounts);
}

}  // namespace varnok4_test
